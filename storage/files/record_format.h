// How a copy's record file lies on disk: a head, its list of files, its
// drawing's record. Read back from a folder other programs of the user can
// write, so the parse takes bytes alone.
#pragma once
#include <windows.h>

#include <vector>

#include "core/app_state.h"

const DWORD kRecordMagic = 0x4352424E;  // "NBRC"

struct RecordFileHead {
    DWORD magic;
    DWORD filesBytes, drawingBytes;
};

// A record file's two halves, when it is exactly one as a copy writes it.
bool ParseRecord(const std::vector<BYTE>& bytes, std::vector<BYTE>* files, std::vector<BYTE>* drawing);
// A list of files exactly as a copy writes one, keeping only the names of the
// program's own making: anything else a record names is never taken or removed.
std::vector<WorkFile> OwnFiles(const std::vector<BYTE>& data);
