// Undo and redo. A step is one stroke (button down to button up) or one Clear;
// its records, the pixels it changed before and after, go into history files
// next to the snapshot, made and checked by the work-file rules. Memory holds
// where each step lies, the records of the stroke being drawn, and the records
// of steps no history file could take yet.
#pragma once
#include <windows.h>

#include <vector>

// The commands: ignored during a stroke, and when there is nothing to undo or redo.
void UndoStep(HWND window);
void RedoStep(HWND window);

// The canvas marks where steps begin and end.
void BeginStrokeStep();  // a button-down with a drawing tool; it ends a stroke still open
void EndStrokeStep();    // the button-up that ends the stroke
void BeginClearStep();   // around the Clear command's blanking; it ends a stroke's step
void EndClearStep();

// The snapshot writes report what they change. A patch: the box's rows before
// (from the file) and after (the capture), each pointing at the box's first pixel.
void RecordPatch(LONG width, LONG height, RECT box, const BYTE* before, size_t beforeStride,
                 const BYTE* after, size_t afterStride);
void SnapshotPatched(bool ok);
void BeforeWholeSnapshot(bool blank, const BITMAPINFOHEADER& info);
void AfterWholeSnapshot(bool blank, bool stored, const BITMAPINFOHEADER& info, const void* bits);

// Tries again to write a picture held in memory into the snapshot file.
void StoreHeldPicture();

// Forgets every step and deletes the history files.
void DropHistory();

// Between recording and applying. Empties app.history.buffer, giving back what
// a large step made it take.
void ClearRecordBuffer();
// Drops the history after a fault: the rest of a stroke under way is not
// recorded either, so undo never brings back half a stroke.
void LoseHistory();
// The history leads back from the picture now current: the held picture, or
// the snapshot file as the history left it.
bool HistoryAtCurrent();
// That picture, whole, as the snapshot file; false when it cannot be read.
bool CurrentPicture(std::vector<BYTE>* image);
// A write of the picture the history moved to is done: into the file, or held.
void HistorySettled(bool stored);

struct HistoryLimits {
    ULONGLONG fileBytes;    // a step starts a new file once the current one passes this
    ULONGLONG totalBytes;   // the files never hold more: the oldest steps go first
    ULONGLONG memoryBytes;  // steps no file could take are kept in memory up to this
};
extern HistoryLimits historyLimits;
