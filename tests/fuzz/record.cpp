// The record's writes as the fuzz build has them: in memory, for make_corpus.
#include "storage/files/record.h"

std::vector<BYTE> fuzzDrawingRecord;

bool WriteDrawingRecord(const wchar_t*, const std::vector<BYTE>& drawing, bool) {
    fuzzDrawingRecord = drawing;
    return true;
}

void ForgetDrawingRecord(const wchar_t*) { fuzzDrawingRecord.clear(); }
