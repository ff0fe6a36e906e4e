#include "storage/save.h"

#include <commdlg.h>

#include <cwchar>
#include <vector>

#include "app/app_state.h"
#include "storage/workfiles.h"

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

// Names the file system takes as devices (CON, NUL.bmp, com1.txt...) or trims
// (a trailing dot or space): a file of such a name can't be removed the normal way.
bool IsReservedName(const wchar_t* path) {
    const wchar_t* name = path;
    for (const wchar_t* c = path; *c; ++c)
        if (*c == L'\\' || *c == L'/' || *c == L':') name = c + 1;
    size_t length = wcslen(name);
    if (!length || name[length - 1] == L'.' || name[length - 1] == L' ') return true;
    size_t stem = wcscspn(name, L".");
    while (stem && name[stem - 1] == L' ') --stem;
    static const wchar_t* const devices[] = {L"CON", L"PRN", L"AUX", L"NUL"};
    for (const wchar_t* device : devices)
        if (stem == 3 && _wcsnicmp(name, device, 3) == 0) return true;
    return stem == 4 && (_wcsnicmp(name, L"COM", 3) == 0 || _wcsnicmp(name, L"LPT", 3) == 0) &&
           name[3] >= L'1' && name[3] <= L'9';
}

// What the canvas shows: the held picture while the snapshot file is behind it.
bool ReadArtwork(std::vector<BYTE>* bytes) {
    if (!app.heldPicture.empty()) {
        *bytes = app.heldPicture;
        return true;
    }
    HANDLE file = CreateFileW(app.snapshotPath, GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size;
    bool ok = GetFileSizeEx(file, &size) && size.QuadPart < 0x7FFFFFFF;
    if (ok) {
        bytes->resize(static_cast<size_t>(size.QuadPart));
        ok = bytes->empty() || ReadAt(file, 0, bytes->data(), bytes->size());
    }
    CloseHandle(file);
    return ok;
}

// Where the folder refuses a new file, the existing target is written over directly.
bool WriteOntoTarget(const wchar_t* target, const std::vector<BYTE>& bytes) {
    HANDLE file = CreateFileW(target, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = WriteAll(file, bytes.data(), static_cast<DWORD>(bytes.size())) && SetEndOfFile(file);
    return CloseHandle(file) && ok;
}

// A target another program holds without sharing deletion can't be replaced;
// asked first, as Wine's ReplaceFileW would leave a backup of its own behind.
bool CanReplace(const wchar_t* target) {
    HANDLE file = CreateFileW(target, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

void ShowSaveFailure() {
    MessageBoxW(nullptr, L"Cannot save artwork", app.title, MB_ICONERROR);
}

}  // namespace

bool CopySnapshotTo(const wchar_t* target) {
    if (IsReservedName(target)) return false;
    DWORD attributes = GetFileAttributesW(target);
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY)))
        return false;
    if (IsSnapshotFile(target)) return false;
    std::vector<BYTE> bytes;
    if (!ReadArtwork(&bytes)) return false;

    const size_t room = MAX_PATH + 40;
    wchar_t finalPath[room];
    LongForm(target, finalPath, room);
    wchar_t stem[room];
    wcscpy_s(stem, room, finalPath);
    wchar_t* name = wcsrchr(stem, L'\\');
    if (!name) return false;
    swprintf(name + 1, room - (name + 1 - stem), L"~nubrel-%lu", GetCurrentProcessId());

    // The picture goes whole into a new file beside the target first, so a
    // failure never leaves the target half-written.
    wchar_t temp[room];
    FileId id;
    HANDLE file = CreateFreshFile(stem, L".tmp", temp, room, &id);
    if (file == INVALID_HANDLE_VALUE) {
        bool refused = GetLastError() == ERROR_ACCESS_DENIED;
        return refused && attributes != INVALID_FILE_ATTRIBUTES && WriteOntoTarget(finalPath, bytes);
    }
    if (!WriteAll(file, bytes.data(), static_cast<DWORD>(bytes.size())) || !FlushFileBuffers(file)) {
        DeleteOpenFile(file);
        CloseHandle(file);
        return false;
    }
    CloseHandle(file);
    if (attributes != INVALID_FILE_ATTRIBUTES && !CanReplace(finalPath)) {
        DeleteFileIfSame(temp, id);
        return false;
    }
    // ReplaceFileW keeps the target's permissions, attributes and creation time.
    // Where it took the target away but could not rename ours, a move finishes it.
    bool ok = attributes == INVALID_FILE_ATTRIBUTES
                  ? MoveFileExW(temp, finalPath, MOVEFILE_WRITE_THROUGH)
                  : ReplaceFileW(finalPath, temp, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                                 nullptr) ||
                        (GetLastError() == ERROR_UNABLE_TO_MOVE_REPLACEMENT &&
                         MoveFileExW(temp, finalPath, MOVEFILE_WRITE_THROUGH));
    if (!ok) DeleteFileIfSame(temp, id);
    return ok;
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
    if (!GetSaveFileNameW(&dialog)) {
        // A cancel is no error; a name too long for the buffer and the like are.
        if (CommDlgExtendedError()) ShowSaveFailure();
        return;
    }

    if (!CopySnapshotTo(name)) {
        ShowSaveFailure();
        return;
    }
    lstrcpyW(app.savePath, name);
}
