#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "app/app_state.h"
#include "storage/history.h"
#include "storage/history_files.h"
#include "storage/history_records.h"
#include "storage/snapshot.h"
#include "storage/workfiles.h"

namespace {

// Rows read and written by an undo stay allocated up to this size, for the next.
const size_t kScratchKept = 8u << 20;

// Outcomes of applying a step.
enum Applied { kNotApplied, kApplied, kWriteFailed };

bool ValidPatch(const RecordHead& head) {
    const RECT& b = head.box;
    if (head.width <= 0 || head.height <= 0 || head.width > 0xFFFF || head.height > 0xFFFF ||
        b.left < 0 || b.top < 0 || b.right > head.width || b.bottom > head.height ||
        b.left >= b.right || b.top >= b.bottom)
        return false;
    ULONGLONG pixels = 3ull * (b.right - b.left) * (b.bottom - b.top);
    return head.beforeSize == pixels && head.afterSize == pixels;
}

// Splits a step's bytes into its records, refusing anything this copy would not have written.
bool ParseStep(const HistoryStep& step, const std::vector<BYTE>& bytes, std::vector<Record>* records) {
    size_t at = 0;
    bool whole = false;
    while (at < bytes.size()) {
        Record r;
        if (bytes.size() - at < sizeof r.head) return false;
        memcpy(&r.head, bytes.data() + at, sizeof r.head);
        at += sizeof r.head;
        ULONGLONG body = static_cast<ULONGLONG>(r.head.beforeSize) + r.head.afterSize;
        if (body > bytes.size() - at) return false;
        r.before = bytes.data() + at;
        r.after = r.before + r.head.beforeSize;
        if (r.head.kind == kPatchRecord) {
            if (!ValidPatch(r.head)) return false;
        } else if (r.head.kind == kWholeRecord) {
            if (!IsSnapshotImage(r.before, r.head.beforeSize)) return false;
            if (r.head.afterSize ? !IsSnapshotImage(r.after, r.head.afterSize) : !step.clear) return false;
            whole = true;
        } else {
            return false;
        }
        records->push_back(r);
        at += static_cast<size_t>(body);
    }
    return !records->empty() && whole == step.whole;
}

bool ReadStep(const HistoryStep& step, std::vector<BYTE>* bytes, std::vector<Record>* records) {
    const HistoryFile* f = FindHistoryFile(step.file);
    if (!f || step.offset + step.length > f->size || step.length > MAXDWORD) return false;
    HANDLE file = OpenHistoryFile(*f, GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) return false;
    bytes->resize(static_cast<size_t>(step.length));
    bool ok = ReadAt(file, step.offset, bytes->data(), step.length);
    CloseHandle(file);
    return ok && ParseStep(step, *bytes, records);
}

// Puts one side of a patch into rows laid out as the file's; `base` holds file row `firstRow`.
void PutPatch(const Record& r, bool after, BYTE* base, LONG firstRow, DWORD fileRow) {
    const RecordHead& head = r.head;
    const size_t cols = 3 * static_cast<size_t>(head.box.right - head.box.left);
    const LONG rows = head.box.bottom - head.box.top;
    const LONG bottom = head.height - head.box.bottom;  // the file row of the box's last row
    const BYTE* from = after ? r.after : r.before;
    for (LONG i = 0; i < rows; ++i)
        memcpy(base + static_cast<size_t>(bottom + i - firstRow) * fileRow + 3 * static_cast<size_t>(head.box.left),
               from + i * cols, cols);
}

// Patches in the file itself, in the order given. Records whose rows meet
// share one band of rows: one read and one write each, all reads first, so a
// failed read leaves the file as it was.
Applied PatchFile(const std::vector<const Record*>& order, bool after) {
    const LONG width = app.snapshotFile.width, height = app.snapshotFile.height;
    for (const Record* r : order)
        if (r->head.kind != kPatchRecord || r->head.width != width || r->head.height != height)
            return kNotApplied;
    struct Band {
        LONG first, end;
        size_t at;  // where its span lies in the scratch buffer
    };
    std::vector<size_t> byRow(order.size());
    std::iota(byRow.begin(), byRow.end(), size_t{0});
    std::sort(byRow.begin(), byRow.end(), [&](size_t a, size_t b) {
        return order[a]->head.box.bottom > order[b]->head.box.bottom;
    });
    std::vector<Band> bands;
    std::vector<size_t> bandOf(order.size());
    for (size_t i : byRow) {
        LONG first = height - order[i]->head.box.bottom, end = height - order[i]->head.box.top;
        if (bands.empty() || first > bands.back().end) bands.push_back({first, end, 0});
        else bands.back().end = std::max(bands.back().end, end);
        bandOf[i] = bands.size() - 1;
    }

    HANDLE file = OpenSnapshotAsLeft(GENERIC_READ | GENERIC_WRITE);
    if (file == INVALID_HANDLE_VALUE) return kNotApplied;
    const DWORD fileRow = SnapshotRowBytes(width);
    size_t total = 0;
    for (Band& b : bands) {
        b.at = total;
        total += static_cast<size_t>(b.end - b.first) * fileRow;
    }
    std::vector<BYTE>& scratch = app.history.scratch;
    if (scratch.size() < total) scratch.resize(total);
    auto transfer = [&](const Band& b, bool write) {
        return snapshotTransfer(file, 54 + static_cast<ULONGLONG>(b.first) * fileRow, scratch.data() + b.at,
                                static_cast<DWORD>(b.end - b.first) * fileRow, write);
    };
    bool ok = true;
    for (const Band& b : bands) ok = ok && transfer(b, false);
    Applied result = kNotApplied;
    if (ok) {
        for (size_t i = 0; i < order.size(); ++i) {
            const Band& b = bands[bandOf[i]];
            PutPatch(*order[i], after, scratch.data() + b.at, b.first, fileRow);
        }
        for (const Band& b : bands) ok = ok && transfer(b, true);
        if (!ok) app.snapshotFile.known = false;
        result = ok && StampSnapshotFile(file) ? kApplied : kWriteFailed;
    }
    CloseHandle(file);
    if (scratch.size() > kScratchKept) std::vector<BYTE>().swap(scratch);
    return result;
}

void BlankImage(LONG width, LONG height, COLORREF colour, std::vector<BYTE>* image) {
    BITMAPFILEHEADER file;
    BITMAPINFOHEADER info;
    FillSnapshotHeaders(width, height, &file, &info);
    image->assign(sizeof file + sizeof info + info.biSizeImage, 0);
    memcpy(image->data(), &file, sizeof file);
    memcpy(image->data() + sizeof file, &info, sizeof info);
    const DWORD row = SnapshotRowBytes(width);
    for (LONG y = 0; y < height; ++y) {
        BYTE* p = image->data() + 54 + static_cast<size_t>(y) * row;
        for (LONG x = 0; x < width; ++x, p += 3) {
            p[0] = GetBValue(colour);
            p[1] = GetGValue(colour);
            p[2] = GetRValue(colour);
        }
    }
}

// Patch records applied to a whole image in memory, which must be of their size.
bool PatchImage(std::vector<BYTE>* image, const Record* const* records, size_t count, bool after) {
    LONG width, height;
    memcpy(&width, image->data() + 18, sizeof width);
    memcpy(&height, image->data() + 22, sizeof height);
    for (size_t i = 0; i < count; ++i) {
        const Record& r = *records[i];
        if (r.head.kind != kPatchRecord || r.head.width != width || r.head.height != height) return false;
        PutPatch(r, after, image->data() + 54, 0, SnapshotRowBytes(width));
    }
    return true;
}

// A step with a whole record comes back as a whole file: undo from the before
// of its first whole record, then the patches written before that, newest first;
// redo from the after of its last, then the patches written after it.
Applied ReplaceWhole(const HistoryStep& step, const std::vector<Record>& records, bool undo) {
    std::vector<const Record*> patches;
    std::vector<BYTE> image;
    if (undo) {
        size_t k = 0;
        while (records[k].head.kind != kWholeRecord) ++k;
        image.assign(records[k].before, records[k].before + records[k].head.beforeSize);
        for (size_t i = k; i-- > 0;) patches.push_back(&records[i]);
    } else {
        size_t k = records.size() - 1;
        while (records[k].head.kind != kWholeRecord) --k;
        const Record& w = records[k];
        if (w.head.afterSize) image.assign(w.after, w.after + w.head.afterSize);
        else BlankImage(step.clearWidth, step.clearHeight, step.clearColour, &image);
        for (size_t i = k + 1; i < records.size(); ++i) patches.push_back(&records[i]);
    }
    if (!PatchImage(&image, patches.data(), patches.size(), !undo)) return kNotApplied;
    HANDLE file = OpenSnapshotAsLeft(GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) return kNotApplied;
    CloseHandle(file);
    return ReplaceSnapshotBytes(image) ? kApplied : kWriteFailed;
}

void StepCommand(HWND window, bool undo) {
    HistoryState& h = app.history;
    if (app.strokeActive || h.recording) return;
    if (undo ? h.done == 0 : h.done >= h.steps.size()) return;
    const HistoryStep step = h.steps[undo ? h.done - 1 : h.done];
    std::vector<BYTE>& bytes = h.buffer;  // idle between strokes: no fresh pages to fault in
    std::vector<Record> records;
    Applied result = kNotApplied;
    // The history leads back only from the very file it left.
    if (app.snapshotFile.lastWrite == h.stamp && ReadStep(step, &bytes, &records)) {
        if (step.whole) {
            result = ReplaceWhole(step, records, undo);
        } else {
            std::vector<const Record*> order;
            for (const Record& r : records) order.push_back(&r);
            if (undo) std::reverse(order.begin(), order.end());
            result = PatchFile(order, !undo);
        }
    }
    ClearRecordBuffer();
    if (result != kApplied) {
        DropHistory();
        if (result == kWriteFailed) {
            InvalidateRect(window, nullptr, TRUE);
            ReportStoreFailure();
        }
        return;
    }
    h.done = undo ? h.done - 1 : h.done + 1;
    h.stamp = app.snapshotFile.lastWrite;
    // Counted clean, the drawing brought back would be blanked by the next activation.
    if (undo && step.clear) app.canvasDirty = 1;
    InvalidateRect(window, nullptr, TRUE);
}

}  // namespace

void UndoStep(HWND window) { StepCommand(window, true); }

void RedoStep(HWND window) { StepCommand(window, false); }
