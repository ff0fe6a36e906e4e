// Plain reads and writes of an open file, at an offset, and what its
// attributes say of its identity, size and last write.
#pragma once
#include <windows.h>

#include "core/app_state.h"

bool SameFile(const FileId& a, const FileId& b);
// One WriteFile that must write all of `size`.
bool WriteAll(HANDLE file, const void* data, DWORD size);
// All of `size` bytes read or written at `at`.
bool ReadAt(HANDLE file, ULONGLONG at, BYTE* data, ULONGLONG size);
bool WriteAt(HANDLE file, ULONGLONG at, const BYTE* data, DWORD size);
// Cuts the file back, or grows it, to `size` bytes.
bool CutAt(HANDLE file, ULONGLONG size);
// Gives an open file a last-write time of our own, later than `*last`, which then
// holds it: a change by anyone else afterwards shows in the time or the size.
bool StampFile(HANDLE file, ULONGLONG* last);
ULONGLONG FileSizeOf(const BY_HANDLE_FILE_INFORMATION& info);
ULONGLONG LastWriteOf(const BY_HANDLE_FILE_INFORMATION& info);
// The same two of an open file, without asking for its volume, which under
// Wine costs more than a whole patch.
bool SizeAndLastWriteOf(HANDLE file, ULONGLONG* size, ULONGLONG* lastWrite);
