// Where a segment reaches the disk: the pixels round it patched into the
// snapshot file in place, reported piece by piece as they go.
#pragma once
#include <windows.h>

#include "storage/picture/snapshot.h"

// The snapshot after one drawn segment: only the pixels round the segment are
// captured and written in place. Not tried when the file is not known to hold
// this run's canvas at the current size; failed or not tried, the caller writes
// the whole picture.
enum PatchOutcome { kPatchNotTried, kPatchNothing /* none of it on the canvas */, kPatchFailed, kPatchDone };
PatchOutcome PatchSnapshot(POINT from, POINT to, const SnapshotReport& report);

// Captures one piece of a long segment from the drawing DC; a test can make it fail.
extern bool (*snapshotCapture)(HDC to, int width, int height, HDC from, int x, int y);
// Stamps the file once a segment's pixels are in it, the moment after they
// reach the disk; a test stops a copy there, as a kill would.
extern bool (*stampPatchedSnapshot)(HANDLE file, ULONGLONG size, SnapshotFileState* state);
