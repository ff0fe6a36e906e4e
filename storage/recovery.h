// A drawing left by a copy that did not exit (killed, crashed, its session
// ended): found at the next start, offered, and taken over with its history.
#pragma once
#include <windows.h>

// At start, before the first blank: asks whether to restore the newest drawing
// a dead copy left whole, which one start at a time may claim, and says so when
// a Yes finds it no longer whole; keeps this copy's snapshot clear of the names
// other copies still hold.
void RecoverDeadDrawing();
// The question, IDYES or IDNO; a test can answer it.
extern int (*askRestore)();
