// Measures the costs the program pays on its hot paths, at three canvas sizes:
// a whole snapshot, a repaint, and one drawn segment, whole and patched in place;
// then repaints, whole and of a small exposure, against the LoadImageW way.
// Run it with tools/bench.sh, which gives it a screen large enough.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "app/app_state.h"
#include "app/window.h"
#include "res/resource.h"
#include "storage/paint.h"
#include "storage/snapshot.h"
#include "storage/workfiles.h"

namespace {

const int kRuns = 200;

double Now() {
    static LARGE_INTEGER frequency = {};
    if (!frequency.QuadPart) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return 1000.0 * static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

double MedianMs(int runs, const std::function<void(int)>& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        double start = Now();
        work(i);
        times.push_back(Now() - start);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

void SetClientSize(HWND window, int width, int height) {
    RECT outer, inner;
    GetWindowRect(window, &outer);
    GetClientRect(window, &inner);
    SetWindowPos(window, nullptr, 0, 0, width + (outer.right - outer.left) - inner.right,
                 height + (outer.bottom - outer.top) - inner.bottom, SWP_NOZORDER);
    Pump();
}

// The segment from the press point to a pointer `length` pixels away, in a
// 4:3 diagonal, walking over the canvas so no two runs draw the same line.
POINT SegmentEnd(POINT start, int length) {
    POINT end = {start.x + length * 4 / 5, start.y + length * 3 / 5};
    return end;
}

POINT SegmentStart(int run, int length) {
    LONG spanX = std::max<LONG>(1, app.clientRect.right - length * 4 / 5 - 2);
    LONG spanY = std::max<LONG>(1, app.clientRect.bottom - length * 3 / 5 - 2);
    POINT start = {static_cast<LONG>((run * 7919L) % spanX), static_cast<LONG>((run * 104729L) % spanY)};
    return start;
}

// The old way of one segment: the line, then the whole client area captured and written.
void WholeSegment(HWND window, POINT from, POINT to) {
    app.drawDc = GetDC(window);
    MoveToEx(app.drawDc, from.x, from.y, nullptr);
    LineTo(app.drawDc, to.x, to.y);
    SaveCanvasSnapshot(app.clientRect);
    ReleaseDC(window, app.drawDc);
}

// The old repaint: the whole file through LoadImageW, whatever was exposed.
LRESULT CALLBACK LoadImagePaintProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_PAINT) return MainWndProc(window, message, wParam, lParam);
    PAINTSTRUCT ps;
    app.drawDc = BeginPaint(window, &ps);
    DrawLoadedSnapshot(app.drawDc);
    EndPaint(window, &ps);
    return 0;
}

// The median repaint of the whole client area (side 0) or of a side by side
// square walking over it. Messages are pumped between runs, untimed, as the
// program's loop does between frames.
double RepaintMs(HWND window, int side) {
    std::vector<double> times;
    for (int run = 0; run < kRuns; ++run) {
        LONG x = side ? (run * 7919L) % (app.clientRect.right - side) : 0;
        LONG y = side ? (run * 104729L) % (app.clientRect.bottom - side) : 0;
        RECT box = {x, y, x + side, y + side};
        double start = Now();
        InvalidateRect(window, side ? &box : nullptr, TRUE);
        UpdateWindow(window);
        times.push_back(Now() - start);
        Pump();
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main() {
    app.instance = GetModuleHandleW(nullptr);
    LoadStringW(app.instance, IDS_TITLE, app.title, 256);
    LoadStringW(app.instance, IDS_CLASS, app.windowClassName, 256);
    RegisterMainClass(app.instance);
    HWND window = CreateMainWindow(app.instance);
    PrepareWorkFolder();
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    Pump();
    app.canvasDirty = 1;  // activation changes must not blank the canvas between runs
    SendMessageW(window, WM_COMMAND, CMD_TOOL_RAYS, 0);

    const SIZE sizes[] = {{640, 640}, {1920, 1080}, {3840, 2160}};
    const int lengths[] = {1, 10, 100, 1000};
    std::printf("Medians of %d runs, in ms (%d-bit build).\n\n", kRuns, static_cast<int>(8 * sizeof(void*)));
    std::printf("%-11s %10s %10s %12s %16s\n", "client", "snapshot", "repaint", "segment", "snapshots/s");
    for (int s = 0; s < 3; ++s) {
        SetClientSize(window, sizes[s].cx, sizes[s].cy);
        RECT client;
        GetClientRect(window, &client);
        if (client.right != sizes[s].cx || client.bottom != sizes[s].cy) {
            std::printf("%ldx%ld: the screen is too small for %ldx%ld\n", client.right, client.bottom,
                        sizes[s].cx, sizes[s].cy);
            continue;
        }
        double snapshot = MedianMs(kRuns, [&](int) {
            app.drawDc = GetDC(window);
            SaveCanvasSnapshot(app.clientRect);
            ReleaseDC(window, app.drawDc);
        });
        double repaint = MedianMs(kRuns, [&](int) {
            InvalidateRect(window, nullptr, TRUE);
            UpdateWindow(window);
        });
        // A fast stroke: 10-pixel freehand moves, one snapshot each, as the program handles them.
        SendMessageW(window, WM_COMMAND, CMD_TOOL_FREEHAND, 0);
        SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
        std::vector<double> moves;
        for (int run = 0; run < kRuns; ++run) {
            POINT to = {5 + (8 * (run + 1)) % (client.right - 10), 5 + (6 * (run + 1)) % (client.bottom - 10)};
            double start = Now();
            SendMessageW(window, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(to.x, to.y));
            moves.push_back(Now() - start);
        }
        SendMessageW(window, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
        SendMessageW(window, WM_COMMAND, CMD_TOOL_RAYS, 0);
        std::sort(moves.begin(), moves.end());
        double segment = moves[moves.size() / 2];
        std::printf("%4ldx%-6ld %10.3f %10.3f %12.3f %16.0f\n", client.right, client.bottom, snapshot,
                    repaint, segment, 1000.0 / segment);
    }

    std::printf("\nOne drawn segment: whole-area capture and rewrite against the in-place patch.\n\n");
    std::printf("%-11s %8s %10s %10s %8s\n", "client", "length", "whole", "in place", "ratio");
    for (int s = 0; s < 3; ++s) {
        SetClientSize(window, sizes[s].cx, sizes[s].cy);
        if (app.clientRect.right != sizes[s].cx || app.clientRect.bottom != sizes[s].cy) continue;
        for (int length : lengths) {
            if (length * 4 / 5 + 2 >= app.clientRect.right || length * 3 / 5 + 2 >= app.clientRect.bottom) {
                std::printf("%4ldx%-6ld %8d %10s\n", app.clientRect.right, app.clientRect.bottom, length, "(does not fit)");
                continue;
            }
            double wholeMs = MedianMs(kRuns, [&](int run) {
                POINT from = SegmentStart(run, length);
                WholeSegment(window, from, SegmentEnd(from, length));
            });
            // The whole writes just made leave the file known, so patches start at once.
            double patched = MedianMs(kRuns, [&](int run) {
                POINT from = SegmentStart(run, length);
                POINT to = SegmentEnd(from, length);
                SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(from.x, from.y));
                SendMessageW(window, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(to.x, to.y));
            });
            std::printf("%4ldx%-6ld %8d %10.3f %10.3f %7.1fx\n", app.clientRect.right, app.clientRect.bottom,
                        length, wholeMs, patched, wholeMs / patched);
        }
    }
    std::printf("\nOne repaint: the whole file through LoadImageW against only the exposed rows read,\n"
                "for the whole client area and for a 100x100 exposure.\n\n");
    std::printf("%-11s %10s %10s %8s %10s %10s %12s %14s\n", "client", "LoadImageW", "rows", "ratio",
                "LoadImageW", "rows", "rows whole /", "LoadImageW whole /");
    std::printf("%-11s %10s %10s %8s %10s %10s %12s %14s\n", "", "whole", "whole", "", "100x100", "100x100",
                "rows 100x100", "rows 100x100");
    for (int s = 1; s < 3; ++s) {
        SetClientSize(window, sizes[s].cx, sizes[s].cy);
        if (app.clientRect.right != sizes[s].cx || app.clientRect.bottom != sizes[s].cy) continue;
        app.drawDc = GetDC(window);  // a snapshot of this size to repaint from
        SaveCanvasSnapshot(app.clientRect);
        ReleaseDC(window, app.drawDc);
        double rowsWhole = RepaintMs(window, 0);
        double rowsSmall = RepaintMs(window, 100);
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(LoadImagePaintProc));
        double loadedWhole = RepaintMs(window, 0);
        double loadedSmall = RepaintMs(window, 100);
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(MainWndProc));
        std::printf("%4ldx%-6ld %10.3f %10.3f %7.1fx %10.3f %10.3f %11.1fx %17.1fx\n", app.clientRect.right,
                    app.clientRect.bottom, loadedWhole, rowsWhole, loadedWhole / rowsWhole, loadedSmall, rowsSmall,
                    rowsWhole / rowsSmall, loadedWhole / rowsSmall);
    }

    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DefWindowProcW));
    DestroyWindow(window);
    RemoveWorkFolder();
    return 0;
}
