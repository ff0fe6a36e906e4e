// Saving the artwork to a file of the user's choosing.
#pragma once
#include <windows.h>

void SaveArtwork(HWND window);

// Copies the snapshot to `target` without ever leaving a half-written target.
bool CopySnapshotTo(const wchar_t* target);
