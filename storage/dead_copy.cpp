#include "storage/dead_copy.h"

#include <algorithm>
#include <cwchar>

#include "storage/history/history.h"
#include "storage/history/stroke_log.h"
#include "storage/picture/snapshot.h"
#include "storage/files/workfiles.h"

namespace {

// The file at `path` that the copy made, as its record lists it.
const WorkFile* Listed(const CopyRecord& copy, const wchar_t* path) {
    for (const WorkFile& f : copy.files)
        if (!f.folder && !f.path[MAX_PATH - 1] && _wcsicmp(f.path, path) == 0) return &f;
    return nullptr;
}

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

// Whether the open that just failed was refused by another program holding the
// file (an indexer, a scanner).
bool HeldByAnother() {
    return GetLastError() == ERROR_SHARING_VIOLATION || GetLastError() == ERROR_LOCK_VIOLATION;
}

// Whether a file is held by another program just now.
bool HeldNow(const WorkFile& f) {
    BY_HANDLE_FILE_INFORMATION info;
    SetLastError(ERROR_SUCCESS);
    HANDLE file = OpenFileIfSame(f.path, f.id, GENERIC_READ, &info);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return false;
    }
    return HeldByAnother();
}

// The history comes too only when every step leads back from the very picture
// found, through files exactly as the copy left them.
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

// The copy's stroke log, when it made one.
const WorkFile* StrokeLogOf(const CopyRecord& copy) {
    const size_t suffix = wcslen(kStrokeSuffix);
    for (const WorkFile& f : copy.files) {
        const size_t n = wcsnlen(f.path, MAX_PATH);
        if (!f.folder && n < MAX_PATH && n > suffix && _wcsicmp(f.path + n - suffix, kStrokeSuffix) == 0) return &f;
    }
    return nullptr;
}

// Whether the snapshot is the file the copy made, whole, in the program's own
// format, and how it stands to its record; `d` takes the record parsed.
Found SnapshotFound(const CopyRecord& copy, Drawing* d, ULONGLONG* size, ULONGLONG* lastWrite) {
    if (!ParseDrawing(copy.drawing, d)) return Found::kNotOffered;
    const WorkFile* f = Listed(copy, d->head.snapshot);
    if (!f) return Found::kNotOffered;
    BY_HANDLE_FILE_INFORMATION info;
    SetLastError(ERROR_SUCCESS);
    HANDLE file = OpenFileIfSame(f->path, f->id, GENERIC_READ, &info);
    if (file == INVALID_HANDLE_VALUE) return HeldByAnother() ? Found::kNotNow : Found::kNotOffered;
    BYTE header[kSnapshotHeaderBytes];
    *size = FileSizeOf(info);
    const bool read = ReadAt(file, 0, header, sizeof header);
    CloseHandle(file);
    if (!read) return Found::kNotNow;
    if (!IsSnapshotImage(header, *size)) return Found::kNotOffered;
    // A stroke's log that cannot be read now would cost the steps its half
    // stroke leads back to: the drawing waits for a start that can read it.
    const WorkFile* log = d->head.pending == kStepOpen ? StrokeLogOf(copy) : nullptr;
    if (log && HeldNow(*log)) return Found::kNotNow;
    *lastWrite = LastWriteOf(info);
    // A system that loses the newest writes (a power cut) never gives the file
    // a stamp later than the last one it was given; the history puts those
    // writes back.
    if (d->head.known && *size == d->head.size && *lastWrite <= d->head.lastWrite) return Found::kAsRecorded;
    // Written after its record (the step under way, a record write that failed,
    // another program): nothing proves it stale.
    if (*lastWrite > d->head.lastWrite) return Found::kNewer;
    // Only a stroke under way, or a write whose outcome it did not know, could
    // have changed the file after the record was written.
    if ((d->head.pending || !d->head.known) && *lastWrite == d->head.lastWrite) return Found::kUnconfirmed;
    return Found::kNotOffered;
}

// A copy killed with the button down, or during a Clear: the step's log, when
// it leads back from the snapshot to the picture the record was written on.
bool FindHalfStroke(const CopyRecord& copy, const Drawing& d, std::vector<BYTE>* records, bool* whole) {
    if (d.head.pending != kStepOpen || !HistoryLeadsFromSnapshot(d.head)) return false;
    const WorkFile* log = StrokeLogOf(copy);
    if (log && ReadStrokeLog(*log, d.head.lastWrite, historyLimits.totalBytes, records, whole)) return true;
    records->clear();
    return false;
}

// Under a half stroke, only the steps it could be undone onto stay: those to
// redo go, as they do for any new step. Their files may have been cut for it,
// or have taken its records, before the copy died: each is taken as it is
// now, so long as it is the very file and still holds every step kept.
bool KeepUndoSide(const CopyRecord& copy, Drawing* d) {
    if (d->head.done > d->steps.size()) return false;
    d->steps.resize(static_cast<size_t>(d->head.done));
    std::vector<HistoryFile> kept;
    for (HistoryFile f : d->files) {
        ULONGLONG end = 0;
        bool used = false;
        for (const RecordedStep& s : d->steps)
            if (s.file == f.serial) {
                if (s.length > ~0ull - s.offset) return false;
                used = true;
                end = std::max(end, s.offset + s.length);
            }
        if (!used) continue;
        const WorkFile* made = f.path[MAX_PATH - 1] ? nullptr : Listed(copy, f.path);
        BY_HANDLE_FILE_INFORMATION info;
        HANDLE file = made && f.serial < d->head.nextSerial
                          ? OpenFileIfSame(f.path, made->id, FILE_READ_ATTRIBUTES, &info)
                          : INVALID_HANDLE_VALUE;
        if (file == INVALID_HANDLE_VALUE) return false;
        CloseHandle(file);
        f.size = FileSizeOf(info);
        f.lastWrite = LastWriteOf(info);
        if (f.size < end) return false;
        kept.push_back(f);
    }
    for (const RecordedStep& s : d->steps)
        if (std::none_of(kept.begin(), kept.end(), [&](const HistoryFile& f) { return f.serial == s.file; }))
            return false;
    d->files = kept;
    return true;
}

}  // namespace

WhatComesBack WhatComesBackOf(const CopyRecord& copy) {
    WhatComesBack back = {};
    Drawing& d = back.drawing;
    back.found = SnapshotFound(copy, &d, &back.size, &back.lastWrite);
    if (back.found == Found::kNotOffered || back.found == Found::kNotNow) return back;
    const bool stepping = Stepping(d.head);
    const bool whole = HistoryWhole(copy, d);
    // A step cut short is put in whole again from its history, which must come
    // too; a blank picture is offered for its history alone; one written after
    // its record is offered as it is.
    switch (back.found) {
    case Found::kAsRecorded: back.picture = (!stepping && !d.head.blank) || whole; break;
    case Found::kUnconfirmed: back.picture = stepping ? whole : !d.head.blank; break;
    case Found::kNewer: back.picture = true; break;
    default: break;
    }
    if (!back.picture) return back;
    if (FindHalfStroke(copy, d, &back.halfStroke, &back.halfWhole)) {
        // The steps it could be undone onto come, even from a picture written
        // since; the half stroke comes even without them.
        back.cutShort = CutShort::kStroke;
        back.steps = KeepUndoSide(copy, &d);
    } else {
        back.steps = (back.found == Found::kAsRecorded || stepping) && whole;
        if (back.steps && stepping) back.cutShort = d.head.pending == kUndoing ? CutShort::kUndo : CutShort::kRedo;
    }
    return back;
}

void FollowLateRename(CopyRecord* copy) {
    Drawing d;
    BY_HANDLE_FILE_INFORMATION info;
    if (!ParseDrawing(copy->drawing, &d) || !Listed(*copy, d.head.snapshot) || !IdentityOf(d.head.snapshot, &info))
        return;
    // One look at the file there; whether it is a link is checked where it is opened.
    const FileId there = IdOf(info);
    std::vector<WorkFile>& files = copy->files;
    for (size_t i = 0; i < files.size(); ++i) {
        const WorkFile& fresh = files[i];
        if (fresh.folder || fresh.path[MAX_PATH - 1] || _wcsicmp(fresh.path, d.head.snapshot) == 0 ||
            !SameFile(fresh.id, there))
            continue;
        for (WorkFile& f : files)
            if (!f.folder && _wcsicmp(f.path, d.head.snapshot) == 0) f.id = fresh.id;
        files.erase(files.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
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
                if (!f.folder && !Unmade(f) && Listed(r, f.path)) return true;
    return false;
}
