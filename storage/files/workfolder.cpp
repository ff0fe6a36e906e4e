#include "storage/files/workfolder.h"

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "storage/files/copy_mutex.h"
#include "storage/files/record.h"
#include "storage/files/workfiles.h"

namespace {

const wchar_t kOwnerMutex[] = L"Global\\Nubrel.SnapshotOwner";

// Removes what a list names: the files first, then the folders once empty.
// Returns what is still there as it was made, to stay on record.
std::vector<WorkFile> RemoveListed(const WorkFile* files, size_t count) {
    std::vector<WorkFile> left;
    for (int pass = 0; pass < 2; ++pass)
        for (size_t i = 0; i < count; ++i) {
            const WorkFile& f = files[i];
            if (!f.path[0] || f.path[MAX_PATH - 1] || static_cast<int>(f.folder != 0) != pass) continue;
            if (!RemoveOwnFile(f)) left.push_back(f);
        }
    return left;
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

void RemoveDeadCopy(const CopyRecord& copy) {
    std::vector<WorkFile> left = RemoveListed(copy.files.data(), copy.files.size());
    if (left.empty()) ForgetCopyRecord(copy.name.c_str());
    else WriteFilesRecord(copy.name.c_str(), left.data(), left.size());
}

void PrepareWorkFolder() {
    // The first copy owns the well-known snapshot name; a copy started while it
    // runs keeps a file of its own. Mutexes die with their process, so a
    // crashed copy never blocks the name.
    app.folder.instanceMutex = CreateMutexW(nullptr, FALSE, kOwnerMutex);
    bool owner = app.folder.instanceMutex && GetLastError() != ERROR_ALREADY_EXISTS;
    if (!app.folder.copyName[0]) MakeCopyName(app.folder.copyName, 64);
    app.folder.copyMutex = MakeCopyMutex(app.folder.copyName);

    CreateDirectoryW(kWorkDir, nullptr);
    if (UsableFolder(kWorkDir, &app.folder.workDirId)) {
        wcscpy_s(app.folder.workDir, MAX_PATH, kWorkDir);
    } else if (MakePrivateFolder(app.folder.workDir, &app.folder.workDirId)) {
        RememberWorkFolder(app.folder.workDir, app.folder.workDirId);
    } else {
        // Nowhere safe to write: no folder, no snapshot name, and every picture
        // stays in memory, as on a full disk.
        app.folder.workDir[0] = L'\0';
        app.folder.snapshotPath[0] = L'\0';
        ZeroMemory(&app.folder.workDirId, sizeof app.folder.workDirId);
    }
    if (!app.folder.workDir[0])
        return;
    if (owner)
        swprintf(app.folder.snapshotPath, MAX_PATH, L"%ls\\temp.bmp", app.folder.workDir);
    else
        swprintf(app.folder.snapshotPath, MAX_PATH, L"%ls\\temp-%lu.bmp", app.folder.workDir, GetCurrentProcessId());
}

void RemoveWorkFolder() {
    std::vector<WorkFile> left = RemoveListed(app.folder.workFiles, kMaxWorkFiles);
    ZeroMemory(app.folder.workFiles, sizeof app.folder.workFiles);
    std::copy(left.begin(), left.end(), app.folder.workFiles);
    // Nothing to give back after an exit; what could not go is tried again by
    // the next copy out, once this one is gone.
    if (left.empty()) {
        ForgetCopyRecord(app.folder.copyName);
    } else {
        ForgetDrawingRecord(app.folder.copyName);
        SaveWorkFileRecord();
    }
    // Only the last copy out removes what dead copies left: a file index can be
    // used again once its file is gone, so a dead copy's record could name a
    // running copy's new file. A dead copy's drawing waits for a start to offer it.
    std::vector<CopyRecord> others = ReadOtherRecords();
    bool alone = true;
    for (const CopyRecord& r : others) alone = alone && !r.running;
    if (alone)
        for (const CopyRecord& read : others) {
            // Under the claim, and as the record is then: a start may be taking it over.
            HANDLE claim = ClaimDeadCopy(read.name.c_str());
            CopyRecord r;
            if (claim && ReadCopyRecord(read.name, &r) && !r.running && r.drawing.empty()) RemoveDeadCopy(r);
            if (claim) CloseHandle(claim);
        }
    RemoveRecordKeyIfEmpty();
    RemoveFolderIfSame(app.folder.workDir, app.folder.workDirId);
}

void MoveWorkFolder(const wchar_t* folder, const FileId& id, const wchar_t* snapshot) {
    WorkFolderState& w = app.folder;
    if (_wcsicmp(folder, w.workDir) != 0) {
        if (w.workDir[0]) RemoveFolderIfSame(w.workDir, w.workDirId);  // made for nothing, if empty
        wcscpy_s(w.workDir, MAX_PATH, folder);
        w.workDirId = id;
    }
    wcscpy_s(w.snapshotPath, MAX_PATH, snapshot);
}

void NameSnapshotOwn(int n) {
    WorkFolderState& w = app.folder;
    if (n == 0) swprintf(w.snapshotPath, MAX_PATH, L"%ls\\temp-%lu.bmp", w.workDir, GetCurrentProcessId());
    else swprintf(w.snapshotPath, MAX_PATH, L"%ls\\temp-%lu-%d.bmp", w.workDir, GetCurrentProcessId(), n);
}
