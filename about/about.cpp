#include "about/about.h"

#include <commctrl.h>
#include <shellapi.h>

#include "app/app_state.h"
#include "app/theme.h"
#include "links.h"
#include "res/resource.h"

const wchar_t kSiteUrl[] = NUBREL_SITE_URL;
const wchar_t kProfileUrl[] = NUBREL_PROFILE_URL;

namespace {

void OpenLink(int control) {
    const wchar_t* url = control == IDC_LINK_SITE ? kSiteUrl : kProfileUrl;
    ShellExecuteW(nullptr, L"open", url, nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace

INT_PTR CALLBACK AboutDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    app.clientCursor = LoadCursorW(nullptr, IDC_ARROW);
    SetCursor(app.clientCursor);

    switch (message) {
    case WM_INITDIALOG:
        if (IsLightAppThemeOrDefault()) {
            app.aboutBrush = CreateSolidBrush(RGB(0xFF, 0xFF, 0xFF));
        } else {
            app.aboutBrush = CreateSolidBrush(RGB(0x20, 0x20, 0x20));
            ApplyDarkTitleBar(dialog);
        }
        return TRUE;

    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK:
        case IDCANCEL:
            DeleteObject(app.aboutBrush);
            app.aboutBrush = nullptr;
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

    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORMSGBOX:
    case WM_SYSCOLORCHANGE:
        return reinterpret_cast<INT_PTR>(app.aboutBrush);
    }
    return FALSE;
}
