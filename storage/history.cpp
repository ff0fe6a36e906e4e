/*
 * Turns writes of the snapshot file into undo steps, gathering their records in a memory buffer
 * that is appended to the history files. A stroke's step opens at its first reported write, not at
 * the button-down, and joins the list when the stroke closes; a clear is listed as soon as its one
 * write is done. The snapshot's last-write time, kept as the stamp, ties the steps to the picture
 * they lead back from. When a write fails or the stamp no longer matches, the steps are dropped,
 * since undo would put pixels onto the wrong picture.
 */
#include "storage/history.h"
#include "storage/history_records.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "app/app_state.h"
#include "storage/history_files.h"
#include "storage/snapshot.h"
#include "storage/workfiles.h"

namespace {

// Writes the open step's buffered records to the end of its file; a step's
// first bytes start a new file when the current one is full.
bool FlushStep() {
    HistoryState& h = app.history;
    if (h.buffer.empty()) return true;
    HistoryFile* f = nullptr;
    // Zero length means none of this step is on disk yet, so its place is chosen now. Later
    // flushes must go to the same file, because a step is found by one offset and one length; a
    // long step can therefore take a file past its limit.
    if (h.open.length == 0) {
        f = h.files.empty() ? nullptr : &h.files.back();
        if (!f || f->size >= historyLimits.fileBytes) f = NewHistoryFile();
        if (!f) return false;
        h.open.file = f->serial;
        h.open.offset = f->size;
    } else {
        f = FindHistoryFile(h.open.file);
    }
    if (!f || !AppendToHistoryFile(f, h.buffer.data(), h.buffer.size())) return false;
    h.open.length += h.buffer.size();
    ClearRecordBuffer();
    return true;
}

// Keeps a long stroke from growing in memory: part of the open step goes to disk while it is still
// recording.
void FlushIfFull() {
    if (app.history.buffer.size() >= historyLimits.flushBytes && !FlushStep()) LoseHistory();
}

// Keeps the files within their limit: whole files of the oldest steps go.
void TrimHistory() {
    HistoryState& h = app.history;
    ULONGLONG total = 0;
    for (const HistoryFile& f : h.files) total += f.size;
    while (total > historyLimits.totalBytes) {
        // The last file holds the newest step too, so there is nothing older to give up.
        if (h.files.size() < 2) {
            DropHistory();
            return;
        }
        unsigned oldest = h.files.front().serial;
        size_t gone = 0;
        while (gone < h.steps.size() && h.steps[gone].file == oldest) ++gone;
        h.steps.erase(h.steps.begin(), h.steps.begin() + gone);
        // `done` counts from the front, so it moves down with the list: with 5 steps, 3 of them
        // done, losing the oldest 2 leaves 3 steps and 1 done.
        h.done -= std::min(h.done, gone);
        total -= h.files.front().size;
        RemoveOldestHistoryFile();
    }
}

// The step must be flushed first: the flush sets its file and offset, and trimming goes by file
// sizes.
void PushStep() {
    HistoryState& h = app.history;
    h.steps.push_back(h.open);
    h.done = h.steps.size();
    TrimHistory();
}

// A new step after undos: the steps that could have been redone go, their
// bytes cut off the file they began in, and newer files deleted.
bool DropRedoSteps() {
    HistoryState& h = app.history;
    if (h.done >= h.steps.size()) return true;
    // A copy, because the resize below destroys the element.
    const HistoryStep first = h.steps[h.done];
    h.steps.resize(h.done);
    size_t index = 0;
    while (index < h.files.size() && h.files[index].serial != first.file) ++index;
    RemoveHistoryFiles(index + 1);
    return index < h.files.size() && CutHistoryFile(&h.files[index], first.offset);
}

// Starts a step: its records lead back to the file as it is now.
bool OpenStep(bool clear) {
    HistoryState& h = app.history;
    if (!h.steps.empty() && app.snapshotFile.lastWrite != h.stamp) DropHistory();
    if (!DropRedoSteps()) {
        LoseHistory();
        return false;
    }
    h.open = HistoryStep{};
    h.open.clear = clear;
    h.buffer.clear();
    // A clear never counts as recording, so CloseStrokeStep passes it by and AfterWholeSnapshot
    // pushes it.
    h.recording = !clear;
    h.stamp = app.snapshotFile.lastWrite;
    return true;
}

bool StrokeStepOpen() {
    HistoryState& h = app.history;
    if (!app.strokeActive || h.strokeLost) return false;
    return h.recording || OpenStep(false);
}

void CloseStrokeStep() {
    HistoryState& h = app.history;
    if (!h.recording) return;
    h.recording = false;
    if (!FlushStep()) {
        LoseHistory();
        return;
    }
    // Length counts flushed bytes only, so this test has to follow the flush.
    if (h.open.length) PushStep();
}

void PutBytes(const void* data, size_t size) {
    const BYTE* bytes = static_cast<const BYTE*>(data);
    app.history.buffer.insert(app.history.buffer.end(), bytes, bytes + size);
}

// The snapshot file as the history left it, appended to the open step's records.
bool AppendWholeBefore(DWORD afterSize) {
    HistoryState& h = app.history;
    if (app.snapshotFile.lastWrite != h.stamp) return false;
    HANDLE file = OpenSnapshotAsLeft(GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) return false;
    ULONGLONG size = app.snapshotFile.size;
    bool ok = size <= MAXDWORD;
    if (ok) {
        RecordHead head = {kWholeRecord, static_cast<DWORD>(size), afterSize, 0, 0, {0, 0, 0, 0}};
        size_t start = h.buffer.size();
        PutBytes(&head, sizeof head);
        size_t at = h.buffer.size();
        h.buffer.resize(at + static_cast<size_t>(size));
        ok = ReadAt(file, 0, h.buffer.data() + at, size);
        // Takes the head back out, so no record stands without its bytes.
        if (!ok) h.buffer.resize(start);
    }
    CloseHandle(file);
    return ok;
}

}  // namespace

void LoseHistory() {
    DropHistory();
    // Stays set until the next stroke begins or a clear is recorded; until then StrokeStepOpen
    // refuses this stroke's writes.
    if (app.strokeActive) app.history.strokeLost = true;
}

void ClearRecordBuffer() {
    std::vector<BYTE>& buffer = app.history.buffer;
    buffer.clear();
    if (buffer.capacity() > 2 * historyLimits.flushBytes) std::vector<BYTE>().swap(buffer);
}

HistoryLimits historyLimits = {1ull << 20, 32ull << 20, 256ull << 20};

void BeginStrokeStep() {
    CloseStrokeStep();
    // Reset after the close, which may itself lose the history and set the flag again.
    app.history.strokeLost = false;
}

void EndStrokeStep() { CloseStrokeStep(); }

void BeginClearStep() {
    CloseStrokeStep();
    app.history.clearing = true;
}

void EndClearStep() { app.history.clearing = false; }

void RecordPatch(LONG width, LONG height, RECT box, const BYTE* span, DWORD fileRow,
                 const void* after, DWORD afterRow) {
    HistoryState& h = app.history;
    h.patchRecorded = false;
    if (!StrokeStepOpen()) return;
    // Rows are packed without padding: a box 10 pixels wide and 4 high has 30 bytes a row, 120
    // before and 120 after, so 240 follow the head.
    const DWORD cols = 3 * static_cast<DWORD>(box.right - box.left);
    const DWORD rows = static_cast<DWORD>(box.bottom - box.top);
    RecordHead head = {kPatchRecord, cols * rows, cols * rows, width, height, box};
    PutBytes(&head, sizeof head);
    size_t at = h.buffer.size();
    h.buffer.resize(at + 2 * static_cast<size_t>(cols) * rows);
    BYTE* out = h.buffer.data() + at;
    // `span` starts at column zero of the box's first row, hence the step to box.left; `after`
    // starts at the box's own first pixel. `out` runs on from this loop into the next.
    for (DWORD i = 0; i < rows; ++i, out += cols) memcpy(out, span + i * fileRow + 3 * box.left, cols);
    const BYTE* capture = static_cast<const BYTE*>(after);
    for (DWORD i = 0; i < rows; ++i, out += cols) memcpy(out, capture + i * afterRow, cols);
    h.patchRecorded = true;
}

void SnapshotPatched(bool ok) {
    HistoryState& h = app.history;
    bool recorded = h.patchRecorded;
    h.patchRecorded = false;
    if (!ok || !recorded) {
        // A failed patch leaves the file unknown; one outside a stroke is a change no step holds.
        LoseHistory();
        return;
    }
    // Our own write changed the file's time; with the old stamp the next step would take it for a
    // foreign change and drop everything.
    h.stamp = app.snapshotFile.lastWrite;
    FlushIfFull();
}

void BeforeWholeSnapshot(bool blank, const BITMAPINFOHEADER& info) {
    HistoryState& h = app.history;
    h.wholeRecorded = false;
    bool clear = blank && h.clearing;
    h.clearing = false;
    if (clear) {
        if (!OpenStep(true)) return;
    } else if (blank || !StrokeStepOpen()) {
        return;  // settled once the write is done
    }
    // Must match what AfterWholeSnapshot appends: for 15000 bytes of pixels, 14 + 40 + 15000 =
    // 15054. A clear stores no after picture, as its size and colour are enough to redo it.
    if (!AppendWholeBefore(clear ? 0 : sizeof(BITMAPFILEHEADER) + sizeof info + info.biSizeImage)) {
        LoseHistory();
        return;
    }
    h.wholeRecorded = true;
}

void AfterWholeSnapshot(bool blank, bool stored, const BITMAPFILEHEADER& file,
                        const BITMAPINFOHEADER& info, const void* bits) {
    HistoryState& h = app.history;
    bool recorded = h.wholeRecorded;
    h.wholeRecorded = false;
    if (!stored) {
        LoseHistory();  // the picture is held in memory: the file is behind the canvas
        return;
    }
    COLORREF colour = 0;
    if (blank && bits && info.biSizeImage) {
        const BYTE* p = static_cast<const BYTE*>(bits);
        // Pixels lie as blue, green, red, and a blank picture has one colour, so the first pixel
        // tells it.
        colour = RGB(p[2], p[1], p[0]);
    }
    if (recorded && h.open.clear) {
        h.open.whole = true;
        h.open.clearWidth = info.biWidth;
        h.open.clearHeight = info.biHeight;
        h.open.clearColour = colour;
        h.stamp = app.snapshotFile.lastWrite;
        if (!FlushStep()) {
            LoseHistory();
            return;
        }
        PushStep();
        h.strokeLost = false;  // later segments of a stroke start a step of their own
        return;
    }
    if (recorded) {
        PutBytes(&file, sizeof file);
        PutBytes(&info, sizeof info);
        if (bits) PutBytes(bits, info.biSizeImage);
        h.open.whole = true;
        h.stamp = app.snapshotFile.lastWrite;
        FlushIfFull();
        return;
    }
    // Holds only while the clear is the newest step and not undone; its record of the picture
    // before stays good, so just the result is updated.
    if (blank && !h.recording && !h.steps.empty() && h.done == h.steps.size() && h.steps.back().clear) {
        // An activation blanked the cleared canvas again: redoing the Clear gives this.
        HistoryStep& cleared = h.steps.back();
        cleared.clearWidth = info.biWidth;
        cleared.clearHeight = info.biHeight;
        cleared.clearColour = colour;
        h.stamp = app.snapshotFile.lastWrite;
        return;
    }
    // No step holds this write, so the older ones no longer lead back from the file.
    LoseHistory();
}

void DropHistory() {
    HistoryState& h = app.history;
    RemoveHistoryFiles(0);
    h.steps.clear();
    h.done = 0;
    // Otherwise a later CloseStrokeStep would try to finish the step just thrown away.
    h.recording = false;
    h.patchRecorded = false;
    h.wholeRecorded = false;
    h.open = HistoryStep{};
    ClearRecordBuffer();
    std::vector<BYTE>().swap(h.scratch);
}
