// The About box.
#pragma once
#include <windows.h>

extern const wchar_t kSiteUrl[];
extern const wchar_t kProfileUrl[];

INT_PTR CALLBACK AboutDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
