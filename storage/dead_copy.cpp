#include "storage/dead_copy.h"

#include <cwchar>

#include "storage/history/stroke_log.h"
#include "storage/picture/snapshot.h"
#include "storage/files/workfiles.h"

namespace {

// The file the copy made at `path`, unchanged: the same file, size and stamp.
bool Unchanged(const CopyRecord& copy, const wchar_t* path, ULONGLONG size, ULONGLONG lastWrite) {
    const WorkFile* f = Listed(copy, path);
    if (!f) return false;
    BY_HANDLE_FILE_INFORMATION info;
    HANDLE file = OpenFileIfSame(path, f->id, FILE_READ_ATTRIBUTES, &info);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return FileSizeOf(info) == size && LastWriteOf(info) == lastWrite;
}

// Whether a file is held by another program just now (an indexer, a scanner).
bool HeldNow(const WorkFile& f) {
    BY_HANDLE_FILE_INFORMATION info;
    SetLastError(ERROR_SUCCESS);
    HANDLE file = OpenFileIfSame(f.path, f.id, GENERIC_READ, &info);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION || GetLastError() == ERROR_LOCK_VIOLATION;
}

}  // namespace

const WorkFile* Listed(const CopyRecord& copy, const wchar_t* path) {
    for (const WorkFile& f : copy.files)
        if (!f.folder && !f.path[MAX_PATH - 1] && _wcsicmp(f.path, path) == 0) return &f;
    return nullptr;
}


bool HistoryWhole(const CopyRecord& copy, const Drawing& d) {
    if (!HistoryLeadsFromSnapshot(d.head) || d.head.done > d.steps.size()) return false;
    for (const HistoryFile& f : d.files)
        if (f.path[MAX_PATH - 1] || f.serial >= d.head.nextSerial || !Unchanged(copy, f.path, f.size, f.lastWrite))
            return false;
    for (const RecordedStep& s : d.steps) {
        const HistoryFile* in = nullptr;
        for (const HistoryFile& f : d.files)
            if (f.serial == s.file) in = &f;
        if (!in || s.offset > in->size || s.length > in->size - s.offset) return false;
    }
    return true;
}

const WorkFile* StrokeLogOf(const CopyRecord& copy) {
    const size_t suffix = wcslen(kStrokeSuffix);
    for (const WorkFile& f : copy.files) {
        const size_t n = wcsnlen(f.path, MAX_PATH);
        if (!f.folder && n < MAX_PATH && n > suffix && _wcsicmp(f.path + n - suffix, kStrokeSuffix) == 0) return &f;
    }
    return nullptr;
}


bool Offerable(const CopyRecord& copy, Drawing* d, ULONGLONG* lastWrite, bool* exact, bool* notNow) {
    if (notNow) *notNow = false;
    if (!ParseDrawing(copy.drawing, d)) return false;
    const WorkFile* f = Listed(copy, d->head.snapshot);
    if (!f) return false;
    BY_HANDLE_FILE_INFORMATION info;
    SetLastError(ERROR_SUCCESS);
    HANDLE file = OpenFileIfSame(f->path, f->id, GENERIC_READ, &info);
    if (file == INVALID_HANDLE_VALUE) {
        if (notNow) *notNow = GetLastError() == ERROR_SHARING_VIOLATION || GetLastError() == ERROR_LOCK_VIOLATION;
        return false;
    }
    BYTE header[kSnapshotHeaderBytes];
    ULONGLONG size = FileSizeOf(info);
    bool read = ReadAt(file, 0, header, sizeof header);
    CloseHandle(file);
    if (notNow) *notNow = !read;
    if (!read || !IsSnapshotImage(header, size)) return false;
    // A stroke's log that cannot be read now would cost the steps its half
    // stroke leads back to: the drawing waits for a start that can read it.
    const WorkFile* log = d->head.pending == kStepOpen ? StrokeLogOf(copy) : nullptr;
    if (log && HeldNow(*log)) {
        if (notNow) *notNow = true;
        return false;
    }
    *lastWrite = LastWriteOf(info);
    // Not changed since its record, though perhaps behind it: a system that
    // loses the newest writes (a power cut) never gives the file a stamp later
    // than the last one it was given; the history puts those writes back.
    *exact = d->head.known && size == d->head.size && *lastWrite <= d->head.lastWrite;
    // Only a stroke under way, or a write whose outcome it did not know, could
    // have changed the file after the record was written.
    bool later = (d->head.pending || !d->head.known) && *lastWrite >= d->head.lastWrite;
    // Written after its record for any other reason (a record write that
    // failed, a picture changed by another program): nothing proves it stale,
    // so it is offered, without the history that no longer leads from it.
    bool newer = *lastWrite > d->head.lastWrite;
    // A step cut short is put in whole again from its history, which must come too.
    if (Stepping(d->head)) return ((*exact || later) && HistoryWhole(copy, *d)) || newer;
    // A blank picture is offered for its history alone.
    if (d->head.blank) return (*exact && HistoryWhole(copy, *d)) || newer;
    return *exact || later || newer;
}

bool NamedByOther(const std::vector<CopyRecord>& records, const wchar_t* path) {
    for (const CopyRecord& r : records)
        if (Listed(r, path)) return true;
    return false;
}

bool Superseded(const std::vector<CopyRecord>& records, const CopyRecord& r) {
    Drawing mine, theirs;
    if (!ParseDrawing(r.drawing, &mine)) return false;
    const WorkFile* file = Listed(r, mine.head.snapshot);
    if (!file) return false;
    for (const CopyRecord& o : records) {
        if (&o == &r || !ParseDrawing(o.drawing, &theirs) || theirs.head.lastWrite <= mine.head.lastWrite) continue;
        const WorkFile* same = Listed(o, mine.head.snapshot);
        if (same && SameFile(same->id, file->id)) return true;
    }
    return false;
}

bool NamedByRunning(const std::vector<CopyRecord>& records, const CopyRecord& dead) {
    for (const CopyRecord& r : records)
        if (r.running)
            for (const WorkFile& f : dead.files)
                if (!f.folder && Listed(r, f.path)) return true;
    return false;
}
