#include "storage/picture/save.h"

#include <commdlg.h>

#include <cwchar>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/error_box.h"
#include "storage/picture/snapshot.h"
#include "storage/files/workfiles.h"

namespace {

// The snapshot or any other file this copy keeps (history, a fresh snapshot).
// Compares the files themselves, so no spelling of the path (case, short
// names, slashes, "..", a link) can get past it.
bool IsOwnFile(const wchar_t* target) {
    BY_HANDLE_FILE_INFORMATION info, snapshot;
    if (!IdentityOf(target, &info)) return false;
    const FileId id = IdOf(info);
    if (IdentityOf(app.folder.snapshotPath, &snapshot) && SameFile(id, IdOf(snapshot))) return true;
    for (const WorkFile& f : app.folder.workFiles)
        if (f.path[0] && !f.folder && SameFile(id, f.id)) return true;
    return false;
}

// The name the file system resolves an existing `path` to, links of the file
// or of a folder on the way followed: where the file really lives, and the name
// to replace. A link to a file shows no mark of its own under Wine, so this is
// how one is told. False when that can't be told.
bool ResolvedName(const wchar_t* path, std::wstring* out) {
    // An exception to the file rules: the user's target is no file of ours.
    HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = FinalNameOf(file, out);
    CloseHandle(file);
    return ok;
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

}  // namespace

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

namespace {

// What the canvas shows, a picture in the program's own format: the held
// picture while the file is behind it, else the working copy only while it is
// still exactly as this copy left it. A file anyone else has changed, even to a
// picture of the same size, may not be what the canvas shows: rather no save
// than that over the user's file.
bool ReadArtwork(std::vector<BYTE>* bytes) {
    if (!app.snapshot.heldPicture.empty()) {
        *bytes = app.snapshot.heldPicture;
        return IsSnapshotImage(bytes->data(), bytes->size());
    }
    const SnapshotFileState& left = app.snapshot.file;
    HANDLE file = OpenSnapshotAsLeft(GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = left.size >= kSnapshotHeaderBytes && left.size < 0x7FFFFFFF;
    if (ok) {
        bytes->resize(static_cast<size_t>(left.size));
        ok = ReadAt(file, 0, bytes->data(), bytes->size());
    }
    LONG width = 0, height = 0;
    ok = ok && IsSnapshotImage(bytes->data(), bytes->size());
    if (ok) SnapshotSize(bytes->data(), &width, &height);
    // Read while shared with writers: still as left once read, or it may be half another's.
    ULONGLONG size = 0, lastWrite = 0;
    ok = ok && width == left.width && height == left.height && SizeAndLastWriteOf(file, &size, &lastWrite) &&
         size == left.size && lastWrite == left.lastWrite;
    CloseHandle(file);
    return ok;
}

// Where the target can't be replaced (the folder refuses a new file, the file
// may be written but not deleted, where it lives can't be told) it is written
// over directly, as a plain copy would, sharing it as far as a plain copy does.
// A write that fails once begun may have damaged the old picture: `damaged` says so.
bool WriteOntoTarget(const wchar_t* target, const std::vector<BYTE>& bytes, bool* damaged) {
    // An exception to the file rules: the user's target is no file of ours.
    HANDLE file = CreateFileW(target, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = WriteAll(file, bytes.data(), static_cast<DWORD>(bytes.size())) && SetEndOfFile(file);
    ok = CloseHandle(file) && ok;
    if (!ok && damaged) *damaged = true;
    return ok;
}

// A target that may not be deleted (another program holds it without sharing
// deletion) can't be replaced; asked first, as Wine's ReplaceFileW would leave
// a backup of its own behind.
bool CanReplace(const wchar_t* target) {
    // An exception to the file rules: the user's target is no file of ours.
    HANDLE file = CreateFileW(target, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

// ReplaceFileW keeps the target's permissions, attributes and creation time.
// Where it took the target away but could not rename ours, a move finishes it.
bool ReplaceTarget(const wchar_t* target, const wchar_t* replacement) {
    return ReplaceFileW(target, replacement, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) ||
           (GetLastError() == ERROR_UNABLE_TO_MOVE_REPLACEMENT &&
            MoveFileExW(replacement, target, MOVEFILE_WRITE_THROUGH));
}

// True when `path` still names the file `old` was read from, unchanged: a file
// index alone may already belong to a new file made in place of a deleted one.
bool StillThere(const wchar_t* path, const BY_HANDLE_FILE_INFORMATION& old) {
    BY_HANDLE_FILE_INFORMATION now;
    return IdentityOf(path, &now) && SameFile(IdOf(now), IdOf(old)) &&
           !(now.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && FileSizeOf(now) == FileSizeOf(old) &&
           LastWriteOf(now) == LastWriteOf(old) &&
           CompareFileTime(&now.ftCreationTime, &old.ftCreationTime) == 0;
}

// The save's fresh file deleted, and off the record once it is gone; one that
// another program holds stays on it, for this copy's exit or a later copy.
void DropFreshFile(const wchar_t* temp, const FileId& id, const wchar_t* recorded) {
    DeleteFileIfSame(temp, id);
    if (recorded[0]) RemoveWorkFile(recorded);
}

void ShowSaveFailure(const std::wstring& kept, bool damaged) {
    if (damaged) {
        ShowErrorBox(L"Cannot save artwork\n\nThe file could only be written over, and the old "
                     L"picture in it may be damaged.");
    } else if (kept.empty()) {
        ShowErrorBox(L"Cannot save artwork");
    } else {
        std::wstring text = L"Cannot save artwork\n\nThe picture is kept in\n" + kept;
        ShowErrorBox(text.c_str());
    }
}

}  // namespace

bool (*replaceTarget)(const wchar_t* target, const wchar_t* replacement) = ReplaceTarget;
bool (*writeSaveFile)(HANDLE file, const void* data, DWORD size) = WriteAll;

bool CopySnapshotTo(const wchar_t* target, std::wstring* kept, bool* damaged) {
    if (kept) kept->clear();
    if (damaged) *damaged = false;
    if (IsReservedName(target)) return false;
    DWORD attributes = GetFileAttributesW(target);
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY)))
        return false;
    if (IsOwnFile(target)) return false;
    std::vector<BYTE> bytes;
    if (!ReadArtwork(&bytes)) return false;

    const size_t room = MAX_PATH + 40;
    wchar_t finalPath[room];
    LongForm(target, finalPath, room);
    // An existing target is replaced where it really lives: a replace of a link's
    // own name would take that name away from the file the link points to. Where
    // that can't be told, or the file may not be deleted, it is written over.
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    BY_HANDLE_FILE_INFORMATION old;
    std::wstring real;
    if (exists) {
        if (!ResolvedName(target, &real) || real.size() >= MAX_PATH)
            return WriteOntoTarget(finalPath, bytes, damaged);
        LongForm(real.c_str(), finalPath, room);
        if (!IdentityOf(finalPath, &old) || !CanReplace(finalPath))
            return WriteOntoTarget(finalPath, bytes, damaged);
    }
    wchar_t stem[room];
    wcscpy_s(stem, room, finalPath);
    wchar_t* name = wcsrchr(stem, L'\\');
    if (!name) return false;
    swprintf(name + 1, room - static_cast<size_t>(name + 1 - stem), L"%ls%lu", kSavePrefix, GetCurrentProcessId());

    // The picture goes whole into a new file beside the target first, so a
    // failure never leaves the target half-written.
    wchar_t temp[room];
    FileId id;
    HANDLE file = CreateFreshFile(stem, kSaveSuffix, temp, room, &id);
    if (file == INVALID_HANDLE_VALUE) {
        bool refused = GetLastError() == ERROR_ACCESS_DENIED;
        return refused && exists && WriteOntoTarget(finalPath, bytes, damaged);
    }
    // On record before any byte goes in: a copy killed while it writes leaves
    // a file that a later copy removes. One that can't go on record is written
    // all the same, as the user asked for the save.
    wchar_t recorded[MAX_PATH];
    RecordMadeFile(file, id, recorded);
    if (!writeSaveFile(file, bytes.data(), static_cast<DWORD>(bytes.size())) || !FlushFileBuffers(file)) {
        DeleteOpenFile(file);
        CloseHandle(file);
        DropFreshFile(temp, id, recorded);
        return false;
    }
    CloseHandle(file);
    if (!exists) {
        bool ok = MoveFileExW(temp, finalPath, MOVEFILE_WRITE_THROUGH) != 0;
        if (ok) ForgetMadeFile(recorded);
        else DropFreshFile(temp, id, recorded);
        return ok;
    }
    if (replaceTarget(finalPath, temp)) {
        ForgetMadeFile(recorded);
        return true;
    }
    if (StillThere(finalPath, old)) {
        DropFreshFile(temp, id, recorded);
        return false;
    }
    // The old picture is gone from its name and ours could not take it: ours
    // stays beside it, the user's picture now, never to be removed, and the
    // user is told where.
    ForgetMadeFile(recorded);
    if (kept) *kept = temp + (wcsncmp(temp, L"\\\\?\\", 4) == 0 ? 4 : 0);
    return false;
}

void SaveArtwork(HWND window) {
    std::wstring kept;
    bool damaged = false;
    if (app.savePath[0]) {
        if (!CopySnapshotTo(app.savePath, &kept, &damaged)) {
            ShowSaveFailure(kept, damaged);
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
        if (CommDlgExtendedError()) ShowSaveFailure(kept, damaged);
        return;
    }

    if (!CopySnapshotTo(name, &kept, &damaged)) {
        ShowSaveFailure(kept, damaged);
        return;
    }
    lstrcpyW(app.savePath, name);
}
