#include "storage/recovery.h"

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/error_box.h"
#include "storage/dead_copy.h"
#include "storage/drawing_record.h"
#include "storage/history/history.h"
#include "storage/history/stroke_log.h"
#include "storage/history/undo.h"
#include "storage/picture/snapshot.h"
#include "storage/files/copy_mutex.h"
#include "storage/files/record.h"
#include "storage/files/workfiles.h"
#include "storage/files/workfolder.h"

namespace {

// The steps put in again at a restore: more than the seconds' worth a system
// keeps unwritten, and few enough that a restore stays quick.
const size_t kReplayedSteps = 64;

int AskRestore() {
    return MessageBoxW(nullptr, L"Nubrel closed unexpectedly. Restore the last drawing?", app.title,
                       MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON1 | MB_SETFOREGROUND);
}

// A copy killed with the button down, or during a Clear: the step's log,
// when it leads back from the snapshot to the picture the record was written on.
struct HalfStroke {
    std::vector<BYTE> records;
    bool whole;
};

bool FindHalfStroke(const CopyRecord& copy, const Drawing& d, HalfStroke* half) {
    if (d.head.pending != kStepOpen || !HistoryLeadsFromSnapshot(d.head)) return false;
    const WorkFile* log = StrokeLogOf(copy);
    return log && ReadStrokeLog(*log, d.head.lastWrite, historyLimits.totalBytes, &half->records, &half->whole);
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
    for (const CopyRecord& read : records) {
        if (read.running || NamedByRunning(records, read)) continue;
        HANDLE claim = ClaimDeadCopy(read.name.c_str());
        if (!claim) continue;
        // Acted on only as it is once claimed: another start may have taken it
        // over, or changed it, since it was read.
        CopyRecord r;
        if (!ReadCopyRecord(read.name, &r) || r.running) {
            CloseHandle(claim);
            continue;
        }
        // Its files are a later copy's now, or gone: only the record goes.
        if (Superseded(records, read)) {
            ForgetCopyRecord(r.name.c_str());
            CloseHandle(claim);
            continue;
        }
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
    return ReadCopyRecord(name, now) && !now->running;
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
    HalfStroke half;
    const bool midStroke = FindHalfStroke(found->copy, d, &half);
    bool history = midStroke ? KeepUndoSide(found->copy, &d)
                             : (found->exact || stepping) && HistoryWhole(found->copy, d);
    // The snapshot's folder becomes the working folder, against which every
    // create and rename is checked.
    wchar_t folder[MAX_PATH];
    wcscpy_s(folder, MAX_PATH, d.head.snapshot);
    wchar_t* name = wcsrchr(folder, L'\\');
    FileId folderId;
    if (!name) return false;
    *name = L'\0';
    if (!RealFolder(folder, &folderId)) return false;
    // This copy's record takes the files and the drawing's record as they
    // stand before the dead copy's goes, so a kill at any moment after leaves
    // them on a record that gives them back.
    if (!HandOverWorkFiles(found->copy.name, files, found->copy.drawing)) return false;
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
    // A working copy behind its record (the system lost its newest writes, and
    // kept the history's) is brought up to it by its newest steps.
    if (taken && history && !midStroke && !ReplayNewestSteps(kReplayedSteps)) history = false;
    // Killed while an undo or a redo went into the file: it is put in whole again,
    // so the picture is the one that step leads to, not a mix of both.
    if (taken && history && stepping) FinishStep(d.head.pending == kUndoing);
    // Killed with the button down: the history leads back from the picture the
    // stroke began on, and the half stroke becomes the step that leads there,
    // a step of its own even when the history before it could not come.
    if (taken && midStroke && !TakeHalfStroke(half.records, half.whole)) DropHistory();
    // Whatever else it left (a fresh file half written, a history not whole) goes now.
    for (const WorkFile& f : files) {
        bool kept = f.folder || _wcsicmp(f.path, app.folder.snapshotPath) == 0;
        for (const HistoryFile& hf : app.history.files) kept = kept || _wcsicmp(f.path, hf.path) == 0;
        if (!kept) RemoveWorkFile(f.path);
    }
    SaveWorkFileRecord();
    SaveDrawingRecord(kSettled);
    return taken;
}

// Forgets the drawing; its files, as recorded now, go while no other copy runs.
void DiscardDeadDrawing(const DeadDrawing& found) {
    CopyRecord now;
    if (!RecordNow(found.copy.name, &now)) return;
    ForgetDrawingRecord(now.name.c_str());
    if (found.alone) RemoveDeadCopy(now);
}

}  // namespace

int (*askRestore)() = AskRestore;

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
