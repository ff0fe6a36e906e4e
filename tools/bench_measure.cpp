#include "tools/bench_measure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <random>
#include <vector>

#include "core/app_state.h"
#include "app/window.h"
#include "res/resource.h"
#include "storage/history/history.h"
#include "storage/history/history_files.h"
#include "storage/history/history_records.h"
#include "storage/history/history_writes.h"
#include "storage/picture/paint.h"
#include "storage/recovery.h"
#include "storage/picture/snapshot.h"
#include "storage/files/flusher.h"
#include "storage/files/workfiles.h"
#include "storage/files/workfolder.h"

double Now() {
    static LARGE_INTEGER frequency = {};
    if (!frequency.QuadPart) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return 1000.0 * static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

bool BesideBenchmark(const wchar_t* name, wchar_t path[MAX_PATH]) {
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    while (length && path[length - 1] != L'\\') --length;
    return length && swprintf(path + length, MAX_PATH - length, L"%ls", name) > 0;
}

static FILE* figures = nullptr;

bool OpenFigures() {
    wchar_t path[MAX_PATH];
    if (!BesideBenchmark(L"bench.csv", path) || !(figures = _wfopen(path, L"w"))) return false;
    return std::fprintf(figures, "build,table,width,height,case,measure,size,ms\n") > 0;
}

void Figure(const char* table, const char* name, const char* measure, double size, double ms) {
    if (figures)
        std::fprintf(figures, "%s,%s,%ld,%ld,%s,%s,%.0f,%.4f\n", sizeof(void*) == 8 ? "x64" : "x86", table,
                     app.clientRect.right, app.clientRect.bottom, name, measure, size, ms);
}

bool CloseFigures() {
    if (!figures) return false;
    bool ok = !std::ferror(figures);
    ok = std::fclose(figures) == 0 && ok;
    figures = nullptr;
    return ok;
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

// What a segment's record took before records were coded: the box it touched,
// before and after, raw, with a 40-byte head.
ULONGLONG RawPatchBytes(POINT from, POINT to) {
    RECT box = {std::min(from.x, to.x) - 1, std::min(from.y, to.y) - 1, std::max(from.x, to.x) + 2,
                std::max(from.y, to.y) + 2};
    IntersectRect(&box, &box, &app.clientRect);
    return 40 + 6ull * static_cast<ULONGLONG>(box.right - box.left) * static_cast<ULONGLONG>(box.bottom - box.top);
}

ULONGLONG WholeFileBytes() {
    return 54 + static_cast<ULONGLONG>(SnapshotRowBytes(app.clientRect.right)) * app.clientRect.bottom;
}

// One freehand stroke through the program's handlers; `buttonUp` gets the time
// of its button-up, which writes the step's records.
double TimedStroke(HWND window, const std::vector<POINT>& points, double* buttonUp, ULONGLONG* raw) {
    SendMessageW(window, WM_COMMAND, CMD_TOOL_FREEHAND, 0);
    double start = Now();
    SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(points[0].x, points[0].y));
    *raw = 0;
    for (size_t i = 1; i < points.size(); ++i) {
        SendMessageW(window, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(points[i].x, points[i].y));
        *raw += RawPatchBytes(points[i - 1], points[i]);
    }
    double up = Now();
    SendMessageW(window, WM_LBUTTONUP, 0, MAKELPARAM(points.back().x, points.back().y));
    double end = Now();
    *buttonUp = end - up;
    return end - start;
}

// Medians of undoing and redoing the newest step, each followed by its repaint, untimed.
void TimedUndoRedo(HWND window, int runs, double* undo, double* redo) {
    std::vector<double> undos, redos;
    // Each timed once the step before is flushed, as a person's presses come
    // tens of milliseconds apart: back to back, each shares the disk with the
    // flush of the one before.
    for (int run = 0; run < runs; ++run) {
        FinishFlushes();
        double start = Now();
        SendMessageW(window, WM_COMMAND, CMD_UNDO, 0);
        undos.push_back(Now() - start);
        Pump();
        FinishFlushes();
        start = Now();
        SendMessageW(window, WM_COMMAND, CMD_REDO, 0);
        redos.push_back(Now() - start);
        Pump();
    }
    *undo = Median(undos);
    *redo = Median(redos);
}

ULONGLONG NewestStepBytes() {
    return app.history.steps.empty() ? 0 : app.history.steps.back().length;
}

// The storage's part of a start and an exit with no drawing left behind: the
// folder, the look for a drawing to restore, the first blank, and the removal.
double StartMs(HWND window) {
    return MedianMs(kRuns, [&](int) {
        PrepareWorkFolder();
        RecoverDeadDrawing();
        app.drawDc = GetDC(window);
        SaveBlankSnapshot(app.clientRect);
        ReleaseDC(window, app.drawDc);
        RemoveWorkFolder();
        CloseHandle(app.folder.instanceMutex);
        CloseHandle(app.folder.copyMutex);
        app.folder.instanceMutex = app.folder.copyMutex = nullptr;
        app.snapshot.file = SnapshotFileState{};
    });
}
