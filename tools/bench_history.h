// The benchmark's undo history: what recording costs a stroke and what an undo
// costs against a whole snapshot, and a step of each kind on disk.
#pragma once
#include <windows.h>

// `snapshotMs`: the whole snapshot's time at each of kSizes, to compare the undo with.
void PrintHistoryTable(HWND window, const double snapshotMs[3]);
void PrintStepTable(HWND window);
