/*
 * Checks the About box at three levels: the compiled dialog template is read field by field,
 * messages go straight to AboutDlgProc and their returned brush, text colours or cursor are
 * inspected, and the label is measured in real pixels. The fixture resets the app state, writes a
 * theme value to the registry and then creates the box without a modal loop, so each test sends
 * its own messages. Ending the box by IDOK or IDCANCEL leaves the window in place until
 * DestroyWindow. A loop over both themes must therefore destroy its box and clear `dialog` before
 * opening the next.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "about/about.h"
#include "core/app_state.h"
#include "res/resource.h"
#include "support.h"

namespace {

// Reads the DLGTEMPLATEEX resource as the compiler laid it out.
struct TemplateReader {
    // The reading position. Each read moves it past what was read, so fields must be asked for in
    // the order the template stores them.
    const BYTE* p;
    WORD Word() { WORD v; memcpy(&v, p, 2); p += 2; return v; }
    // Copied bytewise because after a string of odd length a DWORD may start on a 2-byte boundary.
    DWORD Dword() { DWORD v; memcpy(&v, p, 4); p += 4; return v; }
    short Short() { return static_cast<short>(Word()); }
    // A string, or an ordinal shown as "#n".
    std::wstring SzOrOrd() {
        // Looked at without moving on: 0xFFFF says an ordinal follows, while any other value is
        // already the first character, which the loop below reads again. The words FFFF 0082 give
        // "#130"; a lone zero word gives an empty string.
        WORD first;
        memcpy(&first, p, 2);
        if (first == 0xFFFF) { p += 2; return L"#" + std::to_wstring(Word()); }
        std::wstring s;
        for (WORD c; (c = Word()) != 0;) s += static_cast<wchar_t>(c);
        return s;
    }
    // Counts from the template's start, not from address zero: at offset 70 it moves on to 72, and
    // at 72 it stays.
    void AlignDword(const BYTE* base) { while ((p - base) % 4) ++p; }
};

// What one template item should hold, with position and size in dialog units as the resource
// stores them, not in pixels.
struct Control {
    std::wstring cls;
    int id;
    std::wstring text;
    DWORD style;
    short x, y, cx, cy;
};

}  // namespace

TEST(AboutTemplate, MatchesTheDesignExactly) {
    // The template is looked up in the test program itself, so the resource has to be linked into
    // it.
    HMODULE self = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(self, MAKEINTRESOURCEW(IDD_ABOUT), RT_DIALOG);
    ASSERT_NE(nullptr, found);
    const BYTE* base = static_cast<const BYTE*>(LockResource(LoadResource(self, found)));
    TemplateReader r{base};
    // These two words mark the extended layout. They are asserted, not just expected, because
    // every later offset depends on it.
    ASSERT_EQ(1, r.Word());       // dlgVer
    ASSERT_EQ(0xFFFF, r.Word());  // signature
    EXPECT_EQ(0u, r.Dword());     // help id
    EXPECT_EQ(0u, r.Dword());     // extended style
    EXPECT_EQ(0x80C808C0u, r.Dword());
    // The item count is stored ahead of the box's position, so it is kept here and compared once
    // the header has been read.
    WORD count = r.Word();
    EXPECT_EQ(0, r.Short());
    EXPECT_EQ(0, r.Short());
    EXPECT_EQ(284, r.Short());
    EXPECT_EQ(42, r.Short());
    EXPECT_EQ(L"", r.SzOrOrd());  // menu
    EXPECT_EQ(L"", r.SzOrOrd());  // class
    EXPECT_EQ(L"About Nubrel", r.SzOrOrd());
    // Point size, weight, italic, charset and typeface are present because the style checked above
    // includes DS_SETFONT (0x40).
    EXPECT_EQ(9, r.Word());
    EXPECT_EQ(400, r.Word());
    EXPECT_EQ(0, r.p[0]);  // italic
    EXPECT_EQ(0, r.p[1]);  // charset
    // Italic and charset take one byte each, so both are stepped over together.
    r.p += 2;
    EXPECT_EQ(L"Segoe UI", r.SzOrOrd());

    // Built from kSiteUrl, so changing the address in the code but not in the resource fails here.
    const std::wstring site = std::wstring(L"<a href=\"") + kSiteUrl + L"\">Developer Website</a>";
    const Control want[] = {
        {L"STATIC", -1, L"#107", 0x50000003, 15, 12, 20, 20},
        {L"STATIC", -1, L"Nubrel, v0. By Corvanta.", 0x50020080, 41, 17, 79, 8},
        {L"BUTTON", IDOK, L"OK", 0x50030001, 219, 16, 50, 13},
        {L"SysLink", IDC_LINK_SITE, site, 0x50010008, 127, 11, 79, 9},
        {L"SysLink", IDC_LINK_PROFILE, L"<a>Her Instagram</a>", 0x50010008, 127, 21, 77, 9},
    };
    // Must hold before the loop, which reads five items and would run past the template if it had
    // fewer.
    ASSERT_EQ(5, count);
    for (const Control& c : want) {
        SCOPED_TRACE(c.text.c_str());
        // Items start on a DWORD boundary, but the strings ending the header or the item before
        // can stop short of one.
        r.AlignDword(base);
        EXPECT_EQ(0u, r.Dword());  // help id
        EXPECT_EQ(0u, r.Dword());  // extended style
        EXPECT_EQ(c.style, r.Dword());
        EXPECT_EQ(c.x, r.Short());
        EXPECT_EQ(c.y, r.Short());
        EXPECT_EQ(c.cx, r.Short());
        EXPECT_EQ(c.cy, r.Short());
        // The extended layout keeps the id in a DWORD: the -1 of the two statics is stored as
        // 0xFFFFFFFF and becomes -1 again in the cast.
        EXPECT_EQ(c.id, static_cast<int>(r.Dword()));
        std::wstring cls = r.SzOrOrd();
        if (cls == L"#130") cls = L"STATIC";  // the predefined classes may be stored by ordinal
        if (cls == L"#128") cls = L"BUTTON";
        EXPECT_EQ(0, _wcsicmp(c.cls.c_str(), cls.c_str())) << cls.c_str();
        EXPECT_EQ(c.text, r.SzOrOrd());
        // A count other than zero would put that many more bytes before the next item, and the
        // reads after it would be out of step.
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
        // Registers the SysLink class. The template uses it for both links, and without it the box
        // could not be created.
        INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_LINK_CLASS};
        InitCommonControlsEx(&icc);
    }
    // Destroys a box which a test left open or a failed assertion left behind, and drops the theme
    // value so that the next test does not inherit it.
    void TearDown() override {
        if (dialog) DestroyWindow(dialog);
        RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                           L"AppsUseLightTheme");
    }
    // Theme 1 is light and 0 is dark. The value is written before the box is created, so it is
    // there for anything read while opening. Returns void because ASSERT_NE requires that.
    void Open(DWORD theme) {
        RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                        L"AppsUseLightTheme", REG_DWORD, &theme, sizeof theme);
        dialog = CreateDialogParamW(app.instance, MAKEINTRESOURCEW(IDD_ABOUT), nullptr, AboutDlgProc, 0);
        ASSERT_NE(nullptr, dialog);
    }
    // The structure starts zeroed, so a dead handle reads as black, which is neither of the two
    // colours the tests expect.
    COLORREF BrushColour(INT_PTR brush) {
        LOGBRUSH lb = {};
        GetObjectW(reinterpret_cast<HBRUSH>(brush), sizeof lb, &lb);
        return lb.lbColor;
    }
    // Null while no box is open; a test that destroys its box must clear this, or TearDown would
    // destroy the handle again.
    HWND dialog = nullptr;
};

TEST_F(AboutBox, BackgroundFollowsTheThemeForEveryBrushMessage) {
    for (DWORD theme : {1u, 0u}) {
        Open(theme);
        COLORREF want = theme == 1 ? RGB(255, 255, 255) : RGB(0x20, 0x20, 0x20);
        // WM_SYSCOLORCHANGE is no request for a brush in Windows, yet this dialog procedure
        // answers it with one too.
        for (UINT m : {WM_CTLCOLORDLG, WM_CTLCOLORSTATIC, WM_CTLCOLORBTN, WM_CTLCOLORMSGBOX, WM_SYSCOLORCHANGE})
            EXPECT_EQ(want, BrushColour(AboutDlgProc(dialog, m, 0, 0))) << "theme " << theme << " message " << m;
        // Messages outside that set must be left to the default handling, which FALSE asks for.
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
    // A different cursor is put in first, so that the change back to the arrow can be seen.
    // LoadCursorW gives the same shared handle each time, which makes comparing handles valid.
    app.clientCursor = LoadCursorW(nullptr, IDC_CROSS);
    EXPECT_EQ(TRUE, AboutDlgProc(dialog, WM_COMMAND, 777, 0)) << "an unknown command is answered TRUE";
    EXPECT_EQ(LoadCursorW(nullptr, IDC_ARROW), app.clientCursor);
    EXPECT_EQ(LoadCursorW(nullptr, IDC_ARROW), GetCursor());
    EXPECT_EQ(OBJ_BRUSH, static_cast<DWORD>(GetObjectType(brush)));
    EXPECT_EQ(TRUE, AboutDlgProc(dialog, WM_COMMAND, IDOK, 0));
    DestroyWindow(dialog);  // as DialogBoxParamW does once the box has ended
    dialog = nullptr;
    // GetObjectType gives 0 for a handle that is no longer a GDI object.
    EXPECT_EQ(0u, static_cast<DWORD>(GetObjectType(brush)));
}

// The brush is made with the box and goes with its window, never earlier: a link
// that deletes what it was handed, and messages after the box has ended, get the
// same live brush.
TEST_F(AboutBox, TheBrushLivesAsLongAsTheBox) {
    for (DWORD theme : {1u, 0u}) {
        Open(theme);
        const COLORREF want = theme == 1 ? RGB(255, 255, 255) : RGB(0x20, 0x20, 0x20);
        const HBRUSH made = app.aboutBrush;
        PictureDc paper(8, 8, RGB(1, 2, 3));
        for (int link : {IDC_LINK_SITE, IDC_LINK_PROFILE}) {
            // A link's control handle goes in lParam here, as Windows sends it; the later calls
            // pass 0, meaning no particular control.
            HBRUSH given = reinterpret_cast<HBRUSH>(AboutDlgProc(
                dialog, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(paper.dc),
                reinterpret_cast<LPARAM>(GetDlgItem(dialog, link))));
            RECT all = {0, 0, 8, 8};
            FillRect(paper.dc, &all, given);
            EXPECT_EQ(want, GetPixel(paper.dc, 4, 4)) << "theme " << theme << " link " << link;
            // If the links were handed app.aboutBrush itself, this would destroy it and the checks
            // below would fail.
            DeleteObject(given);  // as Wine's SysLink does after painting
        }
        // The first pass runs with the box open, the second after IDOK but before the window is
        // destroyed, when messages can still arrive.
        for (int closed = 0; closed < 2; ++closed) {
            if (closed) AboutDlgProc(dialog, WM_COMMAND, IDOK, 0);
            for (UINT m : {WM_CTLCOLORDLG, WM_CTLCOLORSTATIC, WM_CTLCOLORBTN, WM_CTLCOLORMSGBOX, WM_SYSCOLORCHANGE}) {
                SCOPED_TRACE(testing::Message() << "theme " << theme << " message " << m << " closed " << closed);
                INT_PTR got = AboutDlgProc(dialog, m, 0, 0);
                EXPECT_EQ(reinterpret_cast<INT_PTR>(made), got);
                EXPECT_EQ(want, BrushColour(got));
            }
        }
        DestroyWindow(dialog);
        dialog = nullptr;
        EXPECT_EQ(0u, static_cast<DWORD>(GetObjectType(made))) << "the brush outlived the box";
    }
}

// With no theme value at all the box must come out light. It is left open here for TearDown to
// destroy.
TEST_F(AboutBox, OpensWithoutAThemeSetting) {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                       L"AppsUseLightTheme");
    dialog = CreateDialogParamW(app.instance, MAKEINTRESOURCEW(IDD_ABOUT), nullptr, AboutDlgProc, 0);
    ASSERT_NE(nullptr, dialog);
    EXPECT_EQ(RGB(255, 255, 255), BrushColour(AboutDlgProc(dialog, WM_CTLCOLORDLG, 0, 0)));
    AboutDlgProc(dialog, WM_COMMAND, IDOK, 0);
}

namespace {

// The icon and the text are both statics with id -1, so GetDlgItem cannot tell them apart; the
// style's type bits can. Null when there is no such child.
HWND Label(HWND dialog) {
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        wchar_t cls[16] = {};
        GetClassNameW(child, cls, 16);
        if (_wcsicmp(cls, L"Static") == 0 && (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) != SS_ICON)
            return child;
    }
    return nullptr;
}

RECT InDialog(HWND dialog, HWND control) {
    RECT r = {};
    GetWindowRect(control, &r);
    // Converts both corners from screen to the dialog's client coordinates, the ones MapDialogRect
    // results are compared in.
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// Lines the static's own word wrapping makes of its text at its present width,
// and the width of a text in its font.
struct LabelFont {
    HWND label;
    HDC dc;
    HGDIOBJ old;
    // Measures in the label's own DC with the font it draws with, so the results agree with what
    // the control shows.
    explicit LabelFont(HWND l) : label(l), dc(GetDC(l)) {
        old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(l, WM_GETFONT, 0, 0)));
    }
    ~LabelFont() {
        // The label's font must be out of the DC before the DC is released.
        SelectObject(dc, old);
        ReleaseDC(label, dc);
    }
    int Lines(const std::wstring& text) {
        RECT client;
        GetClientRect(label, &client);
        TEXTMETRICW tm;
        GetTextMetricsW(dc, &tm);
        RECT r = {0, 0, client.right, 0};
        // Draws nothing: DT_CALCRECT only extends the rectangle downwards as words wrap at the
        // client width. A single word wider than that is not broken and still counts as one line.
        DrawTextW(dc, text.c_str(), -1, &r, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
        // Rounds up to whole lines: with a text height of 16, a bottom of 32 gives 2.
        return (r.bottom + tm.tmHeight - 1) / tm.tmHeight;
    }
    LONG Width(const std::wstring& text) {
        SIZE s = {};
        GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &s);
        return s.cx;
    }
    // A copy would restore the font and release the same DC a second time.
    LabelFont(const LabelFont&) = delete;
    LabelFont& operator=(const LabelFont&) = delete;
};

}  // namespace

TEST_F(AboutBox, BrushMessagesColourTheTextOnlyInTheDarkBox) {
    // Marker colours that the box does not use, so an untouched DC can be told from one that was
    // set.
    const COLORREF text = RGB(1, 2, 3), back = RGB(4, 5, 6);
    for (DWORD theme : {1u, 0u}) {
        Open(theme);
        HDC dc = CreateCompatibleDC(nullptr);
        for (UINT m : {WM_CTLCOLORDLG, WM_CTLCOLORSTATIC, WM_CTLCOLORBTN, WM_CTLCOLORMSGBOX}) {
            for (HWND control : {Label(dialog), GetDlgItem(dialog, IDC_LINK_SITE), GetDlgItem(dialog, IDOK)}) {
                SCOPED_TRACE(testing::Message() << "theme " << theme << " message " << m << " control "
                                                << GetDlgCtrlID(control));
                SetTextColor(dc, text);
                SetBkColor(dc, back);
                SetBkMode(dc, OPAQUE);
                AboutDlgProc(dialog, m, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control));
                if (theme == 0 && m == WM_CTLCOLORSTATIC) {
                    COLORREF got = GetTextColor(dc);
                    // Asks for a light shade, not an exact one, so the text colour may be adjusted
                    // without changing this test.
                    EXPECT_TRUE(GetRValue(got) >= 0xC0 && GetGValue(got) >= 0xC0 && GetBValue(got) >= 0xC0)
                        << "text colour " << std::hex << got << " is not light";
                    EXPECT_EQ(RGB(0x20, 0x20, 0x20), GetBkColor(dc));
                } else {
                    EXPECT_EQ(text, GetTextColor(dc));
                    EXPECT_EQ(back, GetBkColor(dc));
                }
                // The mode stays opaque in every case, so dark text cells are filled with the
                // background colour, which is why that must match the box.
                EXPECT_EQ(OPAQUE, GetBkMode(dc));
            }
        }
        DeleteDC(dc);
        AboutDlgProc(dialog, WM_COMMAND, IDCANCEL, 0);
        DestroyWindow(dialog);
        dialog = nullptr;
    }
}

// Wine's SysLink deletes the brush it is handed at each paint; every later
// control and repaint must still get a live brush of the box's colour.
TEST_F(AboutBox, BrushStaysUsableAfterTheBoxHasPainted) {
    for (DWORD theme : {1u, 0u}) {
        Open(theme);
        ShowWindow(dialog, SW_SHOWNA);
        // The second round paints after the first may have cost a brush, so a brush that survives
        // a single paint is not enough.
        for (int round = 0; round < 2; ++round) {
            RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
            PumpMessages();
        }
        COLORREF want = theme == 1 ? RGB(255, 255, 255) : RGB(0x20, 0x20, 0x20);
        HBRUSH last = nullptr;
        for (UINT m : {WM_CTLCOLORDLG, WM_CTLCOLORSTATIC, WM_CTLCOLORBTN, WM_CTLCOLORMSGBOX, WM_SYSCOLORCHANGE}) {
            last = reinterpret_cast<HBRUSH>(AboutDlgProc(dialog, m, 0, 0));
            EXPECT_EQ(OBJ_BRUSH, static_cast<DWORD>(GetObjectType(last))) << "theme " << theme << " message " << m;
            EXPECT_EQ(want, BrushColour(reinterpret_cast<INT_PTR>(last)));
        }
        AboutDlgProc(dialog, WM_COMMAND, IDOK, 0);
        DestroyWindow(dialog);
        dialog = nullptr;
        EXPECT_EQ(0u, static_cast<DWORD>(GetObjectType(last))) << "the brush outlived the box";
    }
}

TEST_F(AboutBox, OnlyTheDarkBoxGetsTheDarkTitleBar) {
    for (DWORD theme : {1u, 0u}) {
        // Must exist before the box opens, as the title bar call is expected during creation.
        ThemeCallRecorder recorder;
        Open(theme);
        std::vector<std::wstring> want;
        if (theme == 0) want = {L"DwmSetWindowAttribute 20 1 4"};
        EXPECT_EQ(want, recorder.Texts()) << "theme " << theme;
        for (const auto& call : recorder.Calls()) EXPECT_EQ(dialog, call.window);
        AboutDlgProc(dialog, WM_COMMAND, IDOK, 0);
        DestroyWindow(dialog);
        dialog = nullptr;
    }
}

TEST_F(AboutBox, LineOfTextOpensWholeOnOneLineLeftOfTheLinks) {
    Open(1);
    HWND label = Label(dialog);
    ASSERT_NE(nullptr, label);
    RECT box = InDialog(dialog, label);
    LONG column = InDialog(dialog, GetDlgItem(dialog, IDC_LINK_SITE)).left;
    EXPECT_EQ(column, InDialog(dialog, GetDlgItem(dialog, IDC_LINK_PROFILE)).left);
    LabelFont font(label);
    EXPECT_EQ(1, font.Lines(L"Nubrel, v0. By Corvanta."));
    EXPECT_LE(box.right, column);
    // The template's x, y, width and height as edges in dialog units; MapDialogRect turns them
    // into pixels for the dialog's font.
    RECT designed = {41, 17, 41 + 79, 17 + 8};
    MapDialogRect(dialog, &designed);
    EXPECT_EQ(designed.left, box.left);
    EXPECT_EQ(designed.top, box.top);
    EXPECT_EQ(designed.bottom - designed.top, box.bottom - box.top) << "only the width may change";
}

TEST_F(AboutBox, LabelWidensOnlyWhenItMustAndNeverOverTheLinks) {
    Open(1);
    HWND label = Label(dialog);
    ASSERT_NE(nullptr, label);
    RECT designed = {41, 17, 41 + 79, 17 + 8};
    MapDialogRect(dialog, &designed);
    const LONG width = designed.right - designed.left, height = designed.bottom - designed.top;
    const LONG column = InDialog(dialog, GetDlgItem(dialog, IDC_LINK_SITE)).left;
    // Pixels from the label's left edge to the links, the widest the label may become.
    const LONG room = column - designed.left;

    // Texts just inside and just outside the room, whatever the font measures.
    std::wstring inside = L"Nubrel", outside;
    {
        LabelFont font(label);
        ASSERT_LT(font.Width(inside), width);
        while (font.Width(inside + L"i") <= room) inside += L"i";
        // One letter more than the longest text that fits, so the two lie on either side of the
        // limit.
        outside = inside + L"i";
        ASSERT_GT(font.Width(inside), width) << "the room is no wider than the label";
    }
    // `widened` is true where the text must get a wider label; false covers both a text that
    // already fits and one too wide even for the whole room.
    const struct { const wchar_t* name; std::wstring text; bool widened; } cases[] = {
        {L"short", L"Nubrel", false},
        {L"the box's own", L"Nubrel, v0. By Corvanta.", true},
        {L"just fits the room", inside, true},
        {L"just too wide for the room", outside, false},
        {L"far too wide", L"Nubrel, v0. By Corvanta, who draws lines for a living and likes it.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Back to the designed size, since the case before may have widened the label.
        SetWindowPos(label, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        SetWindowTextW(label, c.text.c_str());
        FitAboutLabel(dialog);
        RECT box = InDialog(dialog, label);
        EXPECT_EQ(designed.left, box.left);
        EXPECT_EQ(height, box.bottom - box.top);
        EXPECT_LE(box.right, column);
        LabelFont font(label);
        if (c.widened || font.Width(c.text) <= width) {
            EXPECT_EQ(1, font.Lines(c.text));
            // A short text keeps the designed width and a widened label gets exactly its text's
            // width: with a width of 100, a text of 60 gives 100 and one of 130 gives 130.
            EXPECT_EQ(std::max(width, font.Width(c.text)), box.right - box.left);
        } else {
            EXPECT_EQ(width, box.right - box.left) << "left as it was";
        }
    }
}
