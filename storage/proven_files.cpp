#include "storage/proven_files.h"

#include <cwchar>
#include <string>

#include "storage/drawing_record.h"
#include "storage/history/stroke_log_format.h"
#include "storage/picture/snapshot_format.h"
#include "storage/files/workfiles.h"

namespace {

bool Lists(const CopyRecord& r, const WorkFile& f) {
    for (const WorkFile& o : r.files)
        if (_wcsicmp(o.path, f.path) == 0 || (o.folder == f.folder && SameFile(o.id, f.id))) return true;
    return false;
}

// Taken by another copy, living or dead: theirs, even should this one name it.
bool AnothersFile(const std::vector<CopyRecord>& records, const CopyRecord& dead, const WorkFile& f) {
    for (const CopyRecord& r : records)
        if (r.name != dead.name && Lists(r, f)) return true;
    return false;
}

// The file at `path` as a list entry, when its name is one the program gives
// and it is no link in a folder that is no link; `head` gets its first `room`
// bytes (false when it has fewer), `info` its size and stamp.
bool FileAt(const wchar_t* path, WorkFile* f, BYTE* head, DWORD room, BY_HANDLE_FILE_INFORMATION* info) {
    ZeroMemory(f, sizeof *f);
    if (wcsnlen(path, MAX_PATH) == MAX_PATH || !OwnWorkName(path, false) || !IdentityOf(path, info)) return false;
    wcscpy_s(f->path, MAX_PATH, path);
    f->id = IdOf(*info);
    HANDLE file = OpenFileIfSame(path, f->id, GENERIC_READ, info);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool read = !room || (FileSizeOf(*info) >= room && ReadAt(file, 0, head, room));
    CloseHandle(file);
    return read;
}

// `path` is the snapshot's name, a dot and more: a history file's or a stroke log's.
bool NamedAfter(const wchar_t* path, const wchar_t* snapshot) {
    const size_t n = wcslen(snapshot);
    return _wcsnicmp(path, snapshot, n) == 0 && path[n] == L'.';
}

}  // namespace

bool ProveDeadCopysFiles(const std::vector<CopyRecord>& records, CopyRecord* dead) {
    Drawing d;
    if (!ParseDrawing(dead->drawing, &d) || d.head.snapshot[MAX_PATH - 1]) return false;
    const wchar_t* snapshot = d.head.snapshot;
    for (const WorkFile& l : dead->files)
        if (!l.folder && _wcsicmp(l.path, snapshot) == 0) return false;  // its list stands
    std::vector<WorkFile> proven;
    WorkFile f;
    BY_HANDLE_FILE_INFORMATION info;
    BYTE header[kSnapshotHeaderBytes];
    // The stamp this copy's own write gave it: no other file has that and its size.
    if (d.head.known && FileAt(snapshot, &f, header, sizeof header, &info) && FileSizeOf(info) == d.head.size &&
        LastWriteOf(info) == d.head.lastWrite && IsSnapshotImage(header, d.head.size))
        proven.push_back(f);
    for (const HistoryFile& h : d.files)
        if (!h.path[MAX_PATH - 1] && NamedAfter(h.path, snapshot) && FileAt(h.path, &f, nullptr, 0, &info) &&
            FileSizeOf(info) == h.size && LastWriteOf(info) == h.lastWrite)
            proven.push_back(f);
    // Named by no record but the list: a log's number is the copy's own choice.
    const std::wstring logs = std::wstring(snapshot) + L".*" + kStrokeSuffix;
    const wchar_t* leaf = wcsrchr(snapshot, L'\\');
    const std::wstring folder(snapshot, leaf ? static_cast<size_t>(leaf - snapshot) : 0);
    WIN32_FIND_DATAW found;
    HANDLE search = folder.empty() ? INVALID_HANDLE_VALUE : FindFirstFileW(logs.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring path = folder + L"\\" + found.cFileName;
            LogHead head;
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && path.size() < MAX_PATH &&
                NamedAfter(path.c_str(), snapshot) &&
                FileAt(path.c_str(), &f, reinterpret_cast<BYTE*>(&head), sizeof head, &info) &&
                head.magic == kLogMagic)
                proven.push_back(f);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    // A private folder goes once empty, with the rest.
    WorkFile place = {};
    if (!proven.empty() && OwnWorkName(folder.c_str(), true) && RealFolder(folder.c_str(), &place.id)) {
        wcscpy_s(place.path, MAX_PATH, folder.c_str());
        place.folder = 1;
        proven.push_back(place);
    }
    bool added = false;
    for (const WorkFile& p : proven)
        if (dead->files.size() < kMaxWorkFiles && !Lists(*dead, p) && !AnothersFile(records, *dead, p)) {
            dead->files.push_back(p);
            added = true;
        }
    return added;
}
