#include "storage/workfiles.h"

#include <winternl.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>


const wchar_t kWorkDir[] = L"C:\\NUBTEMP";
const wchar_t kSnapshotPath[] = L"C:\\NUBTEMP\\temp.bmp";

namespace {

// Copies tell each other apart across the whole machine, every session included.
const wchar_t kOwnerMutex[] = L"Global\\Nubrel.SnapshotOwner";
const wchar_t kCopyMutexFormat[] = L"Global\\Nubrel.Copy.%lu";
// Each running copy lists the files it made here, one value per process id.
// The key is volatile: it never outlives the user's logon.
const wchar_t kRecordKey[] = L"Software\\Corvanta\\Nubrel\\WorkFiles";

// Every open of a work file takes the link itself, never what it points to.
const DWORD kNoFollow = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

FileId IdOf(const BY_HANDLE_FILE_INFORMATION& info) {
    FileId id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return id;
}

bool IsNone(const FileId& id) {
    return !id.volume && !id.indexHigh && !id.indexLow;
}

bool Query(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
    return GetFileInformationByHandle(handle, info) != 0;
}

// Opens `path` and keeps the handle only when it is the file or folder `id`, and no link.
HANDLE OpenIfSame(const wchar_t* path, const FileId& id, DWORD access, bool folder,
                  BY_HANDLE_FILE_INFORMATION* info) {
    if (IsNone(id)) return INVALID_HANDLE_VALUE;
    HANDLE handle = CreateFileW(path, access, kShareAll, nullptr, OPEN_EXISTING, kNoFollow, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return handle;
    BY_HANDLE_FILE_INFORMATION local;
    if (!info) info = &local;
    if (!Query(handle, info) || (info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        ((info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != folder ||
        !SameFile(IdOf(*info), id)) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

WorkFile* FindRecord(const wchar_t* path) {
    for (WorkFile& f : app.workFiles)
        if (f.path[0] && _wcsicmp(f.path, path) == 0) return &f;
    return nullptr;
}

HKEY OpenRecordKey() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kRecordKey, 0, nullptr, REG_OPTION_VOLATILE,
                        KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

void ValueName(DWORD pid, wchar_t* out) {
    swprintf(out, 16, L"%lu", pid);
}

// Writes this copy's list where a later copy finds it after a crash.
void SaveRecord() {
    HKEY key = OpenRecordKey();
    if (!key) return;
    wchar_t name[16];
    ValueName(GetCurrentProcessId(), name);
    RegSetValueExW(key, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(app.workFiles),
                   sizeof app.workFiles);
    RegCloseKey(key);
}

void Remember(const wchar_t* path, const FileId& id, DWORD folder) {
    WorkFile* slot = FindRecord(path);
    for (WorkFile& f : app.workFiles)
        if (!slot && !f.path[0]) slot = &f;
    if (!slot) return;  // the table is sized for what one copy makes at once
    wcscpy_s(slot->path, MAX_PATH, path);
    slot->id = id;
    slot->folder = folder;
    SaveRecord();
}

void Forget(const wchar_t* path) {
    if (WorkFile* f = FindRecord(path)) {
        ZeroMemory(f, sizeof *f);
        SaveRecord();
    }
}

bool RemoveFolderIfSame(const wchar_t* path, const FileId& id) {
    HANDLE folder = OpenIfSame(path, id, DELETE, true, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return false;
    bool ok = DeleteOpenFile(folder);  // refused while anything is inside
    CloseHandle(folder);
    return ok;
}

// Removes what a list names: the files first, then the folders once empty.
void RemoveListed(const WorkFile* files, size_t count) {
    for (int pass = 0; pass < 2; ++pass)
        for (size_t i = 0; i < count; ++i) {
            const WorkFile& f = files[i];
            if (!f.path[0] || f.path[MAX_PATH - 1] || static_cast<int>(f.folder) != pass) continue;
            if (f.folder) RemoveFolderIfSame(f.path, f.id);
            else DeleteFileIfSame(f.path, f.id);
        }
}

bool CopyRuns(DWORD pid) {
    wchar_t name[64];
    swprintf(name, 64, kCopyMutexFormat, pid);
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, name);
    if (mutex) CloseHandle(mutex);
    // A copy of another user's may hold it and deny us: that copy runs too.
    return mutex || GetLastError() == ERROR_ACCESS_DENIED;
}

// The files of copies that died without cleaning up, as they recorded them.
// Only the last copy out does this: a file index can be used again once its
// file is gone, so a dead copy's record could name a running copy's new file.
void RemoveFilesOfDeadCopies(HKEY key) {
    std::vector<std::wstring> done;
    wchar_t name[16];
    for (DWORD i = 0;; ++i) {
        DWORD nameLength = 16;
        LSTATUS status = RegEnumValueW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        DWORD pid = wcstoul(name, nullptr, 10);
        if (status == ERROR_SUCCESS && pid != GetCurrentProcessId() && CopyRuns(pid)) return;
    }
    for (DWORD i = 0;; ++i) {
        DWORD nameLength = 16, type = 0, size = 0;
        LSTATUS status = RegEnumValueW(key, i, name, &nameLength, nullptr, &type, nullptr, &size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) continue;
        DWORD pid = wcstoul(name, nullptr, 10);
        if (pid == GetCurrentProcessId() || CopyRuns(pid)) continue;
        std::vector<WorkFile> files(size / sizeof(WorkFile) + 1);
        DWORD room = static_cast<DWORD>(files.size() * sizeof(WorkFile));
        if (type == REG_BINARY &&
            RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(files.data()),
                             &room) == ERROR_SUCCESS)
            RemoveListed(files.data(), room / sizeof(WorkFile));
        done.push_back(name);
    }
    for (const std::wstring& value : done) RegDeleteValueW(key, value.c_str());
}

// The key and its parents go once nothing is left in them.
void RemoveRecordKeyIfEmpty() {
    const wchar_t* keys[] = {kRecordKey, L"Software\\Corvanta\\Nubrel", L"Software\\Corvanta"};
    for (const wchar_t* path : keys) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return;
        DWORD subkeys = 1, values = 1;
        RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                         nullptr, nullptr, nullptr, nullptr);
        RegCloseKey(key);
        if (subkeys || values || RegDeleteKeyW(HKEY_CURRENT_USER, path) != ERROR_SUCCESS) return;
    }
}

// A real directory (no link, no junction, no file) in which a new file can be made.
bool UsableFolder(const wchar_t* path, FileId* id) {
    HANDLE folder = CreateFileW(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                kNoFollow, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool real = Query(folder, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    CloseHandle(folder);
    // A link to a folder shows in its attributes, even where the open followed it.
    DWORD attributes = GetFileAttributesW(path);
    if (!real || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    *id = IdOf(info);

    wchar_t stem[MAX_PATH], made[MAX_PATH];
    FileId probeId;
    swprintf(stem, MAX_PATH, L"%ls\\~probe-%lu", path, GetCurrentProcessId());
    HANDLE probe = CreateFreshFile(stem, L".tmp", made, MAX_PATH, &probeId);
    if (probe == INVALID_HANDLE_VALUE) return false;
    DeleteOpenFile(probe);
    CloseHandle(probe);
    return true;
}

// A folder of this copy's own under the user's temporary folder: made new, so it is ours.
bool MakePrivateFolder(wchar_t* path, FileId* id) {
    wchar_t temp[MAX_PATH];
    DWORD length = GetTempPathW(MAX_PATH, temp);
    if (!length || length >= MAX_PATH) return false;
    for (int n = 0; n < 100; ++n) {
        swprintf(path, MAX_PATH, L"%lsNubrel-%lu.%d", temp, GetCurrentProcessId(), n);
        if (CreateDirectoryW(path, nullptr)) return UsableFolder(path, id);
        if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
    }
    return false;
}

}  // namespace

bool WriteAll(HANDLE file, const void* data, DWORD size) {
    DWORD written = 0;
    return WriteFile(file, data, size, &written, nullptr) && written == size;
}

bool SameFile(const FileId& a, const FileId& b) {
    return a.volume == b.volume && a.indexHigh == b.indexHigh && a.indexLow == b.indexLow;
}

void PrepareWorkFolder() {
    // The first copy owns the well-known snapshot name; a copy started while it
    // runs keeps a file of its own. Mutexes die with their process, so a
    // crashed copy never blocks the name.
    app.instanceMutex = CreateMutexW(nullptr, FALSE, kOwnerMutex);
    bool owner = app.instanceMutex && GetLastError() != ERROR_ALREADY_EXISTS;
    wchar_t copyName[64];
    swprintf(copyName, 64, kCopyMutexFormat, GetCurrentProcessId());
    app.copyMutex = CreateMutexW(nullptr, FALSE, copyName);

    CreateDirectoryW(kWorkDir, nullptr);
    if (UsableFolder(kWorkDir, &app.workDirId)) {
        wcscpy_s(app.workDir, MAX_PATH, kWorkDir);
    } else if (MakePrivateFolder(app.workDir, &app.workDirId)) {
        Remember(app.workDir, app.workDirId, 1);
    } else {
        // Nowhere to write: every snapshot fails and the picture stays in memory.
        wcscpy_s(app.workDir, MAX_PATH, kWorkDir);
        ZeroMemory(&app.workDirId, sizeof app.workDirId);
    }
    SaveRecord();  // listed from the start, so the others know this copy runs
    if (owner)
        swprintf(app.snapshotPath, MAX_PATH, L"%ls\\temp.bmp", app.workDir);
    else
        swprintf(app.snapshotPath, MAX_PATH, L"%ls\\temp-%lu.bmp", app.workDir, GetCurrentProcessId());
}

void RemoveWorkFolder() {
    RemoveListed(app.workFiles, kMaxWorkFiles);
    ZeroMemory(app.workFiles, sizeof app.workFiles);
    if (HKEY key = OpenRecordKey()) {
        wchar_t name[16];
        ValueName(GetCurrentProcessId(), name);
        RegDeleteValueW(key, name);
        RemoveFilesOfDeadCopies(key);
        RegCloseKey(key);
    }
    RemoveRecordKeyIfEmpty();
    RemoveFolderIfSame(app.workDir, app.workDirId);
}

HANDLE CreateFreshFile(const wchar_t* stem, const wchar_t* suffix, wchar_t* made, size_t room,
                       FileId* id) {
    static unsigned next = 0;  // a fresh name for every try, so a leftover never blocks one
    for (int tries = 0; tries < 100; ++tries) {
        if (swprintf(made, room, L"%ls.%u%ls", stem, next++, suffix) < 0) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            break;
        }
        HANDLE file = CreateFileW(made, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            BY_HANDLE_FILE_INFORMATION info;
            if (Query(file, &info)) {
                *id = IdOf(info);
                return file;
            }
            DeleteOpenFile(file);
            CloseHandle(file);
            break;
        }
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
    DWORD error = GetLastError();
    made[0] = L'\0';
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

HANDLE CreateWorkFile(const wchar_t* stem, const wchar_t* suffix, wchar_t* made) {
    FileId id;
    HANDLE file = CreateFreshFile(stem, suffix, made, MAX_PATH, &id);
    if (file != INVALID_HANDLE_VALUE) Remember(made, id, 0);
    return file;
}

// Under Wine asking for a file's volume costs about half a millisecond, more than a
// whole patch: the hot path compares the file index, which a link to any other
// file fails, and leaves the volume to the checks that create and delete.
HANDLE OpenWorkFile(const wchar_t* path, DWORD access, BY_HANDLE_FILE_INFORMATION* info) {
    const WorkFile* f = FindRecord(path);
    if (!f || f->folder) return INVALID_HANDLE_VALUE;
    HANDLE file = CreateFileW(path, access, kShareAll, nullptr, OPEN_EXISTING, kNoFollow, nullptr);
    if (file == INVALID_HANDLE_VALUE) return file;
    FILE_BASIC_INFO basic;
    LARGE_INTEGER size;
    IO_STATUS_BLOCK io;
    LARGE_INTEGER index;  // FILE_INTERNAL_INFORMATION
    const FILE_INFORMATION_CLASS kInternalInformation = static_cast<FILE_INFORMATION_CLASS>(6);
    bool ours = GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) &&
                GetFileSizeEx(file, &size) &&
                NtQueryInformationFile(file, &io, &index, sizeof index, kInternalInformation) >= 0 &&
                !(basic.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
                static_cast<DWORD>(index.QuadPart >> 32) == f->id.indexHigh &&
                static_cast<DWORD>(index.QuadPart) == f->id.indexLow;
    if (!ours) {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    if (info) {
        ZeroMemory(info, sizeof *info);
        info->dwFileAttributes = basic.FileAttributes;
        info->ftLastWriteTime.dwLowDateTime = static_cast<DWORD>(basic.LastWriteTime.QuadPart);
        info->ftLastWriteTime.dwHighDateTime = static_cast<DWORD>(basic.LastWriteTime.QuadPart >> 32);
        info->nFileSizeLow = static_cast<DWORD>(size.QuadPart);
        info->nFileSizeHigh = static_cast<DWORD>(size.QuadPart >> 32);
        info->nFileIndexLow = f->id.indexLow;
        info->nFileIndexHigh = f->id.indexHigh;
    }
    return file;
}

bool RenameWorkFile(HANDLE file, const wchar_t* from, const wchar_t* to) {
    // The native form of the new name: the rename goes straight to the file system.
    wchar_t target[MAX_PATH + 8];
    if (swprintf(target, MAX_PATH + 8, L"\\??\\%ls", to) < 0) return false;
    DWORD nameBytes = static_cast<DWORD>(wcslen(target) * sizeof(wchar_t));
    std::vector<BYTE> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
    FILE_RENAME_INFO* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = nameBytes;
    memcpy(rename->FileName, target, nameBytes);
    if (!SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(buffer.size())))
        return false;
    const WorkFile* moved = FindRecord(from);
    FileId id = moved ? moved->id : FileId{};
    Forget(from);
    if (!IsNone(id)) Remember(to, id, 0);
    return true;
}

bool DeleteOpenFile(HANDLE file) {
    FILE_DISPOSITION_INFO gone = {TRUE};
    return SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof gone) != 0;
}

bool DeleteFileIfSame(const wchar_t* path, const FileId& id) {
    HANDLE file = OpenIfSame(path, id, DELETE, false, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = DeleteOpenFile(file);
    CloseHandle(file);
    return ok;
}

void DeleteWorkFile(const wchar_t* path) {
    if (const WorkFile* f = FindRecord(path)) DeleteFileIfSame(path, f->id);
    Forget(path);
}

bool RemoveWorkFile(const wchar_t* path) {
    const WorkFile* f = FindRecord(path);
    if (!f) return false;
    bool gone = DeleteFileIfSame(path, f->id);
    if (!gone) {
        // Still ours under that name (held by another program): keep it on record.
        HANDLE still = OpenIfSame(path, f->id, FILE_READ_ATTRIBUTES, false, nullptr);
        if (still != INVALID_HANDLE_VALUE) {
            CloseHandle(still);
            return false;
        }
    }
    Forget(path);
    return gone;
}
