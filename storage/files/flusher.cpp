#include "storage/files/flusher.h"

#include <cwchar>
#include <utility>

#include "storage/files/file_io.h"
#include "storage/files/own_names.h"

namespace {

struct Job {
    WCHAR target[MAX_PATH];
    std::vector<BYTE> record;
    std::vector<WorkFile> files;
};

// Kept apart from AppState on purpose: this is all the flushing thread touches,
// and the window's thread only through its locks.
struct Flusher {
    bool ready, started;
    CRITICAL_SECTION asked;    // guards `next` and `waiting`
    CRITICAL_SECTION writing;  // held through each flush, so that a record's end can wait for it
    CRITICAL_SECTION opened;   // held while a file is open to be flushed
    HANDLE wake;
    bool waiting;
    Job next;
};

Flusher flusher;

// The files a record names and a start reads back: the snapshot, the history
// and the stroke log. A fresh file not yet renamed, a save's and a folder are not.
bool Named(const WorkFile& f) {
    const wchar_t* leaf = wcsrchr(f.path, L'\\');
    const wchar_t* dot = leaf ? wcsrchr(leaf, L'.') : nullptr;
    return !f.folder && dot && (_wcsicmp(dot, L".bmp") == 0 || _wcsicmp(dot, kHistorySuffix) == 0 ||
                                _wcsicmp(dot, kStrokeSuffix) == 0);
}

void FlushFile(const WorkFile& f) {
    if (!Named(f)) return;
    EnterCriticalSection(&flusher.opened);
    // Gone since, or no longer ours to write (made read-only): nothing to flush.
    HANDLE file = CreateFileW(f.path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        FlushFileBuffers(file);
        CloseHandle(file);
    }
    LeaveCriticalSection(&flusher.opened);
}

// The caller holds `writing`. The record is taken before the files are
// flushed: they may then hold more than it names, never less.
void FlushNext() {
    Job job;
    EnterCriticalSection(&flusher.asked);
    const bool any = flusher.waiting;
    if (any) std::swap(job, flusher.next);
    flusher.waiting = false;
    LeaveCriticalSection(&flusher.asked);
    if (!any) return;
    for (const WorkFile& f : job.files) FlushFile(f);
    WriteWholeFile(job.target, job.record.data(), static_cast<DWORD>(job.record.size()), true);
}

DWORD WINAPI FlushLoop(void*) {
    for (;;) {
        WaitForSingleObject(flusher.wake, INFINITE);
        EnterCriticalSection(&flusher.writing);
        FlushNext();
        LeaveCriticalSection(&flusher.writing);
    }
}

void Ready() {
    if (flusher.ready) return;
    InitializeCriticalSection(&flusher.asked);
    InitializeCriticalSection(&flusher.writing);
    InitializeCriticalSection(&flusher.opened);
    flusher.ready = true;
}

bool Start() {
    if (flusher.started) return true;
    Ready();
    if (!flusher.wake) flusher.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE thread = flusher.wake ? CreateThread(nullptr, 0, FlushLoop, nullptr, 0, nullptr) : nullptr;
    if (!thread) return false;
    CloseHandle(thread);  // it runs to the end of the process
    flusher.started = true;
    return true;
}

}  // namespace

void QueueFlush(const wchar_t* target, const std::vector<BYTE>& record, const std::vector<WorkFile>& files) {
    // No thread to be had: the record stands unflushed, as a kill would leave it.
    if (!Start()) return;
    EnterCriticalSection(&flusher.asked);
    wcscpy_s(flusher.next.target, MAX_PATH, target);
    flusher.next.record = record;
    flusher.next.files = files;
    flusher.waiting = true;
    LeaveCriticalSection(&flusher.asked);
    SetEvent(flusher.wake);
}

void FinishFlushes() {
    if (!flusher.started) return;
    EnterCriticalSection(&flusher.writing);
    FlushNext();
    LeaveCriticalSection(&flusher.writing);
}

void DropFlushes() {
    if (!flusher.started) return;
    EnterCriticalSection(&flusher.writing);
    EnterCriticalSection(&flusher.asked);
    flusher.waiting = false;
    flusher.next = Job{};
    LeaveCriticalSection(&flusher.asked);
    LeaveCriticalSection(&flusher.writing);
}

void BeginFileChange() {
    Ready();
    EnterCriticalSection(&flusher.opened);
}

void EndFileChange() { LeaveCriticalSection(&flusher.opened); }

bool WriteWholeFile(const wchar_t* path, const BYTE* data, DWORD size, bool flush) {
    wchar_t fresh[MAX_PATH];
    if (swprintf(fresh, MAX_PATH, L"%ls.new", path) < 0) return false;
    HANDLE file = CreateFileW(fresh, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = WriteAll(file, data, size) && (!flush || FlushFileBuffers(file));
    CloseHandle(file);
    ok = ok && MoveFileExW(fresh, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) DeleteFileW(fresh);
    return ok;
}
