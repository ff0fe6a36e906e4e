/*
 * Reads the app theme from the registry and applies the dark look through the pointers in
 * themeCalls. ApplyDarkTitleBar does not check the theme itself; its callers do.
 */
#include "core/theme.h"

#include <dwmapi.h>
#include <uxtheme.h>

#include <stdexcept>
#include <string>

namespace {
const DWORD kImmersiveDarkMode = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE, missing from older SDKs
}

ThemeCalls themeCalls = {SetWindowTheme, DwmSetWindowAttribute};

bool IsLightAppTheme() {
    DWORD value = 0;
    DWORD size = sizeof value;
    // Only a DWORD is accepted: an absent value or one of another type gives an error status, and
    // so the throw below.
    LSTATUS status = RegGetValueW(HKEY_CURRENT_USER,
                                  L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                  L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size);
    if (status != ERROR_SUCCESS)
        throw std::runtime_error("Error: error_code=" + std::to_string(static_cast<long>(status)));
    // 1 is light; 0, or any other number such as 2, counts as dark.
    return value == 1;
}

void ApplyDarkTitleBar(HWND window) {
    BOOL dark = TRUE;
    themeCalls.setWindowAttribute(window, kImmersiveDarkMode, &dark, sizeof dark);
}

bool IsLightAppThemeOrDefault() {
    try {
        return IsLightAppTheme();
    } catch (const std::runtime_error&) {
        return true;
    }
}

void ApplyStartupTheme(HWND window) {
    if (IsLightAppThemeOrDefault()) return;
    themeCalls.setWindowTheme(window, L"Explorer", nullptr);
    ApplyDarkTitleBar(window);
}
