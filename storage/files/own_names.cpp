#include "storage/files/own_names.h"

#include <cwchar>

const wchar_t kWorkDir[] = L"C:\\NUBTEMP";
const wchar_t kSnapshotPath[] = L"C:\\NUBTEMP\\temp.bmp";
const wchar_t kNewSuffix[] = L".new";
const wchar_t kHistorySuffix[] = L".history";
const wchar_t kStrokeSuffix[] = L".stroke";
const wchar_t kSavePrefix[] = L"~nubrel-";
const wchar_t kSaveSuffix[] = L".tmp";

namespace {

// Past `text` at the start of `s` (in any case), or null.
const wchar_t* Past(const wchar_t* s, const wchar_t* text) {
    const size_t n = wcslen(text);
    return s && _wcsnicmp(s, text, n) == 0 ? s + n : nullptr;
}

// Past a number of one to ten digits, or null.
const wchar_t* PastNumber(const wchar_t* s) {
    if (!s) return nullptr;
    const wchar_t* p = s;
    while (*p >= L'0' && *p <= L'9' && p - s < 11) ++p;
    // An eleventh digit is counted, then refused; ten hold any 32-bit number.
    return p > s && p - s <= 10 ? p : nullptr;
}

// TEMP\Nubrel-P.N, the first `length` characters of `path`.
bool PrivateFolder(const wchar_t* path, size_t length) {
    wchar_t temp[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, temp);
    // A result of MAX_PATH or more is the room needed, with no path to compare.
    if (!n || n >= MAX_PATH || length < n || _wcsnicmp(path, temp, n) != 0) return false;
    const wchar_t* s = PastNumber(Past(path + n, L"Nubrel-"));
    s = PastNumber(Past(s, L"."));
    // For a file, `path` runs on past `length`, so the walk must stop exactly at the folder's end.
    return s == path + length;
}

bool OwnFileName(const wchar_t* name) {
    const wchar_t* s = Past(name, L"temp");
    if (s && *s == L'-') {
        s = PastNumber(s + 1);
        if (s && *s == L'-') s = PastNumber(s + 1);
    }
    s = Past(s, L".bmp");
    if (!s || !*s) return s != nullptr;
    s = PastNumber(Past(s, L"."));
    if (!s) return false;
    // Compared to the terminator: temp-12-3.bmp.4.new passes, temp.bmp.4.newer does not.
    return _wcsicmp(s, kNewSuffix) == 0 || _wcsicmp(s, kHistorySuffix) == 0 || _wcsicmp(s, kStrokeSuffix) == 0;
}

// The folders before `leaf` of a full name as the file system gives one back:
// a drive's (C:\) or a share's (\\server\share), every part a plain name, none
// "." or "..", nothing a device, a stream or another form could hide in.
bool PlainFolders(const wchar_t* path, const wchar_t* leaf) {
    const bool drive = ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
                       path[1] == L':' && path[2] == L'\\';
    const bool share = path[0] == L'\\' && path[1] == L'\\';
    if (!drive && !share) return false;
    int parts = 0;
    for (const wchar_t* part = path + (drive ? 3 : 2); part <= leaf; ++parts) {
        const wchar_t* end = part;
        while (*end != L'\\') {
            if (wcschr(L":/*?\"<>|", *end)) return false;
            ++end;
        }
        if (end == part || end[-1] == L'.' || end[-1] == L' ') return false;
        part = end + 1;
    }
    return drive || parts >= 2;
}

// ~nubrel-P.N.tmp: the fresh file a save writes beside the user's file.
bool SaveFreshName(const wchar_t* path) {
    const wchar_t* leaf = wcsrchr(path, L'\\');
    if (!leaf || !PlainFolders(path, leaf)) return false;
    const wchar_t* s = PastNumber(Past(PastNumber(Past(leaf + 1, kSavePrefix)), L"."));
    return s && _wcsicmp(s, kSaveSuffix) == 0;
}

}  // namespace

bool OwnWorkName(const wchar_t* path, bool folder) {
    const size_t length = wcsnlen(path, MAX_PATH);
    if (length == MAX_PATH) return false;
    if (folder) return PrivateFolder(path, length);
    const wchar_t* leaf = wcsrchr(path, L'\\');
    if (!leaf) return false;
    const size_t dir = static_cast<size_t>(leaf - path);
    const bool inWorkDir = dir == wcslen(kWorkDir) && _wcsnicmp(path, kWorkDir, dir) == 0;
    return ((inWorkDir || PrivateFolder(path, dir)) && OwnFileName(leaf + 1)) || SaveFreshName(path);
}
