// winprobe's proof of quiet: that a window's thread has handled all the input
// so far, and painted what it had to.
#pragma once
#include <windows.h>

// False when the window does not answer; allPainted is false for a window with
// a part still to paint after 10 s (Wine holds back one not mapped yet, say).
bool SyncWindow(HWND window, bool painted, bool* allPainted);
