#include "storage/files/file_identity.h"

#include <winternl.h>

#include <cwchar>

#include "storage/files/flusher.h"

const DWORD kNoFollow = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool QueryFile(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
    return GetFileInformationByHandle(handle, info) != 0;
}

// Attributes, times and the file index, without the volume: under Wine asking
// for a file's volume costs about half a millisecond, more than a whole patch.
// A link to any other file or folder fails the index.
bool QuickQuery(HANDLE handle, FILE_BASIC_INFO* basic, const FileId& id) {
    IO_STATUS_BLOCK io;
    LARGE_INTEGER index;  // FILE_INTERNAL_INFORMATION
    const FILE_INFORMATION_CLASS kInternalInformation = static_cast<FILE_INFORMATION_CLASS>(6);
    return GetFileInformationByHandleEx(handle, FileBasicInfo, basic, sizeof *basic) &&
           NtQueryInformationFile(handle, &io, &index, sizeof index, kInternalInformation) >= 0 &&
           !(basic->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           static_cast<DWORD>(index.QuadPart >> 32) == id.indexHigh &&
           static_cast<DWORD>(index.QuadPart) == id.indexLow;
}

namespace {

bool IsNone(const FileId& id) {
    return !id.volume && !id.indexHigh && !id.indexLow;
}

// Opens `path` and keeps the handle only when it is the file or folder `id`, and no link.
HANDLE OpenIfSame(const wchar_t* path, const FileId& id, DWORD access, bool folder,
                  BY_HANDLE_FILE_INFORMATION* info) {
    if (IsNone(id)) return INVALID_HANDLE_VALUE;
    HANDLE handle = CreateFileW(path, access, kShareAll, nullptr, OPEN_EXISTING, kNoFollow, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return handle;
    BY_HANDLE_FILE_INFORMATION local;
    if (!info) info = &local;
    if (!QueryFile(handle, info) || (info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        ((info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != folder ||
        !SameFile(IdOf(*info), id)) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

// Deletes `path` through a handle, only when it is the file or folder `id`.
bool DeleteIfSame(const wchar_t* path, const FileId& id, bool folder) {
    BY_HANDLE_FILE_INFORMATION info;
    HANDLE handle = OpenIfSame(path, id, DELETE | FILE_WRITE_ATTRIBUTES, folder, &info);
    if (handle == INVALID_HANDLE_VALUE) handle = OpenIfSame(path, id, DELETE, folder, &info);
    if (handle == INVALID_HANDLE_VALUE) return false;
    bool ok = DeleteOpenFile(handle);  // a folder is refused while anything is inside
    // Ours, and made read-only since (by the user, or a tool): it goes all the same.
    if (!ok && !folder && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) {
        FILE_BASIC_INFO basic = {};
        basic.FileAttributes = info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        if (!basic.FileAttributes) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;  // 0 would change nothing
        ok = SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) && DeleteOpenFile(handle);
    }
    CloseHandle(handle);
    return ok;
}

}  // namespace

// Through a folder swapped for a link even a file's very identity proves
// nothing: file indexes are given out again, so a dead copy's may now be a
// user's file elsewhere.
bool InRealFolder(const wchar_t* path) {
    wchar_t folder[MAX_PATH];
    if (wcsnlen(path, MAX_PATH) == MAX_PATH) return false;
    wcscpy_s(folder, MAX_PATH, path);
    wchar_t* leaf = wcsrchr(folder, L'\\');
    if (!leaf) return false;
    *leaf = L'\0';
    FileId id;
    return RealFolder(folder, &id);
}

// A real directory (no link, no junction, no file); `id` gets its identity.
bool RealFolder(const wchar_t* path, FileId* id) {
    HANDLE folder = CreateFileW(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                kNoFollow, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool real = QueryFile(folder, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    CloseHandle(folder);
    // A link to a folder shows in its attributes, even where the open followed it.
    DWORD attributes = GetFileAttributesW(path);
    if (!real || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    *id = IdOf(info);
    return true;
}

bool RemoveFolderIfSame(const wchar_t* path, const FileId& id) {
    return DeleteIfSame(path, id, true);
}

bool DeleteOpenFile(HANDLE file) {
    FILE_DISPOSITION_INFO gone = {TRUE};
    BeginFileChange();
    const bool ok = SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof gone) != 0;
    EndFileChange();
    return ok;
}

bool DeleteFileIfSame(const wchar_t* path, const FileId& id) {
    return DeleteIfSame(path, id, false);
}

bool RemoveMade(const WorkFile& f) {
    bool folder = f.folder != 0;
    if (!folder && !InRealFolder(f.path)) return true;  // no longer ours to reach
    if (DeleteIfSame(f.path, f.id, folder)) return true;
    HANDLE still = OpenIfSame(f.path, f.id, FILE_READ_ATTRIBUTES, folder, nullptr);
    if (still == INVALID_HANDLE_VALUE) return true;
    CloseHandle(still);
    return false;
}

HANDLE OpenForReading(const wchar_t* path) {
    return CreateFileW(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

FileId IdOf(const BY_HANDLE_FILE_INFORMATION& info) {
    FileId id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return id;
}

bool IdentityOf(const wchar_t* path, BY_HANDLE_FILE_INFORMATION* info) {
    HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = GetFileInformationByHandle(file, info) != 0;
    CloseHandle(file);
    return ok;
}

HANDLE OpenFileIfSame(const wchar_t* path, const FileId& id, DWORD access, BY_HANDLE_FILE_INFORMATION* info) {
    return InRealFolder(path) ? OpenIfSame(path, id, access, false, info) : INVALID_HANDLE_VALUE;
}

bool FinalNameOf(HANDLE file, std::wstring* name) {
    std::wstring resolved(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(file, &resolved[0], MAX_PATH, FILE_NAME_NORMALIZED);
    if (length >= MAX_PATH) {
        resolved.resize(length + 1);
        length = GetFinalPathNameByHandleW(file, &resolved[0], length + 1, FILE_NAME_NORMALIZED);
    }
    if (!length || length >= resolved.size()) return false;
    resolved.resize(length);
    if (resolved.compare(0, 8, L"\\\\?\\UNC\\") == 0) resolved.replace(0, 8, L"\\\\");
    else if (resolved.compare(0, 4, L"\\\\?\\") == 0) resolved.erase(0, 4);
    *name = resolved;
    return true;
}
