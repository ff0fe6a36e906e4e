// Repainting the canvas from the snapshot file.
#pragma once
#include <windows.h>

// Draws the part of the canvas that the paint exposes: from the picture held
// while the snapshot file is behind, else from the file.
void PaintFromSnapshot(HWND window);

// The two ways the file reaches the screen. A file exactly in the program's own
// format has only the rows of `area` read and drawn; false, with nothing drawn,
// for any other file, and false too when the file comes short while it is read.
bool DrawSnapshotRows(HDC dc, RECT area);
// Any other file goes through LoadImageW whole, and "Failed to load image" is
// shown for one it cannot load.
void DrawLoadedSnapshot(HDC dc);
