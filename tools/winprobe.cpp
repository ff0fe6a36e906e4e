// winprobe: shows the e2e tests what X cannot: Win32 windows, their classes,
// client areas and child texts, run in the same Wine prefix as the program.
//   winprobe windows [all]          one JSON line per top-level window
//   winprobe hold PATH SECONDS      opens PATH for reading, sharing reads only,
//                                   until SECONDS pass or stdin gets a line
//   winprobe window TITLE X Y W H   a plain top-level window to take activation
//   winprobe keepalive              keeps the prefix's desktop up until stdin gets a line
//   winprobe kill PID               TerminateProcess, as a crash would end it
//   winprobe post HWND MSG WPARAM LPARAM
//   winprobe sync HWND [painted]    returns once HWND's thread has handled the input so
//                                   far (and painted what it had to)
//   winprobe extent FACE POINTS WEIGHT TEXT
//                                   the size of TEXT in the font a dialog template
//                                   with that font gets, as {"cx":..,"cy":..}
// Menus live in their owner's process under Wine: GetMenuItemCount of another
// program's menu fails, so menus are checked by using them.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/winprobe_sync.h"

namespace {

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                   nullptr, 0, nullptr, nullptr);
    std::string out(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], size,
                        nullptr, nullptr);
    return out;
}

std::string Json(const std::wstring& text) {
    std::string out = "\"";
    for (unsigned char c : Utf8(text)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string Num(long long value) { return std::to_string(value); }

std::string Handle(HWND window) {
    return Num(static_cast<long long>(reinterpret_cast<INT_PTR>(window)));
}

std::string Rect(const RECT& r) {
    return "[" + Num(r.left) + "," + Num(r.top) + "," + Num(r.right) + "," + Num(r.bottom) + "]";
}

std::wstring ClassOf(HWND window) {
    WCHAR name[256] = {};
    GetClassNameW(window, name, 256);
    return name;
}

// The text Wine keeps for the window: asking the owner with WM_GETTEXT (as
// GetWindowTextW does across processes in Wine) can block on a busy program.
std::wstring TextOf(HWND window) {
    WCHAR text[1024] = {};
    InternalGetWindowText(window, text, 1024);
    return text;
}

BOOL CALLBACK CollectWindow(HWND window, LPARAM list) {
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
    return TRUE;
}

std::string ChildJson(HWND child) {
    LONG style = GetWindowLongW(child, GWL_STYLE);
    RECT r = {};
    GetWindowRect(child, &r);
    std::string out = "{\"hwnd\":" + Handle(child) + ",\"class\":" + Json(ClassOf(child)) +
                      ",\"text\":" + Json(TextOf(child)) + ",\"id\":" + Num(GetDlgCtrlID(child)) +
                      ",\"style\":" + Num(static_cast<DWORD>(style)) +
                      ",\"visible\":" + (IsWindowVisible(child) ? "true" : "false") +
                      ",\"rect\":" + Rect(r);
    if (ClassOf(child) == L"Static" || ClassOf(child) == L"STATIC") {
        bool iconStyle = (style & SS_TYPEMASK) == SS_ICON;
        DWORD_PTR icon = 0;
        if (iconStyle)
            SendMessageTimeoutW(child, STM_GETICON, 0, 0, SMTO_ABORTIFHUNG, 500, &icon);
        out += std::string(",\"ss_icon\":") + (iconStyle ? "true" : "false") +
               ",\"has_icon\":" + (icon ? "true" : "false");
    }
    return out + "}";
}

std::string WindowJson(HWND window) {
    DWORD pid = 0;
    DWORD tid = GetWindowThreadProcessId(window, &pid);
    RECT frame = {}, client = {};
    GetWindowRect(window, &frame);
    GetClientRect(window, &client);
    POINT origin = {0, 0};
    ClientToScreen(window, &origin);
    std::vector<HWND> children;
    EnumChildWindows(window, CollectWindow, reinterpret_cast<LPARAM>(&children));
    std::string kids;
    for (HWND child : children) kids += (kids.empty() ? "" : ",") + ChildJson(child);
    return "{\"hwnd\":" + Handle(window) + ",\"pid\":" + Num(pid) + ",\"tid\":" + Num(tid) +
           ",\"class\":" + Json(ClassOf(window)) + ",\"title\":" + Json(TextOf(window)) +
           ",\"rect\":" + Rect(frame) + ",\"client\":[" + Num(client.right - client.left) + "," +
           Num(client.bottom - client.top) + "],\"origin\":[" + Num(origin.x) + "," +
           Num(origin.y) + "],\"enabled\":" + (IsWindowEnabled(window) ? "true" : "false") +
           ",\"visible\":" + (IsWindowVisible(window) ? "true" : "false") +
           ",\"iconic\":" + (IsIconic(window) ? "true" : "false") +
           ",\"foreground\":" + (GetForegroundWindow() == window ? "true" : "false") +
           ",\"owner\":" + Handle(GetWindow(window, GW_OWNER)) +
           ",\"xid\":" + Num(static_cast<long long>(reinterpret_cast<INT_PTR>(
                               GetPropW(window, L"__wine_x11_whole_window")))) +
           ",\"style\":" + Num(static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE))) +
           ",\"children\":[" + kids + "]}";
}

void Print(const std::string& line) {
    fwrite(line.data(), 1, line.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

int ListWindows(bool all) {
    std::vector<HWND> windows;
    EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&windows));
    for (HWND window : windows)
        if (all || IsWindowVisible(window)) Print(WindowJson(window));
    return 0;
}

HWND ParseHandle(const char* text) {
    return reinterpret_cast<HWND>(static_cast<INT_PTR>(strtoll(text, nullptr, 0)));
}

DWORD WINAPI ReadOneLine(LPVOID input) {
    char c;
    DWORD got = 0;
    while (ReadFile(static_cast<HANDLE>(input), &c, 1, &got, nullptr) && got == 1 && c != '\n') {
    }
    return 0;
}

// Returns when stdin has a line or is closed, or when the time is up.
void WaitForRelease(DWORD milliseconds) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE reader = CreateThread(nullptr, 0, ReadOneLine, input, 0, nullptr);
    if (reader) {
        WaitForSingleObject(reader, milliseconds);
        CloseHandle(reader);
    } else {
        Sleep(milliseconds);
    }
}

int Hold(const char* path, double seconds) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        Print("{\"held\":false,\"error\":" + Num(GetLastError()) + "}");
        return 1;
    }
    Print("{\"held\":true}");
    WaitForRelease(static_cast<DWORD>(seconds * 1000));
    CloseHandle(file);
    Print("{\"released\":true}");
    return 0;
}

LRESULT CALLBACK PlainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

DWORD WINAPI QuitOnInput(LPVOID thread) {
    WaitForRelease(INFINITE);
    PostThreadMessageW(static_cast<DWORD>(reinterpret_cast<INT_PTR>(thread)), WM_QUIT, 0, 0);
    return 0;
}

int PlainWindow(const char* title, int x, int y, int w, int h) {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = PlainProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = L"WinprobePlain";
    RegisterClassW(&wc);
    HWND window = CreateWindowExA(0, "WinprobePlain", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, x, y,
                                  w, h, nullptr, nullptr, wc.hInstance, nullptr);
    if (!window) return 1;
    Print("{\"hwnd\":" + Handle(window) + "}");
    CreateThread(nullptr, 0, QuitOnInput,
                 reinterpret_cast<LPVOID>(static_cast<INT_PTR>(GetCurrentThreadId())), 0, nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}

// Wine ends the desktop process a few seconds after its last user: a program
// started while it shuts down can hang. One quiet user keeps it up.
int KeepAlive() {
    HWND window = CreateWindowExW(0, L"Static", L"winprobe keepalive", WS_POPUP, 0, 0, 1, 1, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
    Print("{\"hwnd\":" + Handle(window) + "}");
    WaitForRelease(INFINITE);
    if (window) DestroyWindow(window);
    return 0;
}

int Kill(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (!process) return 1;
    BOOL ok = TerminateProcess(process, 99);
    WaitForSingleObject(process, 5000);
    CloseHandle(process);
    return ok ? 0 : 1;
}

// An edit or combo box keeps its text itself, so ask the control (with a timeout,
// since the owner may be busy in a modal loop).
int ControlText(HWND control) {
    wchar_t text[2048] = {};
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(control, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                             3000, &result))
        return 1;
    Print("{\"text\":" + Json(text) + "}");
    return 0;
}

int ComboItems(HWND combo) {
    DWORD_PTR count = 0;
    if (!SendMessageTimeoutW(combo, CB_GETCOUNT, 0, 0, SMTO_ABORTIFHUNG, 3000, &count)) return 1;
    for (DWORD_PTR i = 0; i < count; ++i) {
        wchar_t text[2048] = {};
        DWORD_PTR length = 0, ignored = 0;
        if (!SendMessageTimeoutW(combo, CB_GETLBTEXTLEN, i, 0, SMTO_ABORTIFHUNG, 3000, &length) ||
            length >= 2048 ||
            !SendMessageTimeoutW(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                                 3000, &ignored))
            return 1;
        Print("{\"text\":" + Json(text) + "}");
    }
    return 0;
}

// A dialog's DS_SETFONT font is made this way: the point size at the screen's
// vertical DPI, as a negative (character) height.
int Extent(const char* face, int points, int weight, const char* text) {
    wchar_t wideFace[LF_FACESIZE] = {}, wideText[1024] = {};
    MultiByteToWideChar(CP_ACP, 0, face, -1, wideFace, LF_FACESIZE);
    int length = MultiByteToWideChar(CP_ACP, 0, text, -1, wideText, 1024);
    if (length <= 0) return 1;
    HDC screen = GetDC(nullptr);
    HFONT font = CreateFontW(-MulDiv(points, GetDeviceCaps(screen, LOGPIXELSY), 72), 0, 0, 0, weight,
                             FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, PROOF_QUALITY, FF_DONTCARE, wideFace);
    HGDIOBJ old = SelectObject(screen, font);
    SIZE size = {};
    BOOL ok = GetTextExtentPoint32W(screen, wideText, length - 1, &size);
    SelectObject(screen, old);
    DeleteObject(font);
    ReleaseDC(nullptr, screen);
    if (!ok) return 1;
    Print("{\"cx\":" + Num(size.cx) + ",\"cy\":" + Num(size.cy) + "}");
    return 0;
}

int Sync(HWND window, bool painted) {
    bool allPainted = true;
    if (!SyncWindow(window, painted, &allPainted)) return 1;
    Print(std::string("{\"synced\":true,\"painted\":") + (allPainted ? "true" : "false") + "}");
    return 0;
}

int Usage() {
    fprintf(stderr,
            "usage: winprobe windows [all] | hold PATH SECONDS |\n"
            "       window TITLE X Y W H | keepalive | kill PID | post HWND MSG WPARAM LPARAM |\n"
            "       sync HWND [painted] | text HWND | items HWND | extent FACE POINTS WEIGHT TEXT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    std::string command = argv[1];
    if (command == "windows") return ListWindows(argc > 2 && std::string(argv[2]) == "all");
    if (command == "hold" && argc == 4) return Hold(argv[2], atof(argv[3]));
    if (command == "window" && argc == 7)
        return PlainWindow(argv[2], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), atoi(argv[6]));
    if (command == "keepalive") return KeepAlive();
    if (command == "kill" && argc == 3) return Kill(static_cast<DWORD>(strtoul(argv[2], nullptr, 0)));
    if (command == "sync" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "painted")))
        return Sync(ParseHandle(argv[2]), argc == 4);
    if (command == "text" && argc == 3) return ControlText(ParseHandle(argv[2]));
    if (command == "items" && argc == 3) return ComboItems(ParseHandle(argv[2]));
    if (command == "extent" && argc == 6) return Extent(argv[2], atoi(argv[3]), atoi(argv[4]), argv[5]);
    if (command == "post" && argc == 6)
        return PostMessageW(ParseHandle(argv[2]), static_cast<UINT>(strtoul(argv[3], nullptr, 0)),
                            static_cast<WPARAM>(strtoull(argv[4], nullptr, 0)),
                            static_cast<LPARAM>(strtoll(argv[5], nullptr, 0)))
                   ? 0
                   : 1;
    return Usage();
}
