// The main window: its class, creation, procedure and message loop.
#pragma once
#include <windows.h>

void RegisterMainClass(HINSTANCE instance);
HWND CreateMainWindow(HINSTANCE instance);
LRESULT CALLBACK MainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
int RunMessageLoop(HACCEL accelerators);
