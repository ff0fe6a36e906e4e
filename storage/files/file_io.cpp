/*
 * Each transfer is one plain call at the handle's own file pointer, which the offset functions
 * move first, so calls sharing a handle must not overlap. A transfer shorter than asked counts as
 * failure. Sizes and times, which Windows gives in 32-bit halves, are joined into 64-bit numbers
 * that compare directly.
 */
#include "storage/files/file_io.h"

#include <algorithm>

namespace {

// Moves to `offset` for a plain read or write: given the offset in an OVERLAPPED
// instead, every ReadFile and WriteFile under Wine takes a trip to the Wine
// server, some forty times the cost of the call itself.
bool Seek(HANDLE file, ULONGLONG offset) {
    LARGE_INTEGER where;
    where.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(file, where, nullptr, FILE_BEGIN) != 0;
}

}  // namespace

bool WriteAll(HANDLE file, const void* data, DWORD size) {
    DWORD written = 0;
    return WriteFile(file, data, size, &written, nullptr) && written == size;
}

bool ReadAt(HANDLE file, ULONGLONG at, BYTE* data, ULONGLONG size) {
    // ReadFile counts in 32 bits: the cast would turn 4 GiB + 16 into 16, so such a size is
    // refused before the pointer moves.
    if (size > MAXDWORD) return false;
    DWORD done = 0;
    // A read that meets the end of the file still succeeds, so only the count shows it fell short.
    return Seek(file, at) && ReadFile(file, data, static_cast<DWORD>(size), &done, nullptr) && done == size;
}

bool WriteAt(HANDLE file, ULONGLONG at, const BYTE* data, DWORD size) {
    return Seek(file, at) && WriteAll(file, data, size);
}

bool CutAt(HANDLE file, ULONGLONG size) {
    // SetEndOfFile cuts at the pointer, so the seek must come first.
    return Seek(file, size) && SetEndOfFile(file);
}

bool StampFile(HANDLE file, ULONGLONG* last) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULONGLONG stamp = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // The clock may stand still or be set back between stamps: with *last at 1000 and the clock at
    // 990, the stamp is 1001.
    stamp = std::max(stamp, *last + 1);
    FILETIME when = {static_cast<DWORD>(stamp), static_cast<DWORD>(stamp >> 32)};
    if (!SetFileTime(file, nullptr, nullptr, &when)) return false;
    *last = stamp;
    return true;
}

ULONGLONG FileSizeOf(const BY_HANDLE_FILE_INFORMATION& info) {
    return (static_cast<ULONGLONG>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

ULONGLONG LastWriteOf(const BY_HANDLE_FILE_INFORMATION& info) {
    return (static_cast<ULONGLONG>(info.ftLastWriteTime.dwHighDateTime) << 32) |
           info.ftLastWriteTime.dwLowDateTime;
}

bool SameFile(const FileId& a, const FileId& b) {
    // An index is unique only within its volume, so both must match.
    return a.volume == b.volume && a.indexHigh == b.indexHigh && a.indexLow == b.indexLow;
}

bool SizeAndLastWriteOf(HANDLE file, ULONGLONG* size, ULONGLONG* lastWrite) {
    FILE_BASIC_INFO basic;
    LARGE_INTEGER bytes;
    if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) || !GetFileSizeEx(file, &bytes))
        return false;
    *size = static_cast<ULONGLONG>(bytes.QuadPart);
    *lastWrite = static_cast<ULONGLONG>(basic.LastWriteTime.QuadPart);
    return true;
}
