#include "storage/history/history_writes.h"

#include <vector>

#include "core/app_state.h"
#include "storage/history/history.h"
#include "storage/history/history_records.h"
#include "storage/history/stroke_log.h"
#include "storage/picture/snapshot.h"
#include "storage/picture/snapshot_patch.h"

namespace {

enum : int { kPatchNone = 0, kPatchRecorded = 1, kPatchNotRecorded = 2 };

// The patch under way: whether its pieces are recorded, and where they begin in
// app.history.buffer.
struct PatchRecording {
    int state;
    size_t start;
};

// The whole write under way: a Clear's, and whether its before is in the buffer.
struct WholeRecording {
    bool blank, clear, recorded;
};

void RecordPiece(void* context, LONG width, LONG height, RECT box, const BYTE* before, size_t beforeStride,
                 const BYTE* after, size_t afterStride) {
    PatchRecording& p = *static_cast<PatchRecording*>(context);
    HistoryState& h = app.history;
    if (p.state == kPatchNotRecorded) return;
    if (p.state == kPatchNone) {
        if (!StrokeStepOpen()) {
            p.state = kPatchNotRecorded;
            return;
        }
        p.start = h.buffer.size();
        p.state = kPatchRecorded;
    }
    if (h.open.whole) return;  // the picture before the stroke stands for its changes
    const size_t at = h.buffer.size();
    if (!PutChangeRecord(&h.buffer, width, height, box.left, height - box.bottom, box.right - box.left,
                         box.bottom - box.top, before, beforeStride, after, afterStride)) {
        p.state = kPatchNotRecorded;
        AbandonStrokeLog();
        return;
    }
    // Into the log before the pixels go into the file.
    LogStrokeRecords(h.buffer.data() + at, h.buffer.size() - at);
}

void Patched(const PatchRecording& p, bool ok) {
    HistoryState& h = app.history;
    // A patch that failed part way may have left what it recorded, stamped.
    const bool moved = app.snapshot.file.known && app.snapshot.file.lastWrite != h.stamp;
    if (!ok && !moved) {
        // Nothing of it is in the file: the whole write that follows settles it.
        if (p.state == kPatchRecorded && !h.open.whole) h.buffer.resize(p.start);
        return;
    }
    // No piece of a long segment may have met the canvas, though its box did.
    if (p.state == kPatchNotRecorded || (p.state == kPatchNone && !StrokeStepOpen())) {
        LoseHistory();  // a change no step holds
        return;
    }
    HistorySettled(true);
    // Settled, the file is known: its size is the whole picture's.
    if (!h.open.whole && h.buffer.size() > app.snapshot.file.size && !MakeStrokeWhole()) LoseHistory();
}

void BeforeWhole(void* context) {
    WholeRecording& w = *static_cast<WholeRecording*>(context);
    HistoryState& h = app.history;
    if (w.clear) {
        OpenStep(true);
        CodedPicture before;
        if (!CurrentCoded(&before)) {
            LoseHistory();
            return;
        }
        PutWholeRecord(&h.buffer, before);
        LogStrokeRecords(h.buffer.data(), h.buffer.size());  // before the blank goes in
    } else if (w.blank || !StrokeStepOpen()) {
        return;  // settled once the write is done
    } else if (!h.open.whole && !MakeStrokeWhole()) {
        LoseHistory();
        return;
    }
    w.recorded = true;
}

void AfterWhole(const WholeRecording& w, const WholeWrite& done) {
    HistoryState& h = app.history;
    if (w.recorded && h.open.clear) {
        h.open.clearWidth = done.width;
        h.open.clearHeight = done.height;
        h.open.clearColour = done.colour;
        HistorySettled(done.stored);
        PushStep();
        h.strokeLost = false;  // later segments of a stroke start a step of their own
        return;
    }
    if (w.recorded) {
        HistorySettled(done.stored);
        return;
    }
    if (w.blank && !h.recording && !h.steps.empty() && h.done == h.steps.size() && h.steps.back().clear) {
        // An activation blanked the cleared canvas again: redoing the Clear gives this.
        HistoryStep& cleared = h.steps.back();
        cleared.clearWidth = done.width;
        cleared.clearHeight = done.height;
        cleared.clearColour = done.colour;
        HistorySettled(done.stored);
        return;
    }
    LoseHistory();
}

void WriteWhole(RECT area, bool blank, bool clear) {
    WholeRecording w = {blank, clear, false};
    const SnapshotReport report = {&w, nullptr, BeforeWhole};
    const WholeWrite done = WriteWholeSnapshot(area, blank, report);
    if (done.captured) AfterWhole(w, done);
}

}  // namespace

void SaveCanvasSnapshot(RECT area) { WriteWhole(area, false, false); }

void SaveBlankSnapshot(RECT area) { WriteWhole(area, true, false); }

void SaveClearedSnapshot(RECT area) { WriteWhole(area, true, true); }

void SaveCanvasSegment(POINT from, POINT to) {
    PatchRecording p = {kPatchNone, 0};
    const SnapshotReport report = {&p, RecordPiece, nullptr};
    const PatchOutcome outcome = PatchSnapshot(from, to, report);
    if (outcome == kPatchFailed || outcome == kPatchDone) Patched(p, outcome == kPatchDone);
    if (outcome == kPatchFailed || outcome == kPatchNotTried) SaveCanvasSnapshot(app.clientRect);
}

void StoreHeldPicture() {
    if (app.snapshot.heldPicture.empty()) return;
    const bool ours = app.history.held;
    std::vector<BYTE> picture = app.snapshot.heldPicture;
    if (ReplaceSnapshotBytes(picture) && ours) HistorySettled(true);
}
