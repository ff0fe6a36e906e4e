#include "app/window.h"

#include "about/about.h"
#include "core/app_state.h"
#include "canvas/canvas.h"
#include "res/resource.h"
#include "storage/picture/paint.h"
#include "storage/drawing_record.h"
#include "storage/picture/save.h"
#include "storage/picture/snapshot.h"
#include "storage/history/history.h"
#include "storage/history/stroke_log.h"
#include "storage/history/undo.h"
#include "storage/files/workfolder.h"

namespace {

// Pointer positions are two unsigned 16-bit halves of lParam.
POINT PointerAt(LPARAM lParam) {
    // An lParam of 0x00640032 gives x = 50 and y = 100.
    POINT at = {static_cast<LONG>(LOWORD(lParam)), static_cast<LONG>(HIWORD(lParam))};
    return at;
}

// An undo or a redo (ignored during a stroke), between the records that let a
// death part way through it be finished at the next start. Steps kept in memory
// go into the files first, so the step gets such a record whenever they can.
void StepCommand(HWND window, bool undo) {
    if (!app.strokeActive) WriteHeldSteps();
    SaveStepRecord(undo ? kUndoing : kRedoing);
    if (undo) UndoStep(window);
    else RedoStep(window);
    SaveDrawingRecord(StrokeOpenOrSettled());
}

}  // namespace

void RegisterMainClass(HINSTANCE instance) {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = MainWndProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_APP));
    wc.hIconSm = wc.hIcon;
    // A system colour passes for a brush only as its index plus one, which keeps index 0 from
    // reading as a null brush.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszMenuName = MAKEINTRESOURCEW(IDR_MAIN);
    wc.lpszClassName = app.windowClassName;
    RegisterClassExW(&wc);
}

HWND CreateMainWindow(HINSTANCE instance) {
    // WM_CREATE arrives inside this call, so UpdateCanvasRect has run before the handle is
    // returned. A failure returns null.
    return CreateWindowExW(0, app.windowClassName, app.title, WS_OVERLAPPEDWINDOW,
                           CW_USEDEFAULT, CW_USEDEFAULT, 640, 640, nullptr, nullptr, instance,
                           nullptr);
}

LRESULT CALLBACK MainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE:
    case WM_SIZE: UpdateCanvasRect(window); return 0;
    case WM_DESTROY:
        ReleaseSnapshotView();  // a stroke's, so its files can go
        ReleaseStrokeLog();
        RemoveWorkFolder();
        PostQuitMessage(0);
        return 0;
    case WM_ENDSESSION:
        // The process ends without WM_DESTROY: the files stay for the next start.
        if (wParam) OnSessionEnd();
        return 0;
    case WM_ACTIVATE: OnCanvasActivate(window); return 0;
    case WM_PAINT: PaintFromSnapshot(window); return 0;
    case WM_SETCURSOR: return OnSetCursor(LOWORD(lParam));
    case WM_MOUSEMOVE:
        OnPointerMove(window, PointerAt(lParam), (wParam & MK_LBUTTON) != 0);
        return 0;
    case WM_LBUTTONDOWN: OnButtonDown(window, PointerAt(lParam)); return 0;
    case WM_LBUTTONUP: OnButtonUp(window, PointerAt(lParam)); return 0;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case CMD_ABOUT:
            DialogBoxParamW(app.instance, MAKEINTRESOURCEW(IDD_ABOUT), window, AboutDlgProc, 0);
            return 0;
        case CMD_EXIT: DestroyWindow(window); return 0;
        case CMD_SAVE: SaveArtwork(window); return 0;
        case CMD_TOOL_NONE: SelectTool(TOOL_NONE); return 0;
        case CMD_TOOL_FREEHAND: SelectTool(TOOL_FREEHAND); return 0;
        case CMD_TOOL_RAYS: SelectTool(TOOL_RAYS); return 0;
        case CMD_CLEAR: OnClearCommand(window); return 0;
        case CMD_UNDO: StepCommand(window, true); return 0;
        case CMD_REDO: StepCommand(window, false); return 0;
        }
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

int RunMessageLoop(HACCEL accelerators) {
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0)) {
        // A translated key has already been sent as a command, so dispatching it too would handle
        // it twice.
        if (!TranslateAcceleratorW(msg.hwnd, accelerators, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    return static_cast<int>(msg.wParam);
}
