// Undo and redo: a step read back from memory or its history file and put into
// the snapshot, in place when it can be, else whole.
#pragma once
#include <windows.h>

// The commands: ignored during a stroke, and when there is nothing to undo or redo.
void UndoStep(HWND window);
void RedoStep(HWND window);
