// Undo and redo: a step read back from memory or its history file and put into
// the snapshot, in place when it can be, else whole.
#pragma once
#include <windows.h>

// The commands: ignored during a stroke, and when there is nothing to undo or redo.
void UndoStep(HWND window);
void RedoStep(HWND window);
// The same step again with no window yet, for a copy that died while it was
// being put into the file: both sides of every pixel it changes are in its
// records, so putting it in whole again gives exactly the picture it leads to.
bool FinishStep(bool undo);
