#include "storage/recovery.h"

#include <cwchar>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/error_box.h"
#include "storage/dead_copy.h"
#include "storage/drawing_record.h"
#include "storage/history/history.h"
#include "storage/history/undo.h"
#include "storage/proven_files.h"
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

struct DeadDrawing {
    CopyRecord copy;
    ULONGLONG lastWrite;  // the snapshot's, to find the newest
    bool alone;           // no other copy runs, so what is not taken may be removed now
    HANDLE claim;         // ClaimDeadCopy's, held from the question to the files taken or gone
};

// The newest drawing a copy no longer running left whole, claimed. Those found
// blank, damaged or changed since are dropped on the way, and the files of
// copies that left no drawing are removed while no other copy runs. A copy
// another start has claimed is left to that start.
bool FindDeadDrawing(DeadDrawing* found) {
    RemoveStrayRecords();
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
        FollowLateRename(&r);
        // Its files are a later copy's now, or gone: only the record goes.
        if (Superseded(records, read)) {
            ForgetCopyRecord(r.name.c_str());
            CloseHandle(claim);
            continue;
        }
        // A list damaged since it was written: what the drawing's record proves
        // its own goes on it, so that it is offered, or goes, as any other.
        if (ProveDeadCopysFiles(records, &r)) WriteFilesRecord(r.name.c_str(), r.files.data(), r.files.size());
        const WhatComesBack back = WhatComesBackOf(r);
        if (back.picture) {
            if (!found->claim || back.lastWrite > found->lastWrite) {
                if (found->claim) CloseHandle(found->claim);
                *found = DeadDrawing{r, back.lastWrite, alone, claim};
            } else {
                CloseHandle(claim);
            }
            continue;
        }
        if (back.found != Found::kNotNow) {
            ForgetDrawingRecord(r.name.c_str());
            if (alone) RemoveDeadCopy(r);
        }
        CloseHandle(claim);
    }
    return found->claim != nullptr;
}

// The dead copy's record as it is now: the question may have been open long.
bool RecordNow(const std::wstring& name, CopyRecord* now) {
    if (!ReadCopyRecord(name, now) || now->running) return false;
    FollowLateRename(now);
    return true;
}

// The steps on record, as the history keeps them.
std::vector<HistoryStep> StepsOf(const Drawing& d) {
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
    return steps;
}

// Takes the drawing over as this copy's own, picture, history and files, when
// it is still offerable as it is now.
bool RestoreDeadDrawing(DeadDrawing* found) {
    if (!RecordNow(found->copy.name, &found->copy)) return false;
    const WhatComesBack back = WhatComesBackOf(found->copy);
    if (!back.picture) return false;
    const DrawingHead& head = back.drawing.head;
    std::vector<WorkFile> files;
    for (const WorkFile& f : found->copy.files)
        if (f.path[0] && !f.path[MAX_PATH - 1]) files.push_back(f);
    // The snapshot's folder becomes the working folder, against which every
    // create and rename is checked.
    wchar_t folder[MAX_PATH];
    wcscpy_s(folder, MAX_PATH, head.snapshot);
    wchar_t* name = wcsrchr(folder, L'\\');
    FileId folderId;
    if (!name) return false;
    *name = L'\0';
    if (!RealFolder(folder, &folderId)) return false;
    // The hand-over: this copy's record takes the files and the drawing's
    // record as they stand, and only then is the dead copy's forgotten, so a
    // kill at any moment leaves them on a record that gives them back.
    if (!HandOverWorkFiles(found->copy.name, files, found->copy.drawing)) return false;
    MoveWorkFolder(folder, folderId, head.snapshot);
    // Checked again as it is taken. Should it have changed even now, the canvas
    // starts blank, and the first blank writes over it.
    const bool taken = TakeSnapshotFile();
    app.canvasDirty = taken;
    // The history leads only from the very file judged above: one written
    // since (another program, the same size) comes without it.
    const bool judged =
        taken && app.snapshot.file.size == back.size && app.snapshot.file.lastWrite == back.lastWrite;

    bool steps = judged && back.steps;
    if (steps) TakeHistory(back.drawing.files, StepsOf(back.drawing), static_cast<size_t>(head.done), head.nextSerial);
    HistorySettled(true);
    // A working copy behind its record (the system lost its newest writes, and
    // kept the history's) is brought up to it by its newest steps.
    if (steps && back.cutShort != CutShort::kStroke && !ReplayNewestSteps(kReplayedSteps)) steps = false;
    // Killed while an undo or a redo went into the file: it is put in whole again,
    // so the picture is the one that step leads to, not a mix of both.
    if (steps && (back.cutShort == CutShort::kUndo || back.cutShort == CutShort::kRedo))
        FinishStep(back.cutShort == CutShort::kUndo);
    // Killed with the button down: the history leads back from the picture the
    // stroke began on, and the half stroke becomes the step that leads there,
    // a step of its own even when the history before it could not come.
    if (judged && back.cutShort == CutShort::kStroke && !TakeHalfStroke(back.halfStroke, back.halfWhole))
        DropHistory();
    // Whatever else it left (a fresh file half written, a history not whole) goes now.
    for (const WorkFile& f : files) {
        bool kept = f.folder || _wcsicmp(f.path, app.folder.snapshotPath) == 0;
        for (const HistoryFile& hf : app.history.files) kept = kept || _wcsicmp(f.path, hf.path) == 0;
        if (!kept) RemoveWorkFile(f.path);
    }
    // This copy's own record now, in place of the dead copy's it took over.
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
