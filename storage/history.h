// Undo and redo. A step is one stroke (button down to button up) or one Clear;
// its records, the pixels it changed before and after, go into history files
// next to the snapshot, made and checked by the work-file rules. Memory holds
// only where each step lies, and the records of the stroke being drawn.
#pragma once
#include <windows.h>

// The commands: ignored during a stroke, and when there is nothing to undo or redo.
void UndoStep(HWND window);
void RedoStep(HWND window);

// The canvas marks where steps begin and end.
void BeginStrokeStep();  // a button-down with a drawing tool; it ends a stroke still open
void EndStrokeStep();    // the button-up that ends the stroke
void BeginClearStep();   // around the Clear command's blanking; it ends a stroke's step
void EndClearStep();

// The snapshot writes report what they change. A patch: the span of rows read
// from the file (the pixels before) and the capture of the box (after).
void RecordPatch(LONG width, LONG height, RECT box, const BYTE* span, DWORD fileRow,
                 const void* after, DWORD afterRow);
void SnapshotPatched(bool ok);
void BeforeWholeSnapshot(bool blank, const BITMAPINFOHEADER& info);
void AfterWholeSnapshot(bool blank, bool stored, const BITMAPFILEHEADER& file,
                        const BITMAPINFOHEADER& info, const void* bits);

// Forgets every step and deletes the history files.
void DropHistory();

struct HistoryLimits {
    ULONGLONG flushBytes;  // a stroke's records are written once they pass this
    ULONGLONG fileBytes;   // a step starts a new file once the current one passes this
    ULONGLONG totalBytes;  // the oldest steps go while the files hold more
};
extern HistoryLimits historyLimits;
