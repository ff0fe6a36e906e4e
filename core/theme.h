// The user's light or dark app theme, and the dark title bar.
#pragma once
#include <windows.h>

// True when the app theme is light; throws std::runtime_error when the setting cannot be read.
bool IsLightAppTheme();
void ApplyDarkTitleBar(HWND window);

// The same question for callers that must go on: an unreadable setting means
// light, the platform's own default when the value is absent.
bool IsLightAppThemeOrDefault();

// Gives the main window its dark look before it is first shown, when the theme is dark.
void ApplyStartupTheme(HWND window);

// The two platform calls of the dark look, SetWindowTheme and DwmSetWindowAttribute;
// the unit tests point them at recorders, since Wine shows no change for either.
struct ThemeCalls {
    HRESULT(WINAPI* setWindowTheme)(HWND window, LPCWSTR subAppName, LPCWSTR subIdList);
    HRESULT(WINAPI* setWindowAttribute)(HWND window, DWORD attribute, LPCVOID value, DWORD size);
};
extern ThemeCalls themeCalls;
