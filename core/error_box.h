// The program's message boxes: no owner, the title as caption, the error icon.
#pragma once
#include <windows.h>

// Shows `text` and waits for OK. While it is open the canvas is not blanked,
// whatever it counts as: the box takes the activation from the main window.
void ShowErrorBox(const wchar_t* text);
