#include "storage/history/history.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/app_state.h"
#include "storage/history/history_files.h"
#include "storage/history/history_records.h"
#include "storage/history/stroke_log.h"
#include "storage/picture/snapshot.h"
#include "storage/files/workfiles.h"

namespace {

// A buffer stays allocated up to this size, for the next step.
const size_t kBufferKept = 8u << 20;

ULONGLONG FilesTotal() {
    ULONGLONG total = 0;
    for (const HistoryFile& f : app.history.files) total += f.size;
    return total;
}

bool InMemory(const HistoryStep& s) { return !s.unwritten.empty(); }

// Drops the `count` oldest steps, and the files no step is left in.
void DropOldestSteps(size_t count) {
    HistoryState& h = app.history;
    count = std::min(count, h.steps.size());
    h.steps.erase(h.steps.begin(), h.steps.begin() + static_cast<std::ptrdiff_t>(count));
    h.done -= std::min(h.done, count);
    h.fileDone = h.fileDone != kFileOffHistory && h.fileDone >= count ? h.fileDone - count : kFileOffHistory;
    while (!h.files.empty()) {
        const unsigned serial = h.files.front().serial;
        if (std::any_of(h.steps.begin(), h.steps.end(),
                        [&](const HistoryStep& s) { return !InMemory(s) && s.file == serial; }))
            break;
        RemoveOldestHistoryFile();
    }
}

// The steps of file `serial` and every step before them go: undo cannot get past them.
void DropStepsThrough(unsigned serial) {
    const std::vector<HistoryStep>& steps = app.history.steps;
    size_t gone = 0;
    for (size_t i = 0; i < steps.size(); ++i)
        if (!InMemory(steps[i]) && steps[i].file == serial) gone = i + 1;
    DropOldestSteps(gone);
}

// Room for `size` more bytes in the files, under their cap: the oldest file
// goes with its steps until there is. False when the bytes would not fit even
// with no file left, and then nothing goes.
bool MakeRoom(ULONGLONG size) {
    HistoryState& h = app.history;
    if (size > historyLimits.totalBytes) return false;
    while (FilesTotal() + size > historyLimits.totalBytes) DropStepsThrough(h.files.front().serial);
    return true;
}

size_t FirstInMemory() {
    const std::vector<HistoryStep>& steps = app.history.steps;
    size_t i = 0;
    while (i < steps.size() && !InMemory(steps[i])) ++i;
    return i;
}

// Steps no file could take stay in memory up to their limit; past it the
// oldest of them goes, and every step before it.
void KeepMemoryInLimit() {
    HistoryState& h = app.history;
    ULONGLONG memory = 0;
    for (const HistoryStep& s : h.steps) memory += s.unwritten.size();
    while (memory > historyLimits.memoryBytes) {
        size_t i = FirstInMemory();
        memory -= h.steps[i].unwritten.size();
        DropOldestSteps(i + 1);
    }
}

// A new step after undos: the steps that could have been redone go, their
// bytes cut off the file they began in, and newer files deleted. Bytes that
// cannot be cut stay, counted, until their file goes.
void DropRedoSteps() {
    HistoryState& h = app.history;
    if (h.done >= h.steps.size()) return;
    for (size_t i = h.done; i < h.steps.size(); ++i) {
        if (InMemory(h.steps[i])) continue;
        const HistoryStep& first = h.steps[i];
        size_t index = 0;
        while (index < h.files.size() && h.files[index].serial != first.file) ++index;
        RemoveHistoryFiles(index + 1);
        if (index < h.files.size() && !CutHistoryFile(&h.files[index], first.offset) &&
            !HistoryFileAsLeft(h.files[index])) {
            const unsigned serial = h.files[index].serial;
            h.steps.resize(h.done);
            DropStepsThrough(serial);
            return;
        }
        break;
    }
    h.steps.resize(h.done);
}

void CloseStrokeStep() {
    ReleaseSnapshotView();  // held through the stroke only
    CloseStrokeLog();
    HistoryState& h = app.history;
    if (!h.recording) return;
    h.recording = false;
    if (h.open.whole) {
        CodedPicture after;
        if (!CurrentCoded(&after)) {
            LoseHistory();
            return;
        }
        AddWholeAfter(&h.buffer, 0, after);
    }
    if (!h.buffer.empty()) PushStep();
}

// What the files hold past the steps taken (a dead copy's step half pushed,
// or steps to redo it was dropping) is cut off, so new steps follow on.
bool CutPastSteps() {
    HistoryState& h = app.history;
    for (HistoryFile& f : h.files) {
        ULONGLONG end = 0;
        for (const HistoryStep& s : h.steps)
            if (!InMemory(s) && s.file == f.serial) end = std::max(end, s.offset + s.length);
        if (f.size > end && !CutHistoryFile(&f, end)) return false;
    }
    return true;
}

}  // namespace

void WriteHeldSteps() {
    HistoryState& h = app.history;
    for (;;) {
        size_t i = FirstInMemory();
        if (i == h.steps.size() || !MakeRoom(h.steps[i].unwritten.size())) return;
        i = FirstInMemory();  // making room moves the steps down
        HistoryFile* f = h.files.empty() ? nullptr : &h.files.back();
        const bool fresh = !f || f->size >= historyLimits.fileBytes;
        if (fresh) f = NewHistoryFile();
        if (!f) return;
        HistoryStep& s = h.steps[i];
        const ULONGLONG at = f->size;
        if (!AppendToHistoryFile(f, s.unwritten.data(), s.unwritten.size())) {
            if (fresh) RemoveHistoryFiles(h.files.size() - 1);  // no empty file is left behind
            else if (!HistoryFileAsLeft(*f)) DropStepsThrough(f->serial);
            return;
        }
        s.file = f->serial;
        s.offset = at;
        s.length = s.unwritten.size();
        std::vector<BYTE>().swap(s.unwritten);
    }
}

void PushStep() {
    HistoryState& h = app.history;
    if (h.buffer.size() > historyLimits.totalBytes) {
        // It could never be written, and the steps before it lead back only through it.
        DropHistory();
        return;
    }
    // Only now: till the step is in, the history files stay as the drawing's
    // record left them before it.
    CloseStrokeLog();
    if (h.fileDone > h.done) h.fileDone = kFileOffHistory;  // its steps go as steps to redo
    DropRedoSteps();
    h.open.unwritten.assign(h.buffer.begin(), h.buffer.end());
    h.open.length = h.open.unwritten.size();
    h.steps.push_back(std::move(h.open));
    h.open = HistoryStep{};
    h.done = h.steps.size();
    ClearRecordBuffer();
    WriteHeldSteps();
    KeepMemoryInLimit();
}

void OpenStep(bool clear) {
    HistoryState& h = app.history;
    if (!HistoryAtCurrent()) DropHistory();
    h.open = HistoryStep{};
    h.open.clear = clear;
    h.open.whole = clear;
    ClearRecordBuffer();
    h.recording = !clear;
    h.held = !app.snapshot.heldPicture.empty();
    h.stamp = app.snapshot.file.lastWrite;
    if (!h.held) OpenStrokeLog(h.stamp);
}

bool StrokeStepOpen() {
    HistoryState& h = app.history;
    if (!app.strokeActive || h.strokeLost) return false;
    if (!h.recording) OpenStep(false);
    return true;
}

bool CurrentCoded(CodedPicture* coded) {
    std::vector<BYTE> image;
    return CurrentPicture(&image) && EncodePicture(image.data(), image.size(), coded);
}

bool MakeStrokeWhole() {
    HistoryState& h = app.history;
    std::vector<BYTE> image;
    std::vector<Record> records;
    if (!CurrentPicture(&image)) return false;
    if (!h.buffer.empty() &&
        (!ParseStep(h.open, h.buffer.data(), h.buffer.size(), &records) || !ApplyChanges(records, false, &image)))
        return false;
    CodedPicture before;
    if (!EncodePicture(image.data(), image.size(), &before)) return false;
    ClearRecordBuffer();
    PutWholeRecord(&h.buffer, before);
    h.open.whole = true;
    LogStrokeRecords(h.buffer.data(), h.buffer.size());
    return true;
}

void LoseHistory() {
    DropHistory();
    if (app.strokeActive) app.history.strokeLost = true;
}

void EmptyBuffer(std::vector<BYTE>* buffer) {
    buffer->clear();
    if (buffer->capacity() > kBufferKept) std::vector<BYTE>().swap(*buffer);
}

void ClearRecordBuffer() { EmptyBuffer(&app.history.buffer); }

bool HistoryAtCurrent() {
    const HistoryState& h = app.history;
    if (h.held) return !app.snapshot.heldPicture.empty();
    return app.snapshot.heldPicture.empty() && app.snapshot.file.known && app.snapshot.file.lastWrite == h.stamp;
}

bool CurrentPicture(std::vector<BYTE>* image) {
    if (!HistoryAtCurrent()) return false;
    if (!app.snapshot.heldPicture.empty()) {
        *image = app.snapshot.heldPicture;
        return true;
    }
    HANDLE file = OpenSnapshotAsLeft(GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) return false;
    const ULONGLONG size = app.snapshot.file.size;
    bool ok = size <= MAXDWORD;
    if (ok) {
        image->resize(static_cast<size_t>(size));
        ok = ReadAt(file, 0, image->data(), size) && IsSnapshotImage(image->data(), size);
    }
    CloseHandle(file);
    return ok;
}

void TakeHistory(const std::vector<HistoryFile>& files, const std::vector<HistoryStep>& steps, size_t done,
                 unsigned nextSerial) {
    HistoryState& h = app.history;
    h.files = files;
    h.steps = steps;
    h.done = done;
    h.nextSerial = nextSerial;
}

bool TakeHalfStroke(const std::vector<BYTE>& records, bool whole) {
    HistoryState& h = app.history;
    h.open = HistoryStep{};
    h.open.whole = whole;
    ClearRecordBuffer();
    h.buffer = records;
    std::vector<Record> parsed;
    std::vector<BYTE> now, before;
    bool ok = CurrentPicture(&now);
    if (ok && whole) {
        // The picture as the copy left it is the stroke's after.
        CodedPicture after;
        ok = EncodePicture(now.data(), now.size(), &after);
        if (ok) AddWholeAfter(&h.buffer, 0, after);
        ok = ok && ParseStep(h.open, h.buffer.data(), h.buffer.size(), &parsed) &&
             DecodeWholePicture(parsed[0], false, &before);
    } else if (ok) {
        // It must undo onto the picture found, as the step's first undo will.
        before = now;
        ok = ParseStep(h.open, h.buffer.data(), h.buffer.size(), &parsed) && ApplyChanges(parsed, false, &before);
        for (const Record& r : parsed)
            ok = ok && r.head.width == app.snapshot.file.width && r.head.height == app.snapshot.file.height;
    }
    ok = ok && CutPastSteps();
    // Killed before any of it reached the file: there is nothing to undo.
    if (!ok || before == now) {
        h.open = HistoryStep{};
        ClearRecordBuffer();
        return ok;
    }
    PushStep();
    return true;
}

void HistorySettled(bool stored) {
    HistoryState& h = app.history;
    if (!stored && !h.held) h.fileDone = kFileOffHistory;  // unless the caller knows better
    h.held = !stored;
    if (stored) h.stamp = app.snapshot.file.lastWrite;
}

HistoryLimits historyLimits = {32ull << 20, 256ull << 20, 64ull << 20};

void BeginStrokeStep() {
    CloseStrokeStep();
    app.history.strokeLost = false;
}

void EndStrokeStep() { CloseStrokeStep(); }

void BeginClearStep() { CloseStrokeStep(); }

void DropHistory() {
    AbandonStrokeLog();
    HistoryState& h = app.history;
    RemoveHistoryFiles(0);
    h.steps.clear();
    h.done = 0;
    h.recording = false;
    h.held = false;
    h.fileDone = kFileOffHistory;
    h.open = HistoryStep{};
    ClearRecordBuffer();
}
