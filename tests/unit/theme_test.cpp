/*
 * Checks how the program reads the light or dark setting from the current user's registry, and
 * what it does with it at start-up. The tests write or delete the real value and then ask both
 * readers: IsLightAppTheme, which throws when the value can't be used, and
 * IsLightAppThemeOrDefault, which then answers light. The last test applies the setting to hidden
 * main windows while a recorder stands in for the platform calls.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/app_state.h"
#include "core/theme.h"
#include "app/window.h"
#include "support.h"

namespace {

const wchar_t kKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// Puts the real registry of the test prefix in a known state and restores it after.
class ThemeSetting : public ::testing::Test {
protected:
    // Deletes the value after each test, so the next one doesn't find it.
    void TearDown() override { RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme"); }
    void SetDword(DWORD value) {
        // Makes the key if it isn't there. A failed assertion leaves only this helper, and the
        // test goes on after the call.
        ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme",
                                                 REG_DWORD, &value, sizeof value));
    }
    // Turns the exception into its text, so a test can compare the error code; a normal return
    // gives "no error".
    std::string ErrorOf() {
        try {
            IsLightAppTheme();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    }
};

}  // namespace

TEST_F(ThemeSetting, OnlyTheExactNumberOneMeansLight) {
    // 2 and 0xFFFFFFFF would pass a test for non-zero, and 257, whose low byte is 1, would pass
    // one that looked at a single byte.
    const struct { DWORD value; bool light; } cases[] = {
        {0, false}, {1, true}, {2, false}, {256, false}, {257, false}, {0xFFFFFFFF, false}};
    for (const auto& c : cases) {
        SetDword(c.value);
        EXPECT_EQ(c.light, IsLightAppTheme()) << c.value;
        EXPECT_EQ(c.light, IsLightAppThemeOrDefault()) << c.value;
    }
}

TEST_F(ThemeSetting, AStringValueIsRefusedByType) {
    const wchar_t one[] = L"1";
    ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme", REG_SZ,
                                             one, sizeof one));
    // 1630 is ERROR_UNSUPPORTED_TYPE: the value is found, but it isn't a number.
    EXPECT_EQ("Error: error_code=1630", ErrorOf());
    EXPECT_TRUE(IsLightAppThemeOrDefault());
}

TEST_F(ThemeSetting, MissingValueOrKeyThrowsAndCallersFallBackToLight) {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme");
    // 2 is ERROR_FILE_NOT_FOUND, the same code for a missing value as for the missing key further
    // down.
    EXPECT_EQ("Error: error_code=2", ErrorOf());
    EXPECT_TRUE(IsLightAppThemeOrDefault());

    // Made here if need be: in a fresh prefix no earlier test may have made it.
    HKEY themes;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes",
                                             0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &themes, nullptr));
    RegDeleteTreeW(themes, L"Personalize");
    RegCloseKey(themes);
    EXPECT_EQ("Error: error_code=2", ErrorOf());
    EXPECT_TRUE(IsLightAppThemeOrDefault());
}

TEST_F(ThemeSetting, StartupGivesADarkMainWindowItsThemeThenItsTitleBarBeforeTheFirstShow) {
    // The order counts, as the whole list is compared. The second line reads attribute 20, value
    // 1, size 4 bytes.
    const std::vector<std::wstring> dark = {L"SetWindowTheme Explorer NULL", L"DwmSetWindowAttribute 20 1 4"};
    const struct { const char* name; bool present; DWORD value; std::vector<std::wstring> calls; } cases[] = {
        {"0", true, 0, dark},
        {"2", true, 2, dark},
        {"1", true, 1, {}},
        {"missing", false, 0, {}},
    };
    // The reset sets app.instance, which the registration needs.
    ResetApp();
    RegisterMainClass(app.instance);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.present)
            SetDword(c.value);
        else
            RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme");
        HWND window = CreateMainWindow(app.instance);  // hidden, as start-up makes it
        ASSERT_NE(nullptr, window);
        // Made after the window, so that only the calls of ApplyStartupTheme are in the list.
        ThemeCallRecorder recorder;
        ApplyStartupTheme(window);
        EXPECT_EQ(c.calls, recorder.Texts());
        for (const auto& call : recorder.Calls()) {
            EXPECT_EQ(window, call.window);
            EXPECT_FALSE(call.visible) << "made after the window was shown";
        }
        DestroyWithoutShutdown(window);
    }
}
