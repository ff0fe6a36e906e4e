// The snapshot file that holds the canvas: its whole writes, and the opens
// the patch, the history and undo go through.
#pragma once
#include <windows.h>
#include <vector>

#include "core/app_state.h"
#include "storage/picture/snapshot_format.h"

// What a write tells whoever asked for it, as it goes. `piece`: each piece of
// a patch before it goes into the file, the box's rows before (from the file)
// and after (the capture), each pointing at the box's first pixel. `captured`:
// a whole picture is captured and about to go in. Either may be null.
struct SnapshotReport {
    void* context;
    void (*piece)(void* context, LONG width, LONG height, RECT box, const BYTE* before, size_t beforeStride,
                  const BYTE* after, size_t afterStride);
    void (*captured)(void* context);
};

// Captures `area` of the drawing DC, or a blank of the window colour it was
// filled with, and replaces the snapshot file with it; held in memory when the
// file cannot take it.
struct WholeWrite {
    bool captured;     // false: no capture could be made, nothing changed
    bool stored;       // in the file; else held
    LONG width, height;
    COLORREF colour;   // its first pixel's, a blank's colour
};
WholeWrite WriteWholeSnapshot(RECT area, bool blank, const SnapshotReport& report);

// Tells the user, once until a write succeeds again, that the newest picture is
// only in memory. Called once the drawing DC is released and the stroke or
// Clear has settled, as the box runs a message loop of its own.
void ReportStoreFailure();

// The snapshot file at its path taken as this copy's own, as it is now: known,
// and true, when it is whole in the program's own format, as a dead copy left it.
bool TakeSnapshotFile();

// The snapshot file opened when it is still exactly as this copy left it (the
// same file, size and stamp), with no newer picture held; else INVALID_HANDLE_VALUE.
HANDLE OpenSnapshotAsLeft(DWORD access);
// The open snapshot file, found as we left it, mapped into memory for writing,
// so a change is a copy there; UnmapSnapshot lets go of it. Null when it cannot
// be mapped.
BYTE* MapSnapshot(HANDLE file, HANDLE* mapping);
void UnmapSnapshot(BYTE* view, HANDLE mapping);
// The snapshot file, still as this copy left it, held and mapped for writing
// from one segment to the next, so a stroke's segments write into pages
// already mapped; KeptSnapshotView gives the one kept now, while the file is
// still as left. Null when there is none. `file` gets the handle it holds.
BYTE* KeepSnapshotView(HANDLE* file);
BYTE* KeptSnapshotView(HANDLE* file);
// Lets go of it: at the end of a stroke, before the file is replaced, at exit.
void ReleaseSnapshotView();
// Stamps the snapshot file after writing into it through that handle.
bool StampSnapshotFile(HANDLE file);
// Replaces the snapshot file with the whole BMP file `bytes`, as a capture would.
// Without `inPlace`, never by writing over the file itself: so that a kill at
// any moment leaves one picture or the other, it goes through a fresh file or
// is held in memory.
bool ReplaceSnapshotBytes(const std::vector<BYTE>& bytes, bool inPlace = true);

// Reads or writes part of the open snapshot file; a test can make it fail.
extern bool (*snapshotTransfer)(HANDLE file, ULONGLONG at, BYTE* data, DWORD size, bool write);
// Writes part of a whole picture into a snapshot file; a test can make it fail
// as a full disk does.
extern bool (*snapshotWrite)(HANDLE file, ULONGLONG at, const BYTE* data, DWORD size);

// Between the whole writes and the patch: the stamp of a file just written,
// and whether it is still as the stamp left it.
bool StampWrittenFile(HANDLE file, ULONGLONG size, SnapshotFileState* state);
bool StillAsWeLeftIt(const BY_HANDLE_FILE_INFORMATION& info, const SnapshotFileState& state);
