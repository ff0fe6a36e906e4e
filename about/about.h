// The About box.
#pragma once
#include <windows.h>

extern const wchar_t kSiteUrl[];
extern const wchar_t kProfileUrl[];

INT_PTR CALLBACK AboutDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Widens the box's line of text to the width its font needs when it would wrap,
// as far as the links' column and never over it; a text too wide even then is left alone.
void FitAboutLabel(HWND dialog);
