// The benchmark's whole-picture tables: a repaint from the file's rows against
// LoadImageW, and a whole snapshot, a whole repaint and a fast freehand move.
#pragma once
#include <windows.h>

void PrintRepaintTable(HWND window);
// `snapshotMs` gets the whole snapshot's time at each of kSizes.
void PrintSnapshotTable(HWND window, double snapshotMs[3]);
