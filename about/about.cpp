#include "about/about.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <cwchar>

#include "core/app_state.h"
#include "core/theme.h"
#include "links.h"
#include "res/resource.h"

const wchar_t kSiteUrl[] = NUBREL_SITE_URL;
const wchar_t kProfileUrl[] = NUBREL_PROFILE_URL;

namespace {

const COLORREF kLightBackground = RGB(0xFF, 0xFF, 0xFF);
const COLORREF kDarkBackground = RGB(0x20, 0x20, 0x20);
const COLORREF kDarkText = RGB(0xFF, 0xFF, 0xFF);

void OpenLink(int control) {
    const wchar_t* url = control == IDC_LINK_SITE ? kSiteUrl : kProfileUrl;
    ShellExecuteW(nullptr, L"open", url, nullptr, nullptr, SW_SHOWNORMAL);
}

// Wine's SysLink deletes the brush its WM_CTLCOLORSTATIC returns once it has painted
// with it. A link gets the DC's own brush in the box's colour, which no delete
// touches, so the box's brush lives exactly as long as the box.
HBRUSH LinkBrush(HDC dc) {
    SetDCBrushColor(dc, app.aboutColour);
    return static_cast<HBRUSH>(GetStockObject(DC_BRUSH));
}

bool IsLink(HWND control) {
    int id = control ? GetDlgCtrlID(control) : 0;
    return id == IDC_LINK_SITE || id == IDC_LINK_PROFILE;
}

// The line of text: the one static that shows words, not the icon.
HWND AboutLabel(HWND dialog) {
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        wchar_t cls[16] = {};
        GetClassNameW(child, cls, 16);
        LONG style = GetWindowLongW(child, GWL_STYLE);
        if (_wcsicmp(cls, L"Static") == 0 && (style & SS_TYPEMASK) != SS_ICON) return child;
    }
    return nullptr;
}

RECT RectInDialog(HWND dialog, HWND control) {
    RECT r = {};
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

}  // namespace

void FitAboutLabel(HWND dialog) {
    HWND label = AboutLabel(dialog);
    HWND site = GetDlgItem(dialog, IDC_LINK_SITE);
    HWND profile = GetDlgItem(dialog, IDC_LINK_PROFILE);
    if (!label || !site || !profile) return;

    wchar_t text[256] = {};
    int length = GetWindowTextW(label, text, 256);
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(label, WM_GETFONT, 0, 0));
    SIZE extent = {};
    HDC dc = GetDC(label);
    HGDIOBJ oldFont = font ? SelectObject(dc, font) : nullptr;
    GetTextExtentPoint32W(dc, text, length, &extent);
    if (oldFont) SelectObject(dc, oldFont);
    ReleaseDC(label, dc);

    RECT box = RectInDialog(dialog, label);
    if (extent.cx <= box.right - box.left) return;
    LONG column = std::min(RectInDialog(dialog, site).left, RectInDialog(dialog, profile).left);
    if (box.left + extent.cx > column) return;  // wider than the room there is: left as it was
    SetWindowPos(label, nullptr, 0, 0, extent.cx, box.bottom - box.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR CALLBACK AboutDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    app.clientCursor = LoadCursorW(nullptr, IDC_ARROW);
    SetCursor(app.clientCursor);

    switch (message) {
    case WM_INITDIALOG:
    {
        const bool light = IsLightAppThemeOrDefault();
        app.aboutColour = light ? kLightBackground : kDarkBackground;
        app.aboutBrush = CreateSolidBrush(app.aboutColour);
        if (!light) ApplyDarkTitleBar(dialog);
    }
        FitAboutLabel(dialog);
        return TRUE;

    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK:
        case IDCANCEL:
            // The brush goes with the window: it may still paint until it is destroyed.
            EndDialog(dialog, LOWORD(wParam));
            break;
        case IDC_LINK_SITE:
        case IDC_LINK_PROFILE:
            OpenLink(LOWORD(wParam));
            break;
        }
        return TRUE;

    // A SysLink reports a click or Enter only through WM_NOTIFY. The address
    // opened is always the control's own constant, never one from the message.
    case WM_NOTIFY: {
        const NMHDR* note = reinterpret_cast<const NMHDR*>(lParam);
        if ((note->code == NM_CLICK || note->code == NM_RETURN) &&
            (note->idFrom == IDC_LINK_SITE || note->idFrom == IDC_LINK_PROFILE))
            OpenLink(static_cast<int>(note->idFrom));
        return FALSE;
    }

    // The label and the links draw their text with this DC. On the dark box the
    // default black text and white text background would show as white bands;
    // the light box leaves the DC to the platform's defaults.
    case WM_CTLCOLORSTATIC: {
        HDC dc = reinterpret_cast<HDC>(wParam);
        if (app.aboutColour == kDarkBackground) {
            SetTextColor(dc, kDarkText);
            SetBkColor(dc, kDarkBackground);
        }
        HBRUSH brush = IsLink(reinterpret_cast<HWND>(lParam)) ? LinkBrush(dc) : app.aboutBrush;
        return reinterpret_cast<INT_PTR>(brush);
    }

    case WM_CTLCOLORDLG:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORMSGBOX:
    case WM_SYSCOLORCHANGE:
        return reinterpret_cast<INT_PTR>(app.aboutBrush);

    case WM_DESTROY:
        DeleteObject(app.aboutBrush);
        app.aboutBrush = nullptr;
        return FALSE;
    }
    return FALSE;
}
