/*
 * Keeps the entries of app.history.files in step with the files on disk as those are created,
 * appended to, cut and deleted. An existing file is opened through OpenHistoryFile, which holds
 * its size and last write against its entry. A change ends in EndChange, which stores the new pair
 * so that the next open still matches. When stamping or closing fails the entry keeps its old
 * values, and a file that no longer agrees with them is refused from then on.
 */
#include "storage/history/history_files.h"

#include <algorithm>
#include <vector>

#include "storage/files/workfiles.h"

namespace {

// Ends a change made through `file`: the file is stamped and closed, and `f`
// then holds its new size and stamp; false when any of it failed.
bool EndChange(HANDLE file, HistoryFile* f, ULONGLONG size, bool changed) {
    ULONGLONG stamp = f->lastWrite;
    bool ok = changed && StampFile(file, &stamp);
    // CloseHandle stands first in the condition so that the handle is closed even when the stamp
    // failed.
    ok = CloseHandle(file) && ok;
    if (ok) {
        f->size = size;
        f->lastWrite = stamp;
    }
    return ok;
}

}  // namespace

bool (*historyWrite)(HANDLE, ULONGLONG, const BYTE*, DWORD) = WriteAt;

// The pointer leads into the vector: adding or removing a file can make it stale.
HistoryFile* FindHistoryFile(unsigned serial) {
    for (HistoryFile& f : app.history.files)
        if (f.serial == serial) return &f;
    return nullptr;
}

HANDLE OpenHistoryFile(const HistoryFile& f, DWORD access) {
    BY_HANDLE_FILE_INFORMATION info;
    HANDLE file = OpenWorkFile(f.path, access, &info);
    if (file != INVALID_HANDLE_VALUE && (FileSizeOf(info) != f.size || LastWriteOf(info) != f.lastWrite)) {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

HistoryFile* NewHistoryFile() {
    HistoryState& h = app.history;
    wchar_t made[MAX_PATH];
    HANDLE file = CreateWorkFile(app.folder.snapshotPath, kHistorySuffix, made);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    HistoryFile f = {};
    wcscpy_s(f.path, MAX_PATH, made);
    // The serial is used up even if the stamp below fails, so serials can have gaps.
    f.serial = h.nextSerial++;
    if (!StampFile(file, &f.lastWrite)) {
        DeleteOpenFile(file);
        CloseHandle(file);
        DeleteWorkFile(made);
        return nullptr;
    }
    CloseHandle(file);
    h.files.push_back(f);
    return &h.files.back();
}

bool HistoryFileAsLeft(const HistoryFile& f) {
    HANDLE file = OpenHistoryFile(f, FILE_READ_ATTRIBUTES);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

bool AppendToHistoryFile(HistoryFile* f, const BYTE* data, size_t size) {
    if (size > MAXDWORD) return false;
    HANDLE file = OpenHistoryFile(*f, GENERIC_READ | GENERIC_WRITE);
    if (file == INVALID_HANDLE_VALUE) return false;
    if (historyWrite(file, f->size, data, static_cast<DWORD>(size)))
        return EndChange(file, f, f->size + size, true);
    // A full disk can take part of it: cut back, so the steps before stay readable.
    EndChange(file, f, f->size, CutAt(file, f->size));
    return false;
}

bool CutHistoryFile(HistoryFile* f, ULONGLONG size) {
    HANDLE file = OpenHistoryFile(*f, GENERIC_READ | GENERIC_WRITE);
    if (file == INVALID_HANDLE_VALUE) return false;
    return EndChange(file, f, size, CutAt(file, size));
}

void RemoveHistoryFiles(size_t from) {
    std::vector<HistoryFile>& files = app.history.files;
    for (size_t i = from; i < files.size(); ++i) RemoveWorkFile(files[i].path);
    // With `from` past the end nothing is deleted, and the min keeps resize from adding blank
    // entries.
    files.resize(std::min(from, files.size()));
}

void RemoveOldestHistoryFile() {
    std::vector<HistoryFile>& files = app.history.files;
    RemoveWorkFile(files.front().path);
    files.erase(files.begin());
}
