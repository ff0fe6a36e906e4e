// The canvas: its rectangle, blanking, the drawing tools, strokes and the pointer shape.
#pragma once
#include <windows.h>

#include "storage/drawing_record.h"

void UpdateCanvasRect(HWND window);
void OnCanvasActivate(HWND window);
void ClearCanvas(HWND window);
void OnClearCommand(HWND window);

void SelectTool(int tool);
void OnButtonDown(HWND window, POINT at);
void OnPointerMove(HWND window, POINT at, bool buttonDown);
void OnButtonUp(HWND window, POINT at);
// The session ends, and the process with it: a stroke under way ends as at its
// button-up, and the drawing goes on record for the next start.
void OnSessionEnd();
// What the drawing's record says after a command: a key can come with the
// button still down, and the stroke then stays open.
Pending StrokeOpenOrSettled();

// Sets the pointer shape for a hit-test code; the result is what WM_SETCURSOR returns.
LRESULT OnSetCursor(WORD hitTest);
