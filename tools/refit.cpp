// refit: keeps the program's main window maximised to the screen, for run.sh's
// page, whose screen follows the browser window and has no taskbar. Every few
// times a second:
// - a window that can be maximised (no owner, a sizing frame and a maximise
//   box: the main window, never a dialog) and is not, is maximised: at its first
//   show (run.sh starts the program itself, with no show state of its own, so
//   that it sees how the program ends), after a minimise, which the page would
//   otherwise never undo, and after a restore, which leaves a small window on
//   a black desktop;
// - a maximised window that is not where maximising puts it is put back there.
//   Under Wine a maximised window that the window manager grows before Wine has
//   read the new screen size stays at the old one (its size is held to the old
//   screen's largest), and no display-change message follows;
// - when the screen's size changes, a dialog that was centred on it (a message
//   box shown before the page gave its size) is centred again.
// It runs until it is ended.
#include <windows.h>

#include <cstdlib>

namespace {

RECT lastWork;  // the work area at the last look, to see it change

bool CanMaximise(HWND window) {
    LONG style = GetWindowLongW(window, GWL_STYLE);
    const LONG needed = WS_CAPTION | WS_THICKFRAME | WS_MAXIMIZEBOX;
    return (style & needed) == needed && !(style & WS_CHILD) && !GetWindow(window, GW_OWNER);
}

// The rectangle that maximising gives: the work area with the frame just outside it.
void Refit(HWND window, const RECT& work) {
    RECT want = work;
    int padding = GetSystemMetrics(SM_CXPADDEDBORDER);
    InflateRect(&want, GetSystemMetrics(SM_CXFRAME) + padding, GetSystemMetrics(SM_CYFRAME) + padding);
    RECT now;
    if (GetWindowRect(window, &now) && !EqualRect(&now, &want))
        SetWindowPos(window, nullptr, want.left, want.top, want.right - want.left,
                     want.bottom - want.top, SWP_NOZORDER | SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS);
}

bool IsDialog(HWND window) {
    wchar_t name[16];
    return GetClassNameW(window, name, 16) && lstrcmpW(name, L"#32770") == 0;
}

POINT Centre(const RECT& r) {
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

// A dialog centred on the old work area, within a pixel or two, to the new one's centre.
void Recentre(HWND window, const RECT& old, const RECT& work) {
    RECT now;
    if (!GetWindowRect(window, &now)) return;
    POINT at = Centre(now), was = Centre(old), to = Centre(work);
    if (abs(at.x - was.x) > 2 || abs(at.y - was.y) > 2) return;
    SetWindowPos(window, nullptr, now.left + to.x - at.x, now.top + to.y - at.y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS);
}

struct Look {
    RECT work;
    bool moved;  // the work area is not the last look's
};

BOOL CALLBACK LookAt(HWND window, LPARAM param) {
    const Look& look = *reinterpret_cast<const Look*>(param);
    if (!IsWindowVisible(window)) return TRUE;
    if (CanMaximise(window) && (IsIconic(window) || !IsZoomed(window))) {
        // Async: the program may be busy, and this must not wait for it.
        ShowWindowAsync(window, SW_MAXIMIZE);
    } else if (IsZoomed(window)) {
        MONITORINFO monitor = {};
        monitor.cbSize = sizeof monitor;
        if (GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor))
            Refit(window, monitor.rcWork);
    } else if (look.moved && IsDialog(window) && !IsIconic(window)) {
        Recentre(window, lastWork, look.work);
    }
    return TRUE;
}

bool PrimaryWork(RECT* work) {
    MONITORINFO monitor = {};
    monitor.cbSize = sizeof monitor;
    if (!GetMonitorInfoW(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor)) return false;
    *work = monitor.rcWork;
    return true;
}

void CALLBACK LookAtAll(HWND, UINT, UINT_PTR, DWORD) {
    Look look = {};
    if (!PrimaryWork(&look.work)) return;
    look.moved = !EqualRect(&look.work, &lastWork);
    EnumWindows(LookAt, reinterpret_cast<LPARAM>(&look));
    lastWork = look.work;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    PrimaryWork(&lastWork);
    if (!SetTimer(nullptr, 0, 250, LookAtAll)) return 1;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    return 0;
}
