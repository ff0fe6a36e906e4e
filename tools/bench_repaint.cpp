/*
 * Prints two tables by driving the program's own window and timing its handlers: whole and partial
 * repaints, then whole snapshots, repaints and freehand moves. Each pass resizes the window first,
 * and the code after that reads the size in use from app.clientRect. The repaint table swaps the
 * window procedure to time different painters on one snapshot, then puts MainWndProc back, which
 * the next pass and the mouse messages of the snapshot table depend on. Every time printed in a
 * row also goes out through Figure.
 */
#include "tools/bench_repaint.h"

#include <cstdio>
#include <vector>

#include "core/app_state.h"
#include "app/window.h"
#include "res/resource.h"
#include "storage/history/history_writes.h"
#include "tools/bench_measure.h"

void PrintRepaintTable(HWND window) {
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
        // SaveCanvasSnapshot is passed no device context, so app.drawDc has to hold the window's
        // before the call.
        app.drawDc = GetDC(window);  // a snapshot of this size to repaint from
        SaveCanvasSnapshot(app.clientRect);
        ReleaseDC(window, app.drawDc);
        double rowsWhole = RepaintMs(window, 0);
        double rowsSmall = RepaintMs(window, 100);
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(LoadImagePaintProc));
        double loadedWhole = RepaintMs(window, 0);
        double loadedSmall = RepaintMs(window, 100);
        // Painting nothing gives the floor: what a repaint costs before any picture is read or
        // drawn.
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(EmptyPaintProc));
        double emptyWhole = RepaintMs(window, 0);
        double emptySmall = RepaintMs(window, 100);
        // Without this the next pass would time EmptyPaintProc as the rows method.
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(MainWndProc));
        // With 12 ms loaded whole, 3 ms rows whole and 0.5 ms rows small, the ratios print as
        // 4.0x, 6.0x and 24.0x; the last two both divide by the small rows time.
        std::printf("%4ldx%-6ld %10.3f %10.3f %7.1fx %10.3f %10.3f %11.1fx %17.1fx %8.3f %8.3f\n",
                    app.clientRect.right, app.clientRect.bottom, loadedWhole, rowsWhole, loadedWhole / rowsWhole,
                    loadedSmall, rowsSmall, rowsWhole / rowsSmall, loadedWhole / rowsSmall, emptyWhole, emptySmall);
        if (s == 2) std::printf("(1920x1080 again, after 3840x2160)\n");
        // The second 1920x1080 pass has the same ways, measures and size as the first, so only the
        // table name keeps their figures apart.
        const char* table = s == 2 ? "repaint again" : "repaint";
        // Size here is an area in pixels, 2073600 for 1920x1080, to match the 10000 of the small
        // square.
        const double whole = static_cast<double>(app.clientRect.right) * app.clientRect.bottom;
        const double measured[][2] = {{loadedWhole, loadedSmall}, {rowsWhole, rowsSmall}, {emptyWhole, emptySmall}};
        const char* ways[] = {"LoadImageW", "rows", "empty"};
        for (int w = 0; w < 3; ++w) {
            Figure(table, ways[w], "whole", whole, measured[w][0]);
            Figure(table, ways[w], "100x100", 100 * 100, measured[w][1]);
        }
    }
}

// An entry of snapshotMs is written only when its size fits the screen; a skipped one keeps the
// caller's value.
void PrintSnapshotTable(HWND window, double snapshotMs[3]) {
    std::printf("\nA whole snapshot, a whole repaint, and one 10-pixel freehand move as the program\n"
                "handles it.\n\n");
    std::printf("%-11s %10s %10s %12s %16s\n", "client", "snapshot", "repaint", "segment", "snapshots/s");
    for (int s = 0; s < 3; ++s) {
        if (!SetClientSize(window, kSizes[s])) {
            std::printf("%ldx%ld: the screen is too small for %ldx%ld\n", app.clientRect.right,
                        app.clientRect.bottom, kSizes[s].cx, kSizes[s].cy);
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
            // UpdateWindow sends WM_PAINT directly and returns after it is handled, so the whole
            // repaint falls inside the timing.
            UpdateWindow(window);
        });
        // A fast stroke: 10-pixel freehand moves, one snapshot each, as the program handles them.
        SendMessageW(window, WM_COMMAND, CMD_TOOL_FREEHAND, 0);
        SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
        std::vector<double> moves;
        for (int run = 0; run < kRuns; ++run) {
            // Steps of 8 and 6 make 10 pixels, and the modulo keeps a 5-pixel margin. At 640 wide,
            // x goes from 629 back to 7 at the 79th move; such long jumps are few enough for the
            // median to drop them.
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
        Figure("snapshot", "whole snapshot", "write", static_cast<double>(WholeFileBytes()), snapshot);
        Figure("snapshot", "whole repaint", "repaint", 0, repaint);
        Figure("snapshot", "10-pixel freehand move", "move", 10, segment);
    }
}
