// The benchmark's drawn segments: the in-place patch against the whole
// rewrite at each length, size and direction, then a rays drag and a stroke of
// corner-to-corner segments at the largest size, with their undos.
#pragma once
#include <windows.h>

void PrintSegmentTable(HWND window);
void PrintRaysAndCorners(HWND window);
