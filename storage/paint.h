// Repainting the canvas from the snapshot file.
#pragma once
#include <windows.h>

void PaintFromSnapshot(HWND window);
