#include "storage/history/history_writes.h"

#include <vector>

#include "core/app_state.h"
#include "storage/history/history.h"
#include "storage/history/history_records.h"
#include "storage/history/stroke_log.h"
#include "storage/picture/snapshot.h"
#include "storage/picture/snapshot_patch.h"

// The snapshot reports a write as it goes, and the history records it from
// these callbacks: a patch piece by piece (RecordPiece), then Patched once it
// ends; a whole write once captured (BeforeWhole), then AfterWhole once in.
namespace {

// Where the pieces of the patch under way stand with the history.
enum class Pieces {
    kNoneYet,     // no piece reported so far
    kRecorded,    // every piece reported is a change record of the open step
    kUnrecorded,  // a piece went in that no step holds: none open, or its record failed
};

struct PatchRecording {
    Pieces pieces;
    size_t start;  // where its records begin in app.history.buffer, once kRecorded
};

// The whole write under way: a Clear's, and whether its before is in the buffer.
struct WholeRecording {
    bool blank, clear, recorded;
};

// Each piece before it goes into the file: the first decides whether the open
// step takes them.
void RecordPiece(void* context, LONG width, LONG height, RECT box, const BYTE* before, size_t beforeStride,
                 const BYTE* after, size_t afterStride) {
    PatchRecording& p = *static_cast<PatchRecording*>(context);
    HistoryState& h = app.history;
    if (p.pieces == Pieces::kUnrecorded) return;
    if (p.pieces == Pieces::kNoneYet) {
        if (!StrokeStepOpen()) {
            p.pieces = Pieces::kUnrecorded;
            return;
        }
        p.start = h.buffer.size();
        p.pieces = Pieces::kRecorded;
    }
    if (h.open.whole) return;  // the picture before the stroke stands for its changes
    const size_t at = h.buffer.size();
    if (!PutChangeRecord(&h.buffer, width, height, box.left, height - box.bottom, box.right - box.left,
                         box.bottom - box.top, before, beforeStride, after, afterStride)) {
        p.pieces = Pieces::kUnrecorded;
        AbandonStrokeLog();
        return;
    }
    // Into the log before the pixels go into the file.
    LogStrokeRecords(h.buffer.data() + at, h.buffer.size() - at);
}

void Patched(const PatchRecording& p, bool ok) {
    HistoryState& h = app.history;
    // Moved: the file is still known and has a stamp the history did not leave,
    // so this patch stamped it, with whatever pieces it reported in it. One that
    // fails part way stamps what went in, or else forgets the file; one that
    // fails before writing leaves the stamp as it was.
    const bool moved = app.snapshot.file.known && app.snapshot.file.lastWrite != h.stamp;
    if (!ok && !moved) {
        // Nothing of it is in the file, or the file is forgotten: the whole
        // write that follows settles it.
        if (p.pieces == Pieces::kRecorded && !h.open.whole) h.buffer.resize(p.start);
        return;
    }
    // No piece of a long segment may have met the canvas, though its box did.
    if (p.pieces == Pieces::kUnrecorded || (p.pieces == Pieces::kNoneYet && !StrokeStepOpen())) {
        LoseHistory();  // a change no step holds
        return;
    }
    HistorySettled(true);
    // Settled, the file is known: its size is the whole picture's.
    if (!h.open.whole && h.buffer.size() > app.snapshot.file.size && !MakeStrokeWhole()) LoseHistory();
}

// The picture is captured and about to go in: a Clear opens its step with the
// picture before it, a stroke's step is made whole.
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

// A blank's size and colour stand for a Clear's after.
void KeepBlank(HistoryStep* clear, const WholeWrite& done) {
    clear->clearWidth = done.width;
    clear->clearHeight = done.height;
    clear->clearColour = done.colour;
    const bool wasHeld = app.history.held;
    HistorySettled(done.stored);
    // Held now, the file is still the picture of the steps done.
    if (!done.stored && !wasHeld) app.history.fileDone = app.history.done;
}

// The Clear's blank is in, or held: the step joins the others.
void PushClearStep(const WholeWrite& done) {
    HistoryState& h = app.history;
    KeepBlank(&h.open, done);
    PushStep();
    h.strokeLost = false;  // later segments of a stroke start a step of their own
}

// An activation blanked the cleared canvas again: redoing the Clear gives this
// blank. False, and nothing changed, when the newest step is no Clear just done.
bool ReblankClearStep(const WholeWrite& done) {
    HistoryState& h = app.history;
    if (h.recording || h.steps.empty() || h.done != h.steps.size() || !h.steps.back().clear) return false;
    KeepBlank(&h.steps.back(), done);
    return true;
}

// The write is in, or held. A stroke's step, made whole before it, takes its
// after at the stroke's end; any other write but those changed what no step holds.
void AfterWhole(const WholeRecording& w, const WholeWrite& done) {
    if (w.recorded && app.history.open.clear) PushClearStep(done);
    else if (w.recorded) HistorySettled(done.stored);
    else if (!w.blank || !ReblankClearStep(done)) LoseHistory();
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
    PatchRecording p = {Pieces::kNoneYet, 0};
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
