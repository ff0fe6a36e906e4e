#include "storage/files/workfiles.h"

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "storage/files/flusher.h"
#include "storage/files/record.h"

namespace {

WorkFile* FindRecord(const wchar_t* path) {
    for (WorkFile& f : app.folder.workFiles)
        if (f.path[0] && _wcsicmp(f.path, path) == 0) return &f;
    return nullptr;
}

// False when the table, sized for what one copy makes at once, is full.
// `replacing` names an entry whose slot the new one takes.
bool Remember(const wchar_t* path, const FileId& id, DWORD folder, const wchar_t* replacing = nullptr,
              bool flush = true) {
    WorkFile* slot = FindRecord(replacing && replacing[0] ? replacing : path);
    for (WorkFile& f : app.folder.workFiles)
        if (!slot && !f.path[0]) slot = &f;
    if (!slot) return false;
    WorkFile before = *slot;
    wcscpy_s(slot->path, MAX_PATH, path);
    slot->id = id;
    slot->folder = folder;
    if (SaveWorkFileRecord(flush)) return true;
    *slot = before;
    return false;
}

// This copy's files as its record lists them, in `out` (room for kMaxWorkFiles).
size_t ListedFiles(WorkFile* out) {
    size_t count = 0;
    for (const WorkFile& f : app.folder.workFiles)
        if (f.path[0]) out[count++] = f;
    return count;
}

void Forget(const wchar_t* path) {
    if (WorkFile* f = FindRecord(path)) {
        ZeroMemory(f, sizeof *f);
        SaveWorkFileRecord();
    }
}

}  // namespace

void RememberWorkFolder(const wchar_t* path, const FileId& id) {
    Remember(path, id, 1);
}

namespace {

unsigned nextFresh = 0;  // a fresh name for every try, so a leftover never blocks one

bool FreshName(const wchar_t* stem, const wchar_t* suffix, wchar_t* made, size_t room) {
    if (swprintf(made, room, L"%ls.%u%ls", stem, nextFresh++, suffix) >= 0) return true;
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
}

// `path` made new; INVALID_HANDLE_VALUE, with the error, when it could not be.
HANDLE CreateNew(const wchar_t* path, FileId* id) {
    HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return file;
    BY_HANDLE_FILE_INFORMATION info;
    if (QueryFile(file, &info)) {
        *id = IdOf(info);
        return file;
    }
    DeleteOpenFile(file);
    CloseHandle(file);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
}

bool NameTaken() {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

// The name goes on record before the file exists, and the file's identity
// once it does: a copy that dies in between (its whole session with it, the
// Wine server included) leaves no file on no record. Only the second is
// flushed, as it follows at once: a power cut between the two may leave an
// empty file, never a record that names what is not there as made.
HANDLE CreateRecordedFile(const wchar_t* stem, const wchar_t* suffix, wchar_t* made) {
    const FileId unmade = {};
    wchar_t tried[MAX_PATH] = L"";
    for (int tries = 0; tries < 100 && FreshName(stem, suffix, made, MAX_PATH); ++tries) {
        if (!Remember(made, unmade, 0, tried, false)) break;
        wcscpy_s(tried, MAX_PATH, made);
        FileId id;
        HANDLE file = CreateNew(made, &id);
        if (file != INVALID_HANDLE_VALUE) {
            if (Remember(made, id, 0)) return file;
            DeleteOpenFile(file);  // off the record it could never be opened again as ours
            CloseHandle(file);
            break;
        }
        if (!NameTaken()) break;
    }
    const DWORD error = GetLastError();
    if (tried[0]) Forget(tried);
    made[0] = L'\0';
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

}  // namespace

HANDLE CreateFreshFile(const wchar_t* stem, const wchar_t* suffix, wchar_t* made, size_t room,
                       FileId* id) {
    for (int tries = 0; tries < 100 && FreshName(stem, suffix, made, room); ++tries) {
        HANDLE file = CreateNew(made, id);
        if (file != INVALID_HANDLE_VALUE) return file;
        if (!NameTaken()) break;
    }
    const DWORD error = GetLastError();
    made[0] = L'\0';
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// A name in the working folder is only as good as the folder behind it: the
// folder's name may have been given to a link since start. Checked again right
// before each create and rename, the acts that could reach a stranger's file.
bool WorkFolderStillOurs() {
    if (!app.folder.workDir[0]) return true;  // a bare snapshot name, as the tests give
    HANDLE folder = CreateFileW(app.folder.workDir, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                kNoFollow, nullptr);
    // Gone altogether (another copy removed it while empty): made again.
    if (folder == INVALID_HANDLE_VALUE)
        return GetFileAttributesW(app.folder.workDir) == INVALID_FILE_ATTRIBUTES && RemakeWorkFolder();
    FILE_BASIC_INFO basic;
    bool same = QuickQuery(folder, &basic, app.folder.workDirId) && (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    CloseHandle(folder);
    // A link to a folder shows in its attributes, even where the open followed it.
    DWORD attributes = GetFileAttributesW(app.folder.workDir);
    return same && attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

HANDLE CreateWorkFile(const wchar_t* stem, const wchar_t* suffix, wchar_t* made) {
    made[0] = L'\0';
    if (!stem[0] || !WorkFolderStillOurs()) return INVALID_HANDLE_VALUE;  // no working folder
    HANDLE file = CreateRecordedFile(stem, suffix, made);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PATH_NOT_FOUND && RemakeWorkFolder())
        file = CreateRecordedFile(stem, suffix, made);
    return file;
}

bool RecordMadeFile(HANDLE file, const FileId& id, wchar_t* recorded) {
    recorded[0] = L'\0';
    std::wstring name;
    if (!FinalNameOf(file, &name) || name.size() >= MAX_PATH || !OwnWorkName(name.c_str(), false) ||
        !Remember(name.c_str(), id, 0))
        return false;
    wcscpy_s(recorded, MAX_PATH, name.c_str());
    return true;
}

void ForgetMadeFile(const wchar_t* recorded) {
    if (recorded[0]) Forget(recorded);
}

namespace {

// The hot path compares the file index and leaves the volume to the checks that
// create and delete.
HANDLE OpenWorkFileSharing(const wchar_t* path, DWORD access, DWORD share, BY_HANDLE_FILE_INFORMATION* info) {
    const WorkFile* f = FindRecord(path);
    if (!f || f->folder) return INVALID_HANDLE_VALUE;
    HANDLE file = CreateFileW(path, access, share, nullptr, OPEN_EXISTING, kNoFollow, nullptr);
    if (file == INVALID_HANDLE_VALUE) return file;
    FILE_BASIC_INFO basic;
    LARGE_INTEGER size;
    bool ours = QuickQuery(file, &basic, f->id) && GetFileSizeEx(file, &size) &&
                !(basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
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

}  // namespace

HANDLE OpenWorkFile(const wchar_t* path, DWORD access, BY_HANDLE_FILE_INFORMATION* info) {
    return OpenWorkFileSharing(path, access, kShareAll, info);
}

HANDLE HoldWorkFile(const wchar_t* path, DWORD access, BY_HANDLE_FILE_INFORMATION* info) {
    return OpenWorkFileSharing(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, info);
}

bool RenameWorkFile(HANDLE file, const wchar_t* from, const wchar_t* to) {
    if (!WorkFolderStillOurs()) return false;
    // The native form of the new name: the rename goes straight to the file system.
    wchar_t target[MAX_PATH + 8];
    if (swprintf(target, MAX_PATH + 8, L"\\??\\%ls", to) < 0) return false;
    DWORD nameBytes = static_cast<DWORD>(wcslen(target) * sizeof(wchar_t));
    std::vector<BYTE> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
    FILE_RENAME_INFO* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    // Only a name of this copy's own is replaced: another's (a dead copy of
    // another user's, whose record we cannot see) stays as it is.
    rename->ReplaceIfExists = FindRecord(to) != nullptr;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = nameBytes;
    memcpy(rename->FileName, target, nameBytes);
    BeginFileChange();
    const bool renamed = SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(buffer.size()));
    EndFileChange();
    if (!renamed) return false;
    // The record follows the file: one slot renamed, whatever `to` named before
    // forgotten, and the list written once.
    WorkFile* moved = FindRecord(from);
    if (WorkFile* replaced = FindRecord(to))
        if (replaced != moved) ZeroMemory(replaced, sizeof *replaced);
    if (moved) wcscpy_s(moved->path, MAX_PATH, to);
    SaveWorkFileRecord();
    return true;
}

void DeleteWorkFile(const wchar_t* path) {
    RemoveWorkFile(path);
}

bool RemoveWorkFile(const wchar_t* path) {
    const WorkFile* f = FindRecord(path);
    if (!f) return false;
    // Still ours under that name (held by another program): keep it on record.
    if (!RemoveOwnFile(*f)) return false;
    Forget(path);
    return true;
}

bool Unmade(const WorkFile& f) {
    return !f.folder && !f.id.volume && !f.id.indexHigh && !f.id.indexLow;
}

namespace {

// Whether a record, this copy's or another's, names the file `id` at `path`.
bool MadeByAny(const wchar_t* path, const FileId& id) {
    auto names = [&](const WorkFile& f) { return !f.folder && _wcsicmp(f.path, path) == 0 && SameFile(f.id, id); };
    for (const WorkFile& f : app.folder.workFiles)
        if (names(f)) return true;
    for (const CopyRecord& r : ReadOtherRecords())
        for (const WorkFile& f : r.files)
            if (names(f)) return true;
    return false;
}

// A name on record whose file was never proven made: its copy died between the
// two. What is there now goes only as that copy left it, an empty plain file
// that no record names; another copy may have made a file of that name since.
bool RemoveUnmade(const WorkFile& f) {
    if (!InRealFolder(f.path)) return true;  // no longer ours to reach
    HANDLE file = CreateFileW(f.path, DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, kNoFollow,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;  // held: tried again later
    }
    BY_HANDLE_FILE_INFORMATION info;
    const DWORD other = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    bool gone = !QueryFile(file, &info) || (info.dwFileAttributes & other) || FileSizeOf(info) != 0 ||
                MadeByAny(f.path, IdOf(info)) || DeleteOpenFile(file);
    CloseHandle(file);
    return gone;
}

}  // namespace

bool RemoveOwnFile(const WorkFile& f) {
    return Unmade(f) ? RemoveUnmade(f) : RemoveMade(f);
}

bool HandOverWorkFiles(const std::wstring& dead, const std::vector<WorkFile>& files,
                       const std::vector<BYTE>& drawing) {
    WorkFile before[kMaxWorkFiles];
    memcpy(before, app.folder.workFiles, sizeof before);
    size_t next = 0;
    for (WorkFile& slot : app.folder.workFiles)
        if (!slot.path[0] && next < files.size()) slot = files[next++];
    WorkFile listed[kMaxWorkFiles];
    const size_t count = ListedFiles(listed);
    // Ours first, whole, then theirs goes: at no moment is the drawing on no record.
    if (next < files.size() || !WriteCopyRecord(app.folder.copyName, listed, count, drawing)) {
        memcpy(app.folder.workFiles, before, sizeof before);
        return false;
    }
    ForgetCopyRecord(dead.c_str());
    return true;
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

bool SaveWorkFileRecord(bool flush) {
    // Without its mutex this copy would look dead to the others, who would then
    // remove its files: it keeps no record, and its exit alone removes them.
    if (!app.folder.copyMutex) return true;
    WorkFile files[kMaxWorkFiles];
    return WriteFilesRecord(app.folder.copyName, files, ListedFiles(files), flush);
}

bool RemakeWorkFolder() {
    if (!app.folder.workDirId.volume && !app.folder.workDirId.indexHigh && !app.folder.workDirId.indexLow) return false;
    FileId id;
    if (!CreateDirectoryW(app.folder.workDir, nullptr) || !UsableFolder(app.folder.workDir, &id)) return false;
    app.folder.workDirId = id;
    if (_wcsicmp(app.folder.workDir, kWorkDir) != 0) RememberWorkFolder(app.folder.workDir, id);
    return true;
}
