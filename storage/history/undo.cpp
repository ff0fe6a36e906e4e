#include "storage/history/undo.h"

#include <cstring>
#include <new>
#include <vector>

#include "core/app_state.h"
#include "core/error_box.h"
#include "storage/history/history.h"
#include "storage/history/history_writes.h"
#include "storage/history/history_files.h"
#include "storage/history/history_records.h"
#include "storage/picture/snapshot.h"
#include "storage/files/workfiles.h"

namespace {

// Outcomes of applying a step: not at all, or whole, into the file or held in
// memory; or, when even the fallback failed, a file that is neither picture.
enum Applied { kNotApplied, kStored, kHeld, kBroken };

// A step's records, parsed where they lie in memory or read into app.history.readBack.
bool ReadStep(const HistoryStep& step, std::vector<Record>* records) {
    if (!step.unwritten.empty()) return ParseStep(step, step.unwritten.data(), step.unwritten.size(), records);
    const HistoryFile* f = FindHistoryFile(step.file);
    if (!f || step.offset + step.length > f->size || step.length > MAXDWORD) return false;
    HANDLE file = OpenHistoryFile(*f, GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) return false;
    std::vector<BYTE>& bytes = app.history.readBack;  // kept, so no fresh pages to fault in
    bytes.resize(static_cast<size_t>(step.length));
    bool ok = ReadAt(file, step.offset, bytes.data(), step.length);
    CloseHandle(file);
    return ok && ParseStep(step, bytes.data(), bytes.size(), records);
}

// A picture of the file's own size is written over it in place, much the
// quickest; should that fail, and always otherwise, it goes through a fresh
// file as every whole write does, and is held when even that cannot be stored.
// Without `inPlace`, never over the file itself.
Applied StoreWhole(const std::vector<BYTE>& image, bool inPlace) {
    HANDLE file = inPlace ? OpenSnapshotAsLeft(GENERIC_READ | GENERIC_WRITE) : INVALID_HANDLE_VALUE;
    if (file != INVALID_HANDLE_VALUE) {
        bool ok = false;
        if (app.snapshot.file.size == image.size()) {
            ok = snapshotTransfer(file, 0, const_cast<BYTE*>(image.data()), static_cast<DWORD>(image.size()), true) &&
                 StampSnapshotFile(file);
            if (!ok) app.snapshot.file.known = false;  // it may hold part of the picture
        }
        CloseHandle(file);
        if (ok) return kStored;
    }
    if (ReplaceSnapshotBytes(image, inPlace)) return kStored;
    return app.snapshot.heldPicture.empty() ? kNotApplied : kHeld;
}

// Changes put into the file itself, through its mapped pixels, so only the
// pixels they change are touched, and all of them are decoded first: a bad record
// leaves the file as it was. Should the stamp fail, the picture the view holds
// goes whole.
Applied PatchFile(const std::vector<Record>& records, bool undo) {
    const LONG width = app.snapshot.file.width, height = app.snapshot.file.height;
    for (const Record& r : records)
        if (r.head.kind != kChangeRecord || r.head.width != width || r.head.height != height) return kNotApplied;
    std::vector<std::vector<BYTE>> pixels(records.size());
    for (size_t k = 0; k < records.size(); ++k)
        if (!DecodeChange(records[k], !undo, &pixels[k])) return kNotApplied;
    HANDLE file = OpenSnapshotAsLeft(GENERIC_READ | GENERIC_WRITE);
    if (file == INVALID_HANDLE_VALUE) return kNotApplied;
    HANDLE mapping = nullptr;
    BYTE* view = MapSnapshot(file, &mapping);
    Applied result = kNotApplied;
    std::vector<BYTE> image;
    if (view) {
        const DWORD fileRow = SnapshotRowBytes(width);
        for (size_t i = 0; i < records.size(); ++i) {
            const size_t k = undo ? records.size() - 1 - i : i;
            PutRuns(records[k], pixels[k].data(), view + kSnapshotHeaderBytes, 0, fileRow);
        }
        result = StampSnapshotFile(file) ? kStored : kBroken;
        if (result == kBroken) image.assign(view, view + static_cast<size_t>(app.snapshot.file.size));
    }
    UnmapSnapshot(view, mapping);
    CloseHandle(file);
    if (result == kBroken) {
        result = StoreWhole(image, true);
        if (result == kNotApplied) result = kBroken;
    }
    return result;
}

// False when no such picture can be made: too large for a snapshot, or for the memory.
bool BlankImage(LONG width, LONG height, COLORREF colour, std::vector<BYTE>* image) {
    if (!PictureFits(width, height)) return false;
    BITMAPFILEHEADER file;
    BITMAPINFOHEADER info;
    FillSnapshotHeaders(width, height, &file, &info);
    try {
        image->assign(sizeof file + sizeof info + info.biSizeImage, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    memcpy(image->data(), &file, sizeof file);
    memcpy(image->data() + sizeof file, &info, sizeof info);
    const DWORD row = SnapshotRowBytes(width);
    for (LONG y = 0; y < height; ++y) {
        BYTE* p = image->data() + kSnapshotHeaderBytes + static_cast<size_t>(y) * row;
        for (LONG x = 0; x < width; ++x, p += 3) {
            p[0] = GetBValue(colour);
            p[1] = GetGValue(colour);
            p[2] = GetRValue(colour);
        }
    }
    return true;
}

// The picture a step leads to, whole: from its whole record (a Clear's after
// is its blank), or the current picture with its changes put in.
bool StepPicture(const HistoryStep& step, const std::vector<Record>& records, bool undo,
                 std::vector<BYTE>* image) {
    if (!step.whole) return CurrentPicture(image) && ApplyChanges(records, !undo, image);
    if (!undo && records[0].head.count == 1)
        return BlankImage(step.clearWidth, step.clearHeight, step.clearColour, image);
    return DecodeWholePicture(records[0], !undo, image);
}

// The step undone or redone in the snapshot. kNotApplied also when there is
// none to take, or the history no longer leads from the picture (it is dropped
// then, as on any failure); kBroken when even the fallback failed.
Applied ApplyStep(bool undo) {
    HistoryState& h = app.history;
    if (app.strokeActive || h.recording) return kNotApplied;
    if (undo ? h.done == 0 : h.done >= h.steps.size()) return kNotApplied;
    StoreHeldPicture();  // once the file takes it again, the step goes in place
    // The history leads back only from the very picture it left.
    if (!HistoryAtCurrent()) {
        DropHistory();
        return kNotApplied;
    }
    const size_t index = undo ? h.done - 1 : h.done;
    const HistoryStep& step = h.steps[index];
    std::vector<Record> records;
    Applied result = kNotApplied;
    // A step kept in memory is on no record that could put it in again after a
    // death part way (SaveStepRecord): it never goes over the file in place.
    const bool recorded = step.unwritten.empty();
    if (ReadStep(step, &records)) {
        // In place when it can be; else whole, which holds the picture when the file won't take it.
        if (!step.whole && !h.held && recorded) result = PatchFile(records, undo);
        std::vector<BYTE> image;
        if (result == kNotApplied && StepPicture(step, records, undo, &image)) result = StoreWhole(image, recorded);
    }
    EmptyBuffer(&h.readBack);
    if (result == kNotApplied || result == kBroken) {
        DropHistory();
        return result;
    }
    const bool clear = step.clear, wasHeld = h.held;
    const size_t from = h.done;
    h.done = undo ? h.done - 1 : h.done + 1;
    HistorySettled(result == kStored);
    // Held now, the file is still the picture the step began on.
    if (result == kHeld && !wasHeld) h.fileDone = from;
    // Counted clean, the drawing brought back would be blanked by the next activation.
    if (undo && clear) app.canvasDirty = 1;
    return result;
}

void StepCommand(HWND window, bool undo) {
    const Applied result = ApplyStep(undo);
    if (result == kNotApplied) return;
    InvalidateRect(window, nullptr, TRUE);
    if (result == kBroken) ShowErrorBox(L"Failed to store image");
    else ReportStoreFailure();
}

}  // namespace

void UndoStep(HWND window) { StepCommand(window, true); }

bool FinishStep(bool undo) {
    const Applied result = ApplyStep(undo);
    return result == kStored || result == kHeld;
}

void RedoStep(HWND window) { StepCommand(window, false); }

bool ReplayNewestSteps(size_t most) {
    HistoryState& h = app.history;
    const size_t done = h.done, end = h.steps.size();
    size_t low = done > most ? done - most : 0, high = end - done > most ? done + most : end;
    // A whole step puts in every pixel, at its own size: on each side the replay
    // goes no further than the nearest, so no step meets a picture of another size.
    for (size_t i = done; i < high; ++i)
        if (h.steps[i].whole) high = i + 1;
    for (size_t i = done; i > low; --i)
        if (h.steps[i - 1].whole) low = i - 1;
    // Those to redo undone, newest first, then those done put in again, oldest
    // first: each pixel any of them changed ends as the steps done leave it.
    for (h.done = high; h.done > done;)
        if (!FinishStep(true)) return false;
    for (h.done = low; h.done < done;)
        if (!FinishStep(false)) return false;
    return true;
}
