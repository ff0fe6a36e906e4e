// refit: keeps maximised windows filling the screen when its size changes, as
// Windows does itself. Under Wine a maximised window that the window manager
// grows before Wine has read the new screen size stays at the old one (its size
// is held to the old screen's largest), and no display-change message follows,
// so run.sh runs this beside the program on the display that follows the
// browser window: a few times a second it puts every maximised window that is
// not where maximising puts it back there. It runs until it is ended.
#include <windows.h>

namespace {

// The rectangle that maximising gives: the work area with the frame just outside it.
BOOL CALLBACK RefitWindow(HWND window, LPARAM) {
    if (!IsWindowVisible(window) || !IsZoomed(window)) return TRUE;
    MONITORINFO monitor = {};
    monitor.cbSize = sizeof monitor;
    if (!GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor)) return TRUE;
    RECT want = monitor.rcWork;
    int padding = GetSystemMetrics(SM_CXPADDEDBORDER);
    InflateRect(&want, GetSystemMetrics(SM_CXFRAME) + padding, GetSystemMetrics(SM_CYFRAME) + padding);
    RECT now;
    if (GetWindowRect(window, &now) && !EqualRect(&now, &want))
        SetWindowPos(window, nullptr, want.left, want.top, want.right - want.left,
                     want.bottom - want.top, SWP_NOZORDER | SWP_NOACTIVATE);
    return TRUE;
}

void CALLBACK RefitAll(HWND, UINT, UINT_PTR, DWORD) {
    EnumWindows(RefitWindow, 0);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    if (!SetTimer(nullptr, 0, 250, RefitAll)) return 1;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    return 0;
}
