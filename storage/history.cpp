#include "storage/history.h"
#include "storage/history_records.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "app/app_state.h"
#include "storage/snapshot.h"
#include "storage/workfiles.h"

namespace {

const wchar_t kHistorySuffix[] = L".history";




void RemoveFiles(size_t from) {
    std::vector<HistoryFile>& files = app.history.files;
    for (size_t i = from; i < files.size(); ++i) RemoveWorkFile(files[i].path);
    files.resize(std::min(from, files.size()));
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
        f = FindHistoryFile(h.open.file);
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

}  // namespace

HistoryFile* FindHistoryFile(unsigned serial) {
    for (HistoryFile& f : app.history.files)
        if (f.serial == serial) return &f;
    return nullptr;
}

HANDLE OpenHistoryFile(const HistoryFile& f, DWORD access) {
    BY_HANDLE_FILE_INFORMATION info;
    HANDLE file = OpenWorkFile(f.path, access, &info);
    if (file != INVALID_HANDLE_VALUE && (FileSizeOf(info) != f.size || LastWriteOf(info) != f.lastWrite)) {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

void LoseHistory() {
    DropHistory();
    if (app.strokeActive) app.history.strokeLost = true;
}

HistoryLimits historyLimits = {1ull << 20, 32ull << 20, 256ull << 20};
bool (*historyWrite)(HANDLE, ULONGLONG, const BYTE*, DWORD) = WriteAt;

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
