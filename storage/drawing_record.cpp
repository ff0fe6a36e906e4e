#include "storage/drawing_record.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <type_traits>

#include "storage/history/history_records.h"
#include "storage/files/record.h"

namespace {

const DWORD kDrawingMagic = 0x4452424E;  // "NBRD"
// The newest steps kept on record: enough for any undo a user walks back, and
// a record small enough to write at every stroke.
const size_t kRecordedSteps = 1024;

static_assert(std::is_trivially_copyable<HistoryFile>::value, "history files are recorded as bytes");

// The steps a record names, [first, end): only steps in the files can come
// back, so the run round `done` stops at one held in memory on either side;
// the steps to undo go first, then those to redo, up to kRecordedSteps in all,
// the oldest left out.
struct StepWindow {
    size_t first, end;
};

StepWindow RecordedSteps(const HistoryState& h, size_t done) {
    auto inFile = [&](size_t i) { return h.steps[i].unwritten.empty(); };
    StepWindow w = {done, done};
    while (w.first > 0 && inFile(w.first - 1) && done - w.first < kRecordedSteps) --w.first;
    while (w.end < h.steps.size() && inFile(w.end) && w.end - w.first < kRecordedSteps) ++w.end;
    return w;
}

// While the history's picture is held in memory, the file may still be, as this
// copy left it, the picture some of the steps lead to: the record names that
// picture and those steps, which lead on to the one held.
bool FileInHistory(const HistoryState& h) {
    return h.held && !h.recording && h.fileDone <= h.steps.size() && app.snapshot.fileWhole &&
           app.snapshot.file.lastWrite == h.stamp;
}

}  // namespace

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

bool Stepping(const DrawingHead& head) {
    return head.pending == kUndoing || head.pending == kRedoing;
}

// kNoHistoryStamp is no stamp a written file has, so it never matches one.
bool HistoryLeadsFromSnapshot(const DrawingHead& head) { return head.historyStamp == head.lastWrite; }

void SaveDrawingRecord(Pending pending) {
    if (!app.folder.copyMutex) return;  // on no record: see SaveWorkFileRecord
    const HistoryState& h = app.history;
    DrawingHead head = {};
    head.magic = kDrawingMagic;
    head.fileBytes = sizeof(HistoryFile);
    head.stepBytes = sizeof(RecordedStep);
    head.pending = pending;
    head.blank = static_cast<DWORD>(!app.canvasDirty);
    const bool fileInHistory = FileInHistory(h);
    head.known = (app.snapshot.file.known && app.snapshot.heldPicture.empty()) || fileInHistory;
    wcscpy_s(head.snapshot, MAX_PATH, app.folder.snapshotPath);
    head.size = app.snapshot.file.size;
    head.lastWrite = app.snapshot.file.lastWrite;
    head.historyStamp = (h.recording || h.held) && !fileInHistory ? kNoHistoryStamp : h.stamp;
    const size_t done = fileInHistory ? h.fileDone : h.done;
    const StepWindow steps = RecordedSteps(h, done);
    head.done = done - steps.first;
    head.nextSerial = h.nextSerial;
    head.fileCount = static_cast<DWORD>(std::min<size_t>(h.files.size(), kMaxWorkFiles));
    head.stepCount = static_cast<DWORD>(steps.end - steps.first);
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
    for (size_t i = steps.first; i < steps.end; ++i, at += sizeof(RecordedStep)) {
        const HistoryStep& step = h.steps[i];
        RecordedStep r = {step.file, step.whole, step.clear, step.clearWidth, step.clearHeight,
                          step.clearColour, step.offset, step.length};
        memcpy(at, &r, sizeof r);
    }
    WriteDrawingRecord(app.folder.copyName, bytes, pending == kSettled);
}

void SaveStepRecord(Pending step) {
    const bool undo = step == kUndoing;
    const HistoryState& h = app.history;
    if (app.strokeActive || h.recording || h.held || (undo ? h.done == 0 : h.done >= h.steps.size())) return;
    // Only a step the record holds can be put in again: one kept in memory is not.
    if (!h.steps[undo ? h.done - 1 : h.done].unwritten.empty()) return;
    SaveDrawingRecord(step);
}
