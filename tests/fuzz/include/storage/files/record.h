// Stands in for storage/files/record.h in the fuzz build, found before it: the
// real one brings <string>, whose headers want the C library's <cwchar>, which
// include/cwchar replaces. What drawing_record.cpp writes goes into memory (record.cpp).
#pragma once
#include <windows.h>

#include <vector>

bool WriteDrawingRecord(const wchar_t* copy, const std::vector<BYTE>& drawing, bool flush);
void ForgetDrawingRecord(const wchar_t* copy);

// The drawing's record last written; empty once forgotten.
extern std::vector<BYTE> fuzzDrawingRecord;
