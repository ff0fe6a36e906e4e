/*
 * Writes a stroke's records to a work file, behind a head carrying a picture's stamp, and reads
 * such a file back. OpenStrokeLog must come first: LogStrokeRecords does nothing until it has set
 * `writing` in app.history.log. A failed write ends logging until the next open, but the handle is
 * kept for reuse until ReleaseStrokeLog. ReadStrokeLog touches none of that state.
 */
#include "storage/history/stroke_log.h"

#include <new>
#include <vector>

#include "core/app_state.h"
#include "storage/history/stroke_log_format.h"
#include "storage/files/workfiles.h"

namespace {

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
    // Cleared first, so both early returns below leave logging off.
    log.writing = false;
    if (!log.file) {
        HANDLE file = HoldLog();
        if (file == INVALID_HANDLE_VALUE) return;
        log.file = file;
    }
    // The last step's records go first: under a new head they would pass for this step's.
    if (!CutAt(log.file, 0)) return;
    const LogHead head = {kLogMagic, 0, stamp};
    // The head takes 16 bytes, so a first record of 100 goes in at 16 and the next at 116.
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
    // Four zero bytes over the magic are enough for ParseStrokeLog to refuse the file.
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
    // A file of 16 bytes or fewer has no record after its head; `most` is tested before memory is
    // taken for the size found.
    bool read = size > sizeof(LogHead) && size <= most;
    try {
        if (read) bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        read = false;
    }
    read = read && ReadAt(file, 0, bytes.data(), size);
    CloseHandle(file);
    return read && ParseStrokeLog(bytes.data(), bytes.size(), stamp, records, whole);
}
