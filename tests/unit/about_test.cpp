#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <cstring>

#include <string>

#include "about/about.h"
#include "app/app_state.h"
#include "res/resource.h"
#include "support.h"

namespace {

// Reads the DLGTEMPLATEEX resource as the compiler laid it out.
struct TemplateReader {
    const BYTE* p;
    WORD Word() { WORD v; memcpy(&v, p, 2); p += 2; return v; }
    DWORD Dword() { DWORD v; memcpy(&v, p, 4); p += 4; return v; }
    short Short() { return static_cast<short>(Word()); }
    // A string, or an ordinal shown as "#n".
    std::wstring SzOrOrd() {
        WORD first;
        memcpy(&first, p, 2);
        if (first == 0xFFFF) { p += 2; return L"#" + std::to_wstring(Word()); }
        std::wstring s;
        for (WORD c; (c = Word()) != 0;) s += static_cast<wchar_t>(c);
        return s;
    }
    void AlignDword(const BYTE* base) { while ((p - base) % 4) ++p; }
};

struct Control {
    std::wstring cls;
    int id;
    std::wstring text;
    DWORD style;
    short x, y, cx, cy;
};

}  // namespace

TEST(AboutTemplate, MatchesTheDesignExactly) {
    HMODULE self = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(self, MAKEINTRESOURCEW(IDD_ABOUT), RT_DIALOG);
    ASSERT_NE(nullptr, found);
    const BYTE* base = static_cast<const BYTE*>(LockResource(LoadResource(self, found)));
    TemplateReader r{base};
    ASSERT_EQ(1, r.Word());       // dlgVer
    ASSERT_EQ(0xFFFF, r.Word());  // signature
    EXPECT_EQ(0u, r.Dword());     // help id
    EXPECT_EQ(0u, r.Dword());     // extended style
    EXPECT_EQ(0x80C808C0u, r.Dword());
    WORD count = r.Word();
    EXPECT_EQ(0, r.Short());
    EXPECT_EQ(0, r.Short());
    EXPECT_EQ(284, r.Short());
    EXPECT_EQ(42, r.Short());
    EXPECT_EQ(L"", r.SzOrOrd());  // menu
    EXPECT_EQ(L"", r.SzOrOrd());  // class
    EXPECT_EQ(L"About Nubrel", r.SzOrOrd());
    EXPECT_EQ(9, r.Word());
    EXPECT_EQ(400, r.Word());
    EXPECT_EQ(0, r.p[0]);  // italic
    EXPECT_EQ(0, r.p[1]);  // charset
    r.p += 2;
    EXPECT_EQ(L"Segoe UI", r.SzOrOrd());

    const std::wstring site = std::wstring(L"<a href=\"") + kSiteUrl + L"\">Developer Website</a>";
    const Control want[] = {
        {L"STATIC", -1, L"#107", 0x50000003, 15, 12, 20, 20},
        {L"STATIC", -1, L"Nubrel, v0. By Corvanta.", 0x50020080, 41, 17, 79, 8},
        {L"BUTTON", IDOK, L"OK", 0x50030001, 219, 16, 50, 13},
        {L"SysLink", IDC_LINK_SITE, site, 0x50010008, 127, 11, 79, 9},
        {L"SysLink", IDC_LINK_PROFILE, L"<a>Her Instagram</a>", 0x50010008, 127, 21, 77, 9},
    };
    ASSERT_EQ(5, count);
    for (const Control& c : want) {
        SCOPED_TRACE(c.text.c_str());
        r.AlignDword(base);
        EXPECT_EQ(0u, r.Dword());  // help id
        EXPECT_EQ(0u, r.Dword());  // extended style
        EXPECT_EQ(c.style, r.Dword());
        EXPECT_EQ(c.x, r.Short());
        EXPECT_EQ(c.y, r.Short());
        EXPECT_EQ(c.cx, r.Short());
        EXPECT_EQ(c.cy, r.Short());
        EXPECT_EQ(c.id, static_cast<int>(r.Dword()));
        std::wstring cls = r.SzOrOrd();
        if (cls == L"#130") cls = L"STATIC";  // the predefined classes may be stored by ordinal
        if (cls == L"#128") cls = L"BUTTON";
        EXPECT_EQ(0, _wcsicmp(c.cls.c_str(), cls.c_str())) << cls.c_str();
        EXPECT_EQ(c.text, r.SzOrOrd());
        EXPECT_EQ(0, r.Word());  // no creation data
    }
}

TEST(AboutLinks, AddressesAreSafeDefaultsAndTheMarkupCarriesTheSiteAddress) {
    EXPECT_EQ(0, wcsncmp(kSiteUrl, L"https://", 8)) << kSiteUrl;
    EXPECT_EQ(0, wcsncmp(kProfileUrl, L"https://", 8)) << kProfileUrl;
}

class AboutBox : public ::testing::Test {
protected:
    void SetUp() override {
        ResetApp();
        INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_LINK_CLASS};
        InitCommonControlsEx(&icc);
    }
    void TearDown() override {
        if (dialog) DestroyWindow(dialog);
        RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                           L"AppsUseLightTheme");
    }
    void Open(DWORD theme) {
        RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                        L"AppsUseLightTheme", REG_DWORD, &theme, sizeof theme);
        dialog = CreateDialogParamW(app.instance, MAKEINTRESOURCEW(IDD_ABOUT), nullptr, AboutDlgProc, 0);
        ASSERT_NE(nullptr, dialog);
    }
    COLORREF BrushColour(INT_PTR brush) {
        LOGBRUSH lb = {};
        GetObjectW(reinterpret_cast<HBRUSH>(brush), sizeof lb, &lb);
        return lb.lbColor;
    }
    HWND dialog = nullptr;
};

TEST_F(AboutBox, BackgroundFollowsTheThemeForEveryBrushMessage) {
    for (DWORD theme : {1u, 0u}) {
        Open(theme);
        COLORREF want = theme == 1 ? RGB(255, 255, 255) : RGB(0x20, 0x20, 0x20);
        for (UINT m : {WM_CTLCOLORDLG, WM_CTLCOLORSTATIC, WM_CTLCOLORBTN, WM_CTLCOLORMSGBOX, WM_SYSCOLORCHANGE})
            EXPECT_EQ(want, BrushColour(AboutDlgProc(dialog, m, 0, 0))) << "theme " << theme << " message " << m;
        for (UINT m : {WM_CTLCOLOREDIT, WM_CTLCOLORLISTBOX, WM_CTLCOLORSCROLLBAR, WM_NOTIFY - 1})
            EXPECT_EQ(FALSE, AboutDlgProc(dialog, m, 0, 0)) << m;
        AboutDlgProc(dialog, WM_COMMAND, IDCANCEL, 0);
        DestroyWindow(dialog);
        dialog = nullptr;
    }
}

TEST_F(AboutBox, ClosingDeletesTheBrushAndEveryMessageResetsTheCursor) {
    Open(1);
    HBRUSH brush = app.aboutBrush;
    ASSERT_EQ(OBJ_BRUSH, static_cast<DWORD>(GetObjectType(brush)));
    app.clientCursor = LoadCursorW(nullptr, IDC_CROSS);
    EXPECT_EQ(TRUE, AboutDlgProc(dialog, WM_COMMAND, 777, 0)) << "an unknown command is answered TRUE";
    EXPECT_EQ(LoadCursorW(nullptr, IDC_ARROW), app.clientCursor);
    EXPECT_EQ(LoadCursorW(nullptr, IDC_ARROW), GetCursor());
    EXPECT_EQ(OBJ_BRUSH, static_cast<DWORD>(GetObjectType(brush)));
    EXPECT_EQ(TRUE, AboutDlgProc(dialog, WM_COMMAND, IDOK, 0));
    EXPECT_EQ(0u, static_cast<DWORD>(GetObjectType(brush)));
}

TEST_F(AboutBox, OpensWithoutAThemeSetting) {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                       L"AppsUseLightTheme");
    dialog = CreateDialogParamW(app.instance, MAKEINTRESOURCEW(IDD_ABOUT), nullptr, AboutDlgProc, 0);
    ASSERT_NE(nullptr, dialog);
    EXPECT_EQ(RGB(255, 255, 255), BrushColour(AboutDlgProc(dialog, WM_CTLCOLORDLG, 0, 0)));
    AboutDlgProc(dialog, WM_COMMAND, IDOK, 0);
}
