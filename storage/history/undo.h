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
// The snapshot may lag its record by the patches of the last steps (a power
// cut took them, and left the history files): the newest `most` steps on each
// side of the current one are put in again, so the picture is the one the
// record names. False, and the history dropped, when one cannot be.
bool ReplayNewestSteps(size_t most);
