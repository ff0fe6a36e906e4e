#include "storage/workfiles.h"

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

// A real directory in which a new file can be made.
bool UsableFolder(const wchar_t* path, FileId* id) {
    if (!RealFolder(path, id)) return false;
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

void SaveWorkFileRecord() {
    HKEY key = OpenRecordKey();
    if (!key) return;
    wchar_t name[16];
    ValueName(GetCurrentProcessId(), name);
    RegSetValueExW(key, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(app.workFiles),
                   sizeof app.workFiles);
    RegCloseKey(key);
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
        RememberWorkFolder(app.workDir, app.workDirId);
    } else {
        // Nowhere to write: every snapshot fails and the picture stays in memory.
        wcscpy_s(app.workDir, MAX_PATH, kWorkDir);
        ZeroMemory(&app.workDirId, sizeof app.workDirId);
    }
    SaveWorkFileRecord();  // listed from the start, so the others know this copy runs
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
