#include "storage/save.h"

#include <commdlg.h>

#include <cwchar>

#include "app/app_state.h"

namespace {

bool FileIdentity(const wchar_t* path, BY_HANDLE_FILE_INFORMATION* info) {
    HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = GetFileInformationByHandle(file, info) != 0;
    CloseHandle(file);
    return ok;
}

// Compares the files themselves, so no spelling of the path (case, short
// names, slashes, "..") can get past it.
bool IsSnapshotFile(const wchar_t* target) {
    BY_HANDLE_FILE_INFORMATION a, b;
    return FileIdentity(target, &a) && FileIdentity(app.snapshotPath, &b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// Paths of a drive letter get the long-path prefix, so the temporary file
// beside a target of the longest name the dialog returns still fits.
void LongForm(const wchar_t* path, wchar_t* out, size_t room) {
    bool drive = path[0] && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
    swprintf(out, room, drive ? L"\\\\?\\%ls" : L"%ls", path);
    if (drive)
        for (wchar_t* c = out; *c; ++c)
            if (*c == L'/') *c = L'\\';
}

void ShowSaveFailure() {
    MessageBoxW(nullptr, L"Cannot save artwork", app.title, MB_ICONERROR);
}

}  // namespace

bool CopySnapshotTo(const wchar_t* target) {
    DWORD attributes = GetFileAttributesW(target);
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY)))
        return false;
    if (IsSnapshotFile(target)) return false;

    const size_t room = MAX_PATH + 40;
    wchar_t finalPath[room];
    LongForm(target, finalPath, room);
    wchar_t temp[room];
    wcscpy_s(temp, room, finalPath);
    wchar_t* name = wcsrchr(temp, L'\\');
    if (!name) return false;
    swprintf(name + 1, room - (name + 1 - temp), L"~nubrel-%lu.tmp", GetCurrentProcessId());

    // bFailIfExists: the temporary name must never replace a file of the user's.
    if (!CopyFileW(app.snapshotPath, temp, TRUE)) return false;
    if (!MoveFileExW(temp, finalPath, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(temp);
        return false;
    }
    return true;
}

void SaveArtwork(HWND window) {
    if (app.savePath[0]) {
        if (!CopySnapshotTo(app.savePath)) {
            ShowSaveFailure();
            app.savePath[0] = L'\0';  // ask again next time rather than fail for the rest of the run
        }
        return;
    }

    wchar_t name[MAX_PATH] = {};
    OPENFILENAMEW dialog = {};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = window;
    dialog.lpstrFilter = L"Bitmap (*.bmp)\0*.bmp\0";
    dialog.lpstrFile = name;
    dialog.nMaxFile = MAX_PATH;
    dialog.Flags = OFN_EXPLORER | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;
    dialog.lpstrDefExt = L"bmp";
    if (!GetSaveFileNameW(&dialog)) return;

    if (!CopySnapshotTo(name)) {
        ShowSaveFailure();
        return;
    }
    lstrcpyW(app.savePath, name);
}
