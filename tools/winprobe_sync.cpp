#include "tools/winprobe_sync.h"

namespace {

bool RoundTrip(HWND window) {
    DWORD_PTR ignored = 0;
    return SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &ignored) != 0;
}

BOOL CALLBACK FindUnpainted(HWND child, LPARAM found) {
    if (!GetUpdateRect(child, nullptr, FALSE)) return TRUE;
    *reinterpret_cast<bool*>(found) = true;
    return FALSE;
}

// Whether the window or one of its controls still has a part to paint.
bool Unpainted(HWND window) {
    bool found = GetUpdateRect(window, nullptr, FALSE) != 0;
    if (!found) EnumChildWindows(window, FindUnpainted, reinterpret_cast<LPARAM>(&found));
    return found;
}

}  // namespace

// A sent message is answered between two of the thread's messages, but it
// overtakes queued input, and input from X is queued only when the thread reads
// its X connection, which it does when it waits with nothing else to do. So the
// round trips go on, each after a yield to the thread, until five in a row see no
// new input reach the server. With "painted", it then waits until the window has
// nothing left to paint, its controls included (a paint comes when the queue is empty).
bool SyncWindow(HWND window, bool painted, bool* allPainted) {
    LASTINPUTINFO last = {sizeof last, 0};
    GetLastInputInfo(&last);
    for (int quiet = 0, rounds = 0; quiet < 5; ++rounds) {
        if (rounds == 1000 || !RoundTrip(window)) return false;
        SwitchToThread();
        LASTINPUTINFO now = {sizeof now, 0};
        GetLastInputInfo(&now);
        quiet = now.dwTime == last.dwTime ? quiet + 1 : 0;
        last = now;
    }
    // A window Wine holds back from painting (not mapped yet, say) is reported, not waited for.
    DWORD start = GetTickCount();
    while (painted && Unpainted(window) && GetTickCount() - start < 10000) Sleep(10);
    if (painted && !RoundTrip(window)) return false;
    *allPainted = !painted || !Unpainted(window);
    return true;
}

