#include "storage/recovery.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <type_traits>
#include <vector>

#include "app/app_state.h"
#include "app/error_box.h"
#include "storage/history/history.h"
#include "storage/history/history_records.h"
#include "storage/history/undo.h"
#include "storage/picture/snapshot.h"
#include "storage/files/record.h"
#include "storage/files/workfiles.h"
#include "storage/files/workfolder.h"

namespace {

const DWORD kDrawingMagic = 0x4452424E;  // "NBRD"
// What may have changed the snapshot after its record was written: nothing, a
// stroke's segments, or an undo or a redo being put into the file.
enum : DWORD { kSettled = 0, kStrokeOpen = 1, kUndoing = 2, kRedoing = 3 };
// The newest steps kept on record: enough for any undo a user walks back, and
// a record small enough to write at every stroke.
const size_t kRecordedSteps = 1024;

static_assert(std::is_trivially_copyable<HistoryFile>::value, "history files are recorded as bytes");

// A step as recorded: where its records lie in its file.
struct RecordedStep {
    unsigned file;
    DWORD whole, clear;
    LONG clearWidth, clearHeight;
    COLORREF clearColour;
    ULONGLONG offset, length;
};

struct DrawingHead {
    DWORD magic;
    DWORD fileBytes, stepBytes;  // the sizes of one HistoryFile and one RecordedStep
    DWORD pending;               // kStrokeOpen at a button-down, kUndoing or kRedoing before a step
    DWORD known;                 // size and stamp are what this copy last wrote
    WCHAR snapshot[MAX_PATH];
    ULONGLONG size, lastWrite;
    ULONGLONG historyStamp;
    ULONGLONG done;
    DWORD nextSerial, fileCount, stepCount;
    DWORD blank;                 // nothing drawn since the last Clear: worth only its history
};

struct Drawing {
    DrawingHead head;
    std::vector<HistoryFile> files;
    std::vector<RecordedStep> steps;
};

bool ParseDrawing(const std::vector<BYTE>& bytes, Drawing* d) {
    if (bytes.size() < sizeof d->head) return false;
    memcpy(&d->head, bytes.data(), sizeof d->head);
    const DrawingHead& h = d->head;
    if (h.magic != kDrawingMagic || h.fileBytes != sizeof(HistoryFile) || h.stepBytes != sizeof(RecordedStep) ||
        h.snapshot[MAX_PATH - 1] || !h.snapshot[0] || h.fileCount > kMaxWorkFiles || h.stepCount > kRecordedSteps ||
        bytes.size() != sizeof h + h.fileCount * sizeof(HistoryFile) + h.stepCount * sizeof(RecordedStep))
        return false;
    d->files.resize(h.fileCount);
    d->steps.resize(h.stepCount);
    const BYTE* at = bytes.data() + sizeof h;
    if (h.fileCount) memcpy(d->files.data(), at, h.fileCount * sizeof(HistoryFile));
    at += h.fileCount * sizeof(HistoryFile);
    if (h.stepCount) memcpy(d->steps.data(), at, h.stepCount * sizeof(RecordedStep));
    // A step no copy would have recorded makes the whole record a stranger's.
    for (const RecordedStep& s : d->steps)
        if (s.whole > 1 || s.clear > 1 || (s.clear && !PictureFits(s.clearWidth, s.clearHeight))) return false;
    return true;
}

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

bool Stepping(const DrawingHead& head) {
    return head.pending == kUndoing || head.pending == kRedoing;
}

// The history comes too only when every step leads back from the very picture
// found, through files exactly as the copy left them.
bool HistoryWhole(const CopyRecord& copy, const Drawing& d) {
    if (d.head.historyStamp != d.head.lastWrite || d.head.done > d.steps.size()) return false;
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

// Whether the copy's drawing can be offered: its snapshot is the file it made,
// whole, in the program's own format, and not changed by anyone since. One
// that cannot be read just now (another program holds it, a read fails) sets
// `notNow`: it may be offered at a later start.
bool Offerable(const CopyRecord& copy, Drawing* d, ULONGLONG* lastWrite, bool* exact, bool* notNow = nullptr) {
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
    *lastWrite = LastWriteOf(info);
    *exact = d->head.known && size == d->head.size && *lastWrite == d->head.lastWrite;
    // Only a stroke under way, or a write whose outcome it did not know, could
    // have changed the file after the record was written.
    bool later = (d->head.pending || !d->head.known) && *lastWrite >= d->head.lastWrite;
    // A step cut short is put in whole again from its history, which must come too.
    if (Stepping(d->head)) return (*exact || later) && HistoryWhole(copy, *d);
    // A blank picture is offered for its history alone.
    if (d->head.blank) return *exact && HistoryWhole(copy, *d);
    return *exact || later;
}

bool NamedByOther(const std::vector<CopyRecord>& records, const wchar_t* path) {
    for (const CopyRecord& r : records)
        if (Listed(r, path)) return true;
    return false;
}

int AskRestore() {
    return MessageBoxW(nullptr, L"Nubrel closed unexpectedly. Restore the last drawing?", app.title,
                       MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON1 | MB_SETFOREGROUND);
}

struct DeadDrawing {
    CopyRecord copy;
    ULONGLONG lastWrite;  // the snapshot's, to find the newest
    bool exact;           // the snapshot is as the record says, so its history can come too
    bool alone;           // no other copy runs, so what is not taken may be removed now
    HANDLE claim;         // ClaimDeadCopy's, held from the question to the files taken or gone
};

// The newest drawing a copy no longer running left whole, claimed. Those found
// blank, damaged or changed since are dropped on the way, and the files of
// copies that left no drawing are removed while no other copy runs. A copy
// another start has claimed is left to that start.
bool FindDeadDrawing(DeadDrawing* found) {
    std::vector<CopyRecord> records = ReadOtherRecords();
    bool alone = true;
    for (const CopyRecord& r : records) alone = alone && !r.running;
    found->claim = nullptr;
    for (const CopyRecord& r : records) {
        if (r.running) continue;
        HANDLE claim = ClaimDeadCopy(r.name.c_str());
        if (!claim) continue;
        Drawing d;
        ULONGLONG lastWrite = 0;
        bool exact = false, notNow = false;
        if (!r.drawing.empty() && Offerable(r, &d, &lastWrite, &exact, &notNow)) {
            if (!found->claim || lastWrite > found->lastWrite) {
                if (found->claim) CloseHandle(found->claim);
                *found = DeadDrawing{r, lastWrite, exact, alone, claim};
            } else {
                CloseHandle(claim);
            }
            continue;
        }
        if (!notNow) {
            ForgetDrawingRecord(r.name.c_str());
            if (alone) RemoveDeadCopy(r);
        }
        CloseHandle(claim);
    }
    return found->claim != nullptr;
}

// The dead copy's record as it is now: the question may have been open long.
bool RecordNow(const std::wstring& name, CopyRecord* now) {
    for (const CopyRecord& r : ReadOtherRecords())
        if (r.name == name && !r.running) {
            *now = r;
            return true;
        }
    return false;
}

// Takes the drawing over as this copy's own, picture, history and files, when
// it is still offerable as it is now.
bool RestoreDeadDrawing(DeadDrawing* found) {
    Drawing d;
    if (!RecordNow(found->copy.name, &found->copy) ||
        !Offerable(found->copy, &d, &found->lastWrite, &found->exact))
        return false;
    std::vector<WorkFile> files;
    for (const WorkFile& f : found->copy.files)
        if (f.path[0] && !f.path[MAX_PATH - 1]) files.push_back(f);
    const bool stepping = Stepping(d.head);
    bool history = (found->exact || stepping) && HistoryWhole(found->copy, d);
    // The snapshot's folder becomes the working folder, against which every
    // create and rename is checked.
    wchar_t folder[MAX_PATH];
    wcscpy_s(folder, MAX_PATH, d.head.snapshot);
    wchar_t* name = wcsrchr(folder, L'\\');
    FileId folderId;
    if (!name) return false;
    *name = L'\0';
    if (!RealFolder(folder, &folderId)) return false;
    // Its record goes before this copy's takes the files, so no two records hold them.
    if (!AdoptWorkFiles(files)) return false;
    ForgetCopyRecord(found->copy.name.c_str());
    MoveWorkFolder(folder, folderId, d.head.snapshot);
    // Checked again as it is taken. Should it have changed even now, the canvas
    // starts blank, and the first blank writes over it.
    const bool taken = TakeSnapshotFile();
    app.canvasDirty = taken;

    std::vector<HistoryStep> steps;
    for (const RecordedStep& r : d.steps) {
        HistoryStep step = {};
        step.file = r.file;
        step.offset = r.offset;
        step.length = r.length;
        step.whole = r.whole != 0;
        step.clear = r.clear != 0;
        step.clearWidth = r.clearWidth;
        step.clearHeight = r.clearHeight;
        step.clearColour = r.clearColour;
        steps.push_back(step);
    }
    if (taken && history) TakeHistory(d.files, steps, static_cast<size_t>(d.head.done), d.head.nextSerial);
    HistorySettled(true);
    // Killed while an undo or a redo went into the file: it is put in whole again,
    // so the picture is the one that step leads to, not a mix of both.
    if (taken && history && stepping) FinishStep(d.head.pending == kUndoing);
    // Whatever else it left (a fresh file half written, a history not whole) goes now.
    for (const WorkFile& f : files) {
        bool kept = f.folder || _wcsicmp(f.path, app.folder.snapshotPath) == 0;
        for (const HistoryFile& hf : app.history.files) kept = kept || _wcsicmp(f.path, hf.path) == 0;
        if (!kept) RemoveWorkFile(f.path);
    }
    SaveWorkFileRecord();
    SaveDrawingRecord();
    return taken;
}

// Forgets the drawing; its files, as recorded now, go while no other copy runs.
void DiscardDeadDrawing(const DeadDrawing& found) {
    CopyRecord now;
    if (!RecordNow(found.copy.name, &now)) return;
    ForgetDrawingRecord(now.name.c_str());
    if (found.alone) RemoveDeadCopy(now);
}

void WriteDrawing(DWORD open) {
    if (!app.folder.copyMutex) return;  // on no record: see SaveWorkFileRecord
    const HistoryState& h = app.history;
    DrawingHead head = {};
    head.magic = kDrawingMagic;
    head.fileBytes = sizeof(HistoryFile);
    head.stepBytes = sizeof(RecordedStep);
    head.pending = open;
    head.blank = static_cast<DWORD>(!app.canvasDirty);
    head.known = app.snapshot.file.known && app.snapshot.heldPicture.empty();
    wcscpy_s(head.snapshot, MAX_PATH, app.folder.snapshotPath);
    head.size = app.snapshot.file.size;
    head.lastWrite = app.snapshot.file.lastWrite;
    head.historyStamp = h.recording || h.held ? 0 : h.stamp;
    // Only steps in the files can come back: those on either side of one held
    // in memory, and the oldest past the limit, are left out.
    size_t first = h.done, end = h.done;
    while (first > 0 && h.steps[first - 1].unwritten.empty() && h.done - (first - 1) <= kRecordedSteps) --first;
    while (end < h.steps.size() && h.steps[end].unwritten.empty() && end - first < kRecordedSteps) ++end;
    head.done = h.done - first;
    head.nextSerial = h.nextSerial;
    head.fileCount = static_cast<DWORD>(std::min<size_t>(h.files.size(), kMaxWorkFiles));
    head.stepCount = static_cast<DWORD>(end - first);
    // A blank canvas is worth giving back only for the steps that lead from it
    // (the drawing a Clear took, say).
    if (!app.canvasDirty && !head.stepCount) {
        ForgetDrawingRecord(app.folder.copyName);
        return;
    }
    std::vector<BYTE> bytes(sizeof head + head.fileCount * sizeof(HistoryFile) + head.stepCount * sizeof(RecordedStep));
    memcpy(bytes.data(), &head, sizeof head);
    BYTE* at = bytes.data() + sizeof head;
    if (head.fileCount) memcpy(at, h.files.data(), head.fileCount * sizeof(HistoryFile));
    at += head.fileCount * sizeof(HistoryFile);
    for (size_t i = first; i < end; ++i, at += sizeof(RecordedStep)) {
        const HistoryStep& step = h.steps[i];
        RecordedStep r = {step.file, step.whole, step.clear, step.clearWidth, step.clearHeight,
                          step.clearColour, step.offset, step.length};
        memcpy(at, &r, sizeof r);
    }
    WriteDrawingRecord(app.folder.copyName, bytes);
}

}  // namespace

int (*askRestore)() = AskRestore;

void SaveDrawingRecord() {
    WriteDrawing(app.strokeActive ? kStrokeOpen : kSettled);
}

void SaveStepRecord(bool undo) {
    const HistoryState& h = app.history;
    if (app.strokeActive || h.recording || h.held || (undo ? h.done == 0 : h.done >= h.steps.size())) return;
    // Only a step the record holds can be put in again: one kept in memory is not.
    if (!h.steps[undo ? h.done - 1 : h.done].unwritten.empty()) return;
    WriteDrawing(undo ? kUndoing : kRedoing);
}

void RecoverDeadDrawing() {
    DeadDrawing found;
    bool restored = false;
    // A copy that keeps no record takes over no files.
    if (app.folder.copyMutex && FindDeadDrawing(&found)) {
        int answer = askRestore();
        if (answer == IDYES) {
            restored = RestoreDeadDrawing(&found);
            if (!restored) ShowErrorBox(L"The last drawing could not be restored.");
        } else if (answer == IDNO) {
            DiscardDeadDrawing(found);
        }
        CloseHandle(found.claim);
    }
    if (restored || !app.folder.snapshotPath[0]) return;
    // A name another copy's record still holds (a drawing left for a later
    // start), or a file already there that no record of ours names (another
    // user's copy's, say), is not this copy's to write over.
    std::vector<CopyRecord> records = ReadOtherRecords();
    for (int n = 0; n < 100 && (NamedByOther(records, app.folder.snapshotPath) ||
                                GetFileAttributesW(app.folder.snapshotPath) != INVALID_FILE_ATTRIBUTES);
         ++n)
        NameSnapshotOwn(n);
}
