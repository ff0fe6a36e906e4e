#include "storage/history/stroke_log.h"

#include <cstring>
#include <new>
#include <vector>

#include "core/app_state.h"
#include "storage/history/history_records.h"
#include "storage/files/workfiles.h"

namespace {

const DWORD kLogMagic = 0x4C53424E;  // "NBSL"

struct LogHead {
    DWORD magic, unused;
    ULONGLONG stamp;  // the picture the stroke began on
};

// The log as this copy made it, held from the first stroke to the end of the run.
HANDLE HoldLog() {
    StrokeLog& log = app.history.log;
    BY_HANDLE_FILE_INFORMATION info;
    HANDLE file = CreateWorkFile(app.folder.snapshotPath, kStrokeSuffix, log.path);
    if (file == INVALID_HANDLE_VALUE) return file;
    CloseHandle(file);
    file = HoldWorkFile(log.path, GENERIC_READ | GENERIC_WRITE, &info);
    if (file == INVALID_HANDLE_VALUE) DeleteWorkFile(log.path);
    return file;
}

}  // namespace

void OpenStrokeLog(ULONGLONG stamp) {
    StrokeLog& log = app.history.log;
    log.writing = false;
    if (!log.file) {
        HANDLE file = HoldLog();
        if (file == INVALID_HANDLE_VALUE) return;
        log.file = file;
    }
    // The last step's records go first: under a new head they would pass for this step's.
    if (!CutAt(log.file, 0)) return;
    const LogHead head = {kLogMagic, 0, stamp};
    log.size = sizeof head;
    log.writing = WriteAt(log.file, 0, reinterpret_cast<const BYTE*>(&head), sizeof head);
    if (!log.writing) AbandonStrokeLog();
}

void LogStrokeRecords(const BYTE* data, size_t size) {
    StrokeLog& log = app.history.log;
    if (!log.writing || !size) return;
    if (size > MAXDWORD || !WriteAt(log.file, log.size, data, static_cast<DWORD>(size))) {
        AbandonStrokeLog();
        return;
    }
    log.size += size;
}

void AbandonStrokeLog() {
    StrokeLog& log = app.history.log;
    log.writing = false;
    if (!log.file) return;
    // Emptied, or at least unsigned, so no later start takes it for the step.
    const DWORD none = 0;
    if (!CutAt(log.file, 0)) WriteAt(log.file, 0, reinterpret_cast<const BYTE*>(&none), sizeof none);
}

void CloseStrokeLog() { app.history.log.writing = false; }

void ReleaseStrokeLog() {
    StrokeLog& log = app.history.log;
    if (log.file) CloseHandle(log.file);
    log.file = nullptr;
    log.writing = false;
}

bool ReadStrokeLog(const WorkFile& f, ULONGLONG stamp, ULONGLONG most, std::vector<BYTE>* records, bool* whole) {
    BY_HANDLE_FILE_INFORMATION info;
    HANDLE file = OpenFileIfSame(f.path, f.id, GENERIC_READ, &info);
    if (file == INVALID_HANDLE_VALUE) return false;
    const ULONGLONG size = FileSizeOf(info);
    std::vector<BYTE> bytes;
    bool read = size > sizeof(LogHead) && size <= most;
    try {
        if (read) bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        read = false;
    }
    read = read && ReadAt(file, 0, bytes.data(), size);
    CloseHandle(file);
    LogHead head;
    if (!read) return false;
    memcpy(&head, bytes.data(), sizeof head);
    if (head.magic != kLogMagic || head.stamp != stamp) return false;
    // Its whole records, as far as they went in: change records, then at most
    // the whole picture before the stroke, which stands for all of them.
    size_t at = sizeof head, end = at;
    *whole = false;
    RecordHead r;
    while (size_t length = RecordLength(bytes.data() + at, bytes.size() - at, &r)) {
        if (r.kind == kWholeRecord) {
            records->assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
            *whole = true;
            return true;
        }
        if (r.kind != kChangeRecord) break;
        at += length;
        end = at;
    }
    records->assign(bytes.begin() + static_cast<std::ptrdiff_t>(sizeof head),
                    bytes.begin() + static_cast<std::ptrdiff_t>(end));
    return !records->empty();
}
