// Measures the costs the program pays on its hot paths, at three canvas sizes:
// repaints, whole and of a small exposure, against the LoadImageW way; a whole
// snapshot, a repaint, one drawn segment, whole and patched in place; and what
// the undo history adds to a stroke and costs to undo one.
// Run it with tools/bench.sh, which gives it a screen large enough.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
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

double Median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double MedianMs(int runs, const std::function<void(int)>& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        double start = Now();
        work(i);
        times.push_back(Now() - start);
    }
    return Median(times);
}

void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

// False when the screen is too small for that size.
bool SetClientSize(HWND window, SIZE size) {
    RECT outer, inner;
    GetWindowRect(window, &outer);
    GetClientRect(window, &inner);
    SetWindowPos(window, nullptr, 0, 0, size.cx + (outer.right - outer.left) - inner.right,
                 size.cy + (outer.bottom - outer.top) - inner.bottom, SWP_NOZORDER);
    Pump();
    return app.clientRect.right == size.cx && app.clientRect.bottom == size.cy;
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

// A repaint that draws nothing: only the erase and the copy to the screen, which
// every repaint pays.
LRESULT CALLBACK EmptyPaintProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_PAINT) return MainWndProc(window, message, wParam, lParam);
    PAINTSTRUCT ps;
    BeginPaint(window, &ps);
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
    return Median(times);
}

const int kWalk = 200, kWalkRounds = 5;

// A freehand scribble: `segments` steps of 10 pixels in random directions from
// the middle of the canvas, turned back at its edges.
std::vector<POINT> RandomWalk(unsigned seed, int segments) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> turn(0, 6.283185307179586);
    POINT p = {app.clientRect.right / 2, app.clientRect.bottom / 2};
    std::vector<POINT> walk = {p};
    for (int i = 0; i < segments; ++i) {
        double a = turn(random);
        LONG dx = std::lround(10 * std::cos(a)), dy = std::lround(10 * std::sin(a));
        if (p.x + dx < 2 || p.x + dx > app.clientRect.right - 3) dx = -dx;
        if (p.y + dy < 2 || p.y + dy > app.clientRect.bottom - 3) dy = -dy;
        p = {p.x + dx, p.y + dy};
        walk.push_back(p);
    }
    return walk;
}

// One freehand segment through the canvas's own drawing and snapshot path.
double TimedSegment(HWND window, POINT from, POINT to) {
    double start = Now();
    app.drawDc = GetDC(window);
    MoveToEx(app.drawDc, from.x, from.y, nullptr);
    LineTo(app.drawDc, to.x, to.y);
    SaveCanvasSegment(from, to);
    ReleaseDC(window, app.drawDc);
    app.lastPoint = to;
    return Now() - start;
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
    double snapshotMs[3] = {};
    std::printf("Medians of %d runs, in ms (%d-bit build).\n\n", kRuns, static_cast<int>(8 * sizeof(void*)));
    // First, before any larger picture: once a 64-bit process has loaded a 3840x2160
    // one, LoadImageW at 1920x1080 gets about three times faster. The third row is
    // that case.
    std::printf("One repaint: the whole file through LoadImageW against only the exposed rows read,\n"
                "for the whole client area and for a 100x100 exposure.\n\n");
    std::printf("%-11s %10s %10s %8s %10s %10s %12s %14s %8s %8s\n", "client", "LoadImageW", "rows", "ratio",
                "LoadImageW", "rows", "rows whole /", "LoadImageW whole /", "empty", "empty");
    std::printf("%-11s %10s %10s %8s %10s %10s %12s %14s %8s %8s\n", "", "whole", "whole", "", "100x100", "100x100",
                "rows 100x100", "rows 100x100", "whole", "100x100");
    const SIZE repaintSizes[] = {{1920, 1080}, {3840, 2160}, {1920, 1080}};
    for (int s = 0; s < 3; ++s) {
        if (!SetClientSize(window, repaintSizes[s])) continue;
        app.drawDc = GetDC(window);  // a snapshot of this size to repaint from
        SaveCanvasSnapshot(app.clientRect);
        ReleaseDC(window, app.drawDc);
        double rowsWhole = RepaintMs(window, 0);
        double rowsSmall = RepaintMs(window, 100);
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(LoadImagePaintProc));
        double loadedWhole = RepaintMs(window, 0);
        double loadedSmall = RepaintMs(window, 100);
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(EmptyPaintProc));
        double emptyWhole = RepaintMs(window, 0);
        double emptySmall = RepaintMs(window, 100);
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(MainWndProc));
        std::printf("%4ldx%-6ld %10.3f %10.3f %7.1fx %10.3f %10.3f %11.1fx %17.1fx %8.3f %8.3f\n",
                    app.clientRect.right, app.clientRect.bottom, loadedWhole, rowsWhole, loadedWhole / rowsWhole,
                    loadedSmall, rowsSmall, rowsWhole / rowsSmall, loadedWhole / rowsSmall, emptyWhole, emptySmall);
        if (s == 2) std::printf("(1920x1080 again, after 3840x2160)\n");
    }
    std::printf("\nA whole snapshot, a whole repaint, and one 10-pixel freehand move as the program\n"
                "handles it.\n\n");
    std::printf("%-11s %10s %10s %12s %16s\n", "client", "snapshot", "repaint", "segment", "snapshots/s");
    for (int s = 0; s < 3; ++s) {
        if (!SetClientSize(window, sizes[s])) {
            std::printf("%ldx%ld: the screen is too small for %ldx%ld\n", app.clientRect.right,
                        app.clientRect.bottom, sizes[s].cx, sizes[s].cy);
            continue;
        }
        const RECT client = app.clientRect;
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
        double segment = Median(moves);
        std::printf("%4ldx%-6ld %10.3f %10.3f %12.3f %16.0f\n", client.right, client.bottom, snapshot,
                    repaint, segment, 1000.0 / segment);
        snapshotMs[s] = snapshot;
    }

    std::printf("\nOne drawn segment: whole-area capture and rewrite against the in-place patch.\n\n");
    std::printf("%-11s %8s %10s %10s %8s\n", "client", "length", "whole", "in place", "ratio");
    for (int s = 0; s < 3; ++s) {
        if (!SetClientSize(window, sizes[s])) continue;
        for (int length : lengths) {
            if (length * 4 / 5 + 2 >= app.clientRect.right || length * 3 / 5 + 2 >= app.clientRect.bottom) {
                std::printf("%4ldx%-6ld %8d %10s\n", app.clientRect.right, app.clientRect.bottom, length, "(does not fit)");
                continue;
            }
            SendMessageW(window, WM_LBUTTONUP, 0, MAKELPARAM(1, 1));  // the old way records no step
            double wholeMs = MedianMs(kRuns, [&](int run) {
                POINT from = SegmentStart(run, length);
                WholeSegment(window, from, SegmentEnd(from, length));
            });
            // The whole writes just made leave the file known, so patches start at once. Only
            // the move is timed: the press ends the stroke before, whose records it writes.
            std::vector<double> times;
            for (int run = 0; run < kRuns; ++run) {
                POINT from = SegmentStart(run, length);
                POINT to = SegmentEnd(from, length);
                SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(from.x, from.y));
                double start = Now();
                SendMessageW(window, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(to.x, to.y));
                times.push_back(Now() - start);
            }
            double patched = Median(times);
            std::printf("%4ldx%-6ld %8d %10.3f %10.3f %7.1fx\n", app.clientRect.right, app.clientRect.bottom,
                        length, wholeMs, patched, wholeMs / patched);
        }
    }
    std::printf("\nThe undo history: a 10-pixel freehand segment recorded in a stroke against the same\n"
                "segment with nothing recorded (medians of %d), the whole stroke of %d such segments\n"
                "with its button-up (records written to the history file) against the same without\n"
                "history, and the undo and redo of that stroke against one whole snapshot.\n\n",
                kWalkRounds * kWalk, kWalk);
    std::printf("%-11s %9s %9s %7s %10s %10s %7s %9s %8s %8s %9s %8s\n", "client", "with", "without",
                "ratio", "stroke", "without", "ratio", "records", "undo", "redo", "snapshot", "ratio");
    for (int s = 1; s < 3; ++s) {
        if (!SetClientSize(window, sizes[s])) continue;
        // The first stroke at this size writes the file whole; from then on segments patch.
        SendMessageW(window, WM_COMMAND, CMD_TOOL_FREEHAND, 0);
        SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
        SendMessageW(window, WM_LBUTTONUP, 0, MAKELPARAM(6, 6));
        std::vector<double> with, without;
        double strokeWith = 0, strokeWithout = 0;
        for (int round = 0; round < 2 * kWalkRounds; ++round) {
            // The same walk both ways, in turn first, so neither gains from going second.
            std::vector<POINT> walk = RandomWalk(1000 + round / 2, kWalk);
            if ((round + round / 2) % 2 == 0) {
                // Without: the segments outside any stroke, so no step records them.
                app.strokeActive = 0;
                double start = Now();
                for (int i = 1; i <= kWalk; ++i) without.push_back(TimedSegment(window, walk[i - 1], walk[i]));
                strokeWithout += Now() - start;
            } else {
                // With: the same segments inside a stroke, and the button-up that writes its records.
                double start = Now();
                SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(walk[0].x, walk[0].y));
                for (int i = 1; i <= kWalk; ++i) with.push_back(TimedSegment(window, walk[i - 1], walk[i]));
                SendMessageW(window, WM_LBUTTONUP, 0, MAKELPARAM(walk[kWalk].x, walk[kWalk].y));
                strokeWith += Now() - start;
            }
        }
        // The undo below needs the last stroke recorded.
        std::vector<POINT> last = RandomWalk(2000, kWalk);
        SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(last[0].x, last[0].y));
        for (int i = 1; i <= kWalk; ++i) SendMessageW(window, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(last[i].x, last[i].y));
        SendMessageW(window, WM_LBUTTONUP, 0, MAKELPARAM(last[kWalk].x, last[kWalk].y));
        ULONGLONG records = app.history.steps.empty() ? 0 : app.history.steps.back().length;
        Pump();
        size_t done = app.history.done;
        std::vector<double> undo, redo;
        for (int run = 0; run < kRuns; ++run) {
            double start = Now();
            SendMessageW(window, WM_COMMAND, CMD_UNDO, 0);
            undo.push_back(Now() - start);
            Pump();  // the repaint it asked for, as the message loop would do it
            start = Now();
            SendMessageW(window, WM_COMMAND, CMD_REDO, 0);
            redo.push_back(Now() - start);
            Pump();
        }
        if (app.history.done != done) std::printf("(the history was dropped: the figures below are wrong)\n");
        double w = Median(with), wo = Median(without), u = Median(undo);
        std::printf("%4ldx%-6ld %9.4f %9.4f %6.2fx %10.2f %10.2f %6.2fx %8lluK %8.3f %8.3f %9.3f %7.1fx\n",
                    app.clientRect.right, app.clientRect.bottom, w, wo, w / wo, strokeWith / kWalkRounds,
                    strokeWithout / kWalkRounds, strokeWith / strokeWithout, records / 1024, u,
                    Median(redo), snapshotMs[s], snapshotMs[s] / u);
    }
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DefWindowProcW));
    DestroyWindow(window);
    RemoveWorkFolder();
    return 0;
}
