#include "storage/history.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "app/app_state.h"
#include "storage/snapshot.h"
#include "storage/workfiles.h"

namespace {

const wchar_t kHistorySuffix[] = L".history";
// Rows read and written by an undo stay allocated up to this size, for the next.
const size_t kScratchKept = 8u << 20;

// A step is its records, one after another, in the order they were written.
// A patch holds the box's pixel rows before and after, bottom row first as in
// the file, three bytes a pixel and no padding. A whole record holds the whole
// file before and after; an after of no bytes is the step's blank Clear picture.
enum : DWORD { kPatchRecord = 1, kWholeRecord = 2 };

struct RecordHead {
    DWORD kind;
    DWORD beforeSize, afterSize;
    LONG width, height;  // a patch's file size, in pixels
    RECT box;            // a patch's box, in file pixels
};

struct Record {
    RecordHead head;
    const BYTE* before;
    const BYTE* after;
};

// Outcomes of applying a step.
enum Applied { kNotApplied, kApplied, kWriteFailed };

bool WriteAt(HANDLE file, ULONGLONG at, const BYTE* data, DWORD size) {
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD done = 0;
    return WriteFile(file, data, size, &done, &where) && done == size;
}

bool ReadAt(HANDLE file, ULONGLONG at, BYTE* data, ULONGLONG size) {
    if (size > MAXDWORD) return false;
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD done = 0;
    return ReadFile(file, data, static_cast<DWORD>(size), &done, &where) && done == size;
}

ULONGLONG Stamp(const BY_HANDLE_FILE_INFORMATION& info) {
    return (static_cast<ULONGLONG>(info.ftLastWriteTime.dwHighDateTime) << 32) |
           info.ftLastWriteTime.dwLowDateTime;
}

ULONGLONG Size(const BY_HANDLE_FILE_INFORMATION& info) {
    return (static_cast<ULONGLONG>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

// A last-write time of our own, later than the one before, so that a change
// by anyone else shows in the time or the size.
bool StampFile(HANDLE file, ULONGLONG* last) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULONGLONG stamp = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    stamp = std::max(stamp, *last + 1);
    FILETIME when = {static_cast<DWORD>(stamp), static_cast<DWORD>(stamp >> 32)};
    if (!SetFileTime(file, nullptr, nullptr, &when)) return false;
    *last = stamp;
    return true;
}

HistoryFile* FindFile(unsigned serial) {
    for (HistoryFile& f : app.history.files)
        if (f.serial == serial) return &f;
    return nullptr;
}

// A history file opened only while it is the very file, size and stamp this copy left.
HANDLE OpenHistoryFile(const HistoryFile& f, DWORD access) {
    BY_HANDLE_FILE_INFORMATION info;
    HANDLE file = OpenWorkFile(f.path, access, &info);
    if (file != INVALID_HANDLE_VALUE && (Size(info) != f.size || Stamp(info) != f.lastWrite)) {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

void RemoveFiles(size_t from) {
    std::vector<HistoryFile>& files = app.history.files;
    for (size_t i = from; i < files.size(); ++i) RemoveWorkFile(files[i].path);
    files.resize(std::min(from, files.size()));
}

// Drops the history after a fault: the rest of a stroke under way is not
// recorded either, so undo never brings back half a stroke.
void LoseHistory() {
    DropHistory();
    if (app.strokeActive) app.history.strokeLost = true;
}

HistoryFile* NewHistoryFile() {
    HistoryState& h = app.history;
    wchar_t made[MAX_PATH];
    HANDLE file = CreateWorkFile(app.snapshotPath, kHistorySuffix, made);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    HistoryFile f = {};
    wcscpy_s(f.path, MAX_PATH, made);
    f.serial = h.nextSerial++;
    // A file that can't be opened again as ours (the record table is full) is of no use.
    HANDLE again = OpenWorkFile(made, GENERIC_READ, nullptr);
    bool ok = again != INVALID_HANDLE_VALUE && StampFile(file, &f.lastWrite);
    if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
    if (!ok) {
        DeleteOpenFile(file);
        CloseHandle(file);
        DeleteWorkFile(made);
        return nullptr;
    }
    CloseHandle(file);
    h.files.push_back(f);
    return &h.files.back();
}

bool Append(HistoryFile* f, const BYTE* data, size_t size) {
    if (size > MAXDWORD) return false;
    HANDLE file = OpenHistoryFile(*f, GENERIC_READ | GENERIC_WRITE);
    if (file == INVALID_HANDLE_VALUE) return false;
    ULONGLONG stamp = f->lastWrite;
    bool ok = historyWrite(file, f->size, data, static_cast<DWORD>(size)) && StampFile(file, &stamp);
    ok = CloseHandle(file) && ok;
    if (ok) {
        f->size += size;
        f->lastWrite = stamp;
    }
    return ok;
}

// Writes the open step's buffered records to the end of its file; a step's
// first bytes start a new file when the current one is full.
bool FlushStep() {
    HistoryState& h = app.history;
    if (h.buffer.empty()) return true;
    HistoryFile* f = nullptr;
    if (h.open.length == 0) {
        f = h.files.empty() ? nullptr : &h.files.back();
        if (!f || f->size >= historyLimits.fileBytes) f = NewHistoryFile();
        if (!f) return false;
        h.open.file = f->serial;
        h.open.offset = f->size;
    } else {
        f = FindFile(h.open.file);
    }
    if (!f || !Append(f, h.buffer.data(), h.buffer.size())) return false;
    h.open.length += h.buffer.size();
    h.buffer.clear();
    if (h.buffer.capacity() > 2 * historyLimits.flushBytes) std::vector<BYTE>().swap(h.buffer);
    return true;
}

void FlushIfFull() {
    if (app.history.buffer.size() >= historyLimits.flushBytes && !FlushStep()) LoseHistory();
}

// Keeps the files within their limit: whole files of the oldest steps go.
void TrimHistory() {
    HistoryState& h = app.history;
    ULONGLONG total = 0;
    for (const HistoryFile& f : h.files) total += f.size;
    while (total > historyLimits.totalBytes) {
        if (h.files.size() < 2) {
            DropHistory();
            return;
        }
        unsigned oldest = h.files.front().serial;
        size_t gone = 0;
        while (gone < h.steps.size() && h.steps[gone].file == oldest) ++gone;
        h.steps.erase(h.steps.begin(), h.steps.begin() + gone);
        h.done -= std::min(h.done, gone);
        total -= h.files.front().size;
        RemoveWorkFile(h.files.front().path);
        h.files.erase(h.files.begin());
    }
}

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
    const HistoryStep first = h.steps[h.done];
    h.steps.resize(h.done);
    size_t index = 0;
    while (index < h.files.size() && h.files[index].serial != first.file) ++index;
    RemoveFiles(index + 1);
    if (index >= h.files.size()) return false;
    HistoryFile& f = h.files[index];
    HANDLE file = OpenHistoryFile(f, GENERIC_READ | GENERIC_WRITE);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(first.offset);
    ULONGLONG stamp = f.lastWrite;
    bool ok = SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file) &&
              StampFile(file, &stamp);
    ok = CloseHandle(file) && ok;
    if (ok) {
        f.size = first.offset;
        f.lastWrite = stamp;
    }
    return ok;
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
    if (h.open.length) PushStep();
}

void PutHead(const RecordHead& head) {
    const BYTE* bytes = reinterpret_cast<const BYTE*>(&head);
    app.history.buffer.insert(app.history.buffer.end(), bytes, bytes + sizeof head);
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
        PutHead(head);
        size_t at = h.buffer.size();
        h.buffer.resize(at + static_cast<size_t>(size));
        ok = ReadAt(file, 0, h.buffer.data() + at, size);
        if (!ok) h.buffer.resize(start);
    }
    CloseHandle(file);
    return ok;
}

// ---------------------------------------------------------------- applying

// A whole BMP file as the snapshot writes it, header and size exactly.
bool IsSnapshotImage(const BYTE* bytes, ULONGLONG size) {
    BITMAPFILEHEADER file, wantFile;
    BITMAPINFOHEADER info, wantInfo;
    if (size < sizeof file + sizeof info) return false;
    memcpy(&file, bytes, sizeof file);
    memcpy(&info, bytes + sizeof file, sizeof info);
    if (info.biWidth < 0 || info.biHeight < 0 || info.biWidth > 0xFFFF || info.biHeight > 0xFFFF)
        return false;
    FillSnapshotHeaders(info.biWidth, info.biHeight, &wantFile, &wantInfo);
    return memcmp(&file, &wantFile, sizeof file) == 0 && memcmp(&info, &wantInfo, sizeof info) == 0 &&
           size == 54 + static_cast<ULONGLONG>(SnapshotRowBytes(info.biWidth)) * info.biHeight;
}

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
    const HistoryFile* f = FindFile(step.file);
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
    bytes.clear();
    if (bytes.capacity() > 2 * historyLimits.flushBytes) std::vector<BYTE>().swap(bytes);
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

HistoryLimits historyLimits = {1ull << 20, 32ull << 20, 256ull << 20};
bool (*historyWrite)(HANDLE, ULONGLONG, const BYTE*, DWORD) = WriteAt;

void UndoStep(HWND window) { StepCommand(window, true); }

void RedoStep(HWND window) { StepCommand(window, false); }

void BeginStrokeStep() {
    CloseStrokeStep();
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
    const DWORD cols = 3 * static_cast<DWORD>(box.right - box.left);
    const DWORD rows = static_cast<DWORD>(box.bottom - box.top);
    RecordHead head = {kPatchRecord, cols * rows, cols * rows, width, height, box};
    PutHead(head);
    size_t at = h.buffer.size();
    h.buffer.resize(at + 2 * static_cast<size_t>(cols) * rows);
    BYTE* out = h.buffer.data() + at;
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
        const BYTE* headers[] = {reinterpret_cast<const BYTE*>(&file), reinterpret_cast<const BYTE*>(&info)};
        h.buffer.insert(h.buffer.end(), headers[0], headers[0] + sizeof file);
        h.buffer.insert(h.buffer.end(), headers[1], headers[1] + sizeof info);
        const BYTE* pixels = static_cast<const BYTE*>(bits);
        if (pixels) h.buffer.insert(h.buffer.end(), pixels, pixels + info.biSizeImage);
        h.open.whole = true;
        h.stamp = app.snapshotFile.lastWrite;
        FlushIfFull();
        return;
    }
    if (blank && !h.recording && !h.steps.empty() && h.done == h.steps.size() && h.steps.back().clear) {
        // An activation blanked the cleared canvas again: redoing the Clear gives this.
        HistoryStep& cleared = h.steps.back();
        cleared.clearWidth = info.biWidth;
        cleared.clearHeight = info.biHeight;
        cleared.clearColour = colour;
        h.stamp = app.snapshotFile.lastWrite;
        return;
    }
    LoseHistory();
}

void DropHistory() {
    HistoryState& h = app.history;
    RemoveFiles(0);
    h.steps.clear();
    h.done = 0;
    h.recording = false;
    h.patchRecorded = false;
    h.wholeRecorded = false;
    h.open = HistoryStep{};
    h.buffer.clear();
    if (h.buffer.capacity() > 2 * historyLimits.flushBytes) std::vector<BYTE>().swap(h.buffer);
    std::vector<BYTE>().swap(h.scratch);
}
