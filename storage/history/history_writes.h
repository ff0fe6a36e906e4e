// The canvas's writes of the snapshot, each recorded in the history as it goes:
// the history asks the snapshot to write and records what it reports.
#pragma once
#include <windows.h>

// Captures `area` of the drawing DC and replaces the snapshot file with it.
void SaveCanvasSnapshot(RECT area);
// The same for a blanked area, written as the window colour it was filled with.
void SaveBlankSnapshot(RECT area);
// The same for the Clear command's blank, which is a step of its own.
void SaveClearedSnapshot(RECT area);
// The snapshot after one drawn segment: only the pixels round the segment are
// written in place, when the file is known to hold this run's canvas at the
// current size; otherwise the whole client area as above.
void SaveCanvasSegment(POINT from, POINT to);

// Tries again to write a picture held in memory into the snapshot file.
void StoreHeldPicture();
