// Measures the costs the program pays on its hot paths, at three canvas sizes:
// repaints, whole and of a small exposure, against the LoadImageW way; a whole
// snapshot, a repaint, one drawn segment, whole and patched in place; what
// the undo history adds to a stroke and costs to undo one; and the storage's
// share of a start with nothing left to restore.
// Run it with tools/bench.sh, which gives it a screen large enough.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "app/app_state.h"
#include "app/window.h"
#include "res/resource.h"
#include "storage/history/history.h"
#include "storage/history/history_files.h"
#include "storage/history/history_records.h"
#include "storage/history/history_writes.h"
#include "storage/picture/paint.h"
#include "storage/recovery.h"
#include "storage/picture/snapshot.h"
#include "storage/files/workfiles.h"
#include "storage/files/workfolder.h"

#include "tools/bench_measure.h"

int main(int argc, char** argv) {
    app.instance = GetModuleHandleW(nullptr);
    LoadStringW(app.instance, IDS_TITLE, app.title, 256);
    LoadStringW(app.instance, IDS_CLASS, app.windowClassName, 256);
    RegisterMainClass(app.instance);
    HWND window = CreateMainWindow(app.instance);
    double startMs = StartMs(window);
    if (argc > 1 && std::strcmp(argv[1], "start") == 0) {  // that figure alone
        std::printf("A start and exit with nothing to restore, the storage's part: %.3f ms.\n", startMs);
        return 0;
    }
    PrepareWorkFolder();
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    Pump();
    app.canvasDirty = 1;  // activation changes must not blank the canvas between runs
    SendMessageW(window, WM_COMMAND, CMD_TOOL_RAYS, 0);

    // "segments": the drawn segments, the rays drag and the corner stroke alone.
    const bool segmentsOnly = argc > 1 && std::strcmp(argv[1], "segments") == 0;
    const SIZE sizes[] = {{640, 640}, {1920, 1080}, {3840, 2160}};
    double snapshotMs[3] = {};
    std::printf("Medians of %d runs, in ms (%d-bit build).\n\n", kRuns, static_cast<int>(8 * sizeof(void*)));
    if (!segmentsOnly) {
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
    }

    std::printf("\nOne drawn segment, horizontal, vertical and diagonal (4:3): the in-place patch\n"
                "against the whole-area capture and rewrite (a 10-pixel diagonal, medians of %d).\n\n",
                kRuns / 4);
    std::printf("%-11s %8s %10s %10s %10s %10s %8s\n", "client", "length", "whole", "horizontal", "vertical",
                "diagonal", "ratio");
    const int segmentLengths[] = {1, 10, 100, 500, 1000};
    const POINT directions[] = {{5, 0}, {0, 5}, {4, 3}};  // times length / 5
    for (int s = 0; s < 3; ++s) {
        if (!SetClientSize(window, sizes[s])) continue;
        SendMessageW(window, WM_COMMAND, CMD_TOOL_RAYS, 0);
        SendMessageW(window, WM_LBUTTONUP, 0, MAKELPARAM(1, 1));  // the old way records no step
        double wholeMs = MedianMs(kRuns / 4, [&](int run) {
            POINT from = SegmentStart(run, 10);
            WholeSegment(window, from, SegmentEnd(from, 10));
        });
        for (int length : segmentLengths) {
            if (length + 2 >= app.clientRect.right || length + 2 >= app.clientRect.bottom) {
                std::printf("%4ldx%-6ld %8d %10s\n", app.clientRect.right, app.clientRect.bottom, length,
                            "(does not fit)");
                continue;
            }
            double patched[3];
            for (int d = 0; d < 3; ++d) {
                const LONG dx = directions[d].x * length / 5, dy = directions[d].y * length / 5;
                // The whole writes just made leave the file known, so patches start at once. Only
                // the move is timed: the press ends the stroke before, whose records it writes.
                std::vector<double> times;
                for (int run = 0; run < kRuns; ++run) {
                    LONG spanX = std::max<LONG>(1, app.clientRect.right - dx - 2);
                    LONG spanY = std::max<LONG>(1, app.clientRect.bottom - dy - 2);
                    POINT from = {static_cast<LONG>((run * 7919L) % spanX), static_cast<LONG>((run * 104729L) % spanY)};
                    SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(from.x, from.y));
                    double start = Now();
                    SendMessageW(window, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(from.x + dx, from.y + dy));
                    times.push_back(Now() - start);
                }
                patched[d] = Median(times);
            }
            std::printf("%4ldx%-6ld %8d %10.3f %10.3f %10.3f %10.3f %7.1fx\n", app.clientRect.right,
                        app.clientRect.bottom, length, wholeMs, patched[0], patched[1], patched[2],
                        wholeMs / patched[2]);
        }
        SendMessageW(window, WM_LBUTTONUP, 0, MAKELPARAM(1, 1));
    }
    if (SetClientSize(window, sizes[2])) {
        const LONG cw = app.clientRect.right, ch = app.clientRect.bottom;
        // Rays: 100 moves of 1000-pixel rays from the middle, then the button-up.
        SendMessageW(window, WM_COMMAND, CMD_TOOL_RAYS, 0);
        std::vector<double> moves;
        double start = Now();
        SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(cw / 2, ch / 2));
        for (int i = 0; i < 100; ++i) {
            double a = 6.283185307179586 * i / 100;
            double at = Now();
            SendMessageW(window, WM_MOUSEMOVE, MK_LBUTTON,
                         MAKELPARAM(cw / 2 + std::lround(1000 * std::cos(a)), ch / 2 + std::lround(1000 * std::sin(a))));
            moves.push_back(Now() - at);
        }
        double up = Now();
        SendMessageW(window, WM_LBUTTONUP, 0, MAKELPARAM(cw / 2 + 1000, ch / 2));
        double end = Now();
        ULONGLONG raysBytes = NewestStepBytes();
        double raysUndo, raysRedo;
        TimedUndoRedo(window, kStepRuns, &raysUndo, &raysRedo);
        // One freehand stroke of 12 corner-to-corner segments, button-up included.
        SendMessageW(window, WM_COMMAND, CMD_TOOL_FREEHAND, 0);
        const POINT corners[] = {{0, 0}, {cw - 1, ch - 1}, {cw - 1, 0}, {0, ch - 1}};
        double cornersStart = Now();
        SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(0, 0));
        for (int i = 1; i <= 12; ++i)
            SendMessageW(window, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(corners[i % 4].x, corners[i % 4].y));
        SendMessageW(window, WM_LBUTTONUP, 0, MAKELPARAM(0, 0));
        double cornersMs = Now() - cornersStart;
        ULONGLONG cornersBytes = NewestStepBytes();
        double cornersUndo, cornersRedo;
        TimedUndoRedo(window, kStepRuns, &cornersUndo, &cornersRedo);
        std::printf("\nAt %ldx%ld: a rays drag of 100 moves of 1000-pixel rays, %.3f ms a move (median),\n"
                    "%.1f ms in all with its button-up of %.2f ms; its step %llu bytes, undone in %.2f ms,\n"
                    "redone in %.2f ms. One stroke of 12 corner-to-corner segments, button-up included:\n"
                    "%.1f ms; its step %llu bytes, undone in %.2f ms, redone in %.2f ms.\n",
                    cw, ch, Median(moves), end - start, end - up, raysBytes, raysUndo, raysRedo, cornersMs,
                    cornersBytes, cornersUndo, cornersRedo);
    }
    if (segmentsOnly) {
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DefWindowProcW));
        DestroyWindow(window);
        RemoveWorkFolder();
        return 0;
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
                // Without: the same segments in a stroke whose history is off, so no step records them.
                double start = Now();
                SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(walk[0].x, walk[0].y));
                app.history.strokeLost = true;
                for (int i = 1; i <= kWalk; ++i) without.push_back(TimedSegment(window, walk[i - 1], walk[i]));
                SendMessageW(window, WM_LBUTTONUP, 0, MAKELPARAM(walk[kWalk].x, walk[kWalk].y));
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

    // One step of each kind at the largest size.
    if (SetClientSize(window, sizes[2])) {
        std::printf("\nOne step of each kind at %ldx%ld: its records as raw boxes or pictures (the old\n"
                    "records) and as stored; the time of the stroke or the Clear and of the button-up\n"
                    "that writes the records; medians of %d undos and redos.\n\n",
                    app.clientRect.right, app.clientRect.bottom, kStepRuns);
        std::printf("%-26s %12s %12s %8s %10s %10s %8s %8s %10s\n", "step", "raw", "stored", "ratio", "step",
                    "button-up", "undo", "redo", "in 256 MiB");
        auto row = [&](const char* name, ULONGLONG raw, double step, double up) {
            ULONGLONG stored = NewestStepBytes();
            double undo, redo;
            TimedUndoRedo(window, kStepRuns, &undo, &redo);
            std::printf("%-26s %12llu %12llu %7.0fx %10.2f %10.2f %8.2f %8.2f %10llu\n", name, raw, stored,
                        static_cast<double>(raw) / static_cast<double>(stored ? stored : 1), step, up, undo, redo,
                        stored ? (256ull << 20) / stored : 0);
        };
        const LONG cw = app.clientRect.right, ch = app.clientRect.bottom;
        app.drawDc = GetDC(window);  // a blank canvas, written whole
        RECT all = app.clientRect;
        FillRect(app.drawDc, &all, reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1));
        SaveBlankSnapshot(app.clientRect);
        ReleaseDC(window, app.drawDc);
        std::mt19937 random(4242);
        std::uniform_int_distribution<LONG> px(0, cw - 1), py(0, ch - 1);
        std::vector<POINT> scribble;
        for (int i = 0; i <= 40; ++i) scribble.push_back({px(random), py(random)});
        double up;
        ULONGLONG raw;
        double t = TimedStroke(window, scribble, &up, &raw);
        row("full-canvas scribble", raw, t, up);
        // The picture it left, next to the benchmark, for comparing codes elsewhere.
        std::vector<BYTE> picture;
        wchar_t kept[MAX_PATH];
        DWORD length = GetModuleFileNameW(nullptr, kept, MAX_PATH);
        while (length && kept[length - 1] != L'\\') --length;
        if (CurrentPicture(&picture) && length && swprintf(kept + length, MAX_PATH - length, L"scribble.bmp") > 0) {
            HANDLE out = CreateFileW(kept, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            DWORD written;
            if (out != INVALID_HANDLE_VALUE) {
                WriteFile(out, picture.data(), static_cast<DWORD>(picture.size()), &written, nullptr);
                CloseHandle(out);
            }
        }
        std::vector<POINT> ten = RandomWalk(77, 10);
        for (POINT& p : ten) p = {cw / 2 + 10 * (p.x - cw / 2), ch / 2 + 10 * (p.y - ch / 2)};  // 100-pixel segments
        t = TimedStroke(window, ten, &up, &raw);
        row("10 segments of 100 pixels", raw, t, up);
        double start = Now();
        SendMessageW(window, WM_COMMAND, CMD_CLEAR, 0);
        t = Now() - start;
        row("Clear", WholeFileBytes(), t, 0);
        // Coding a whole picture against writing it raw, as a Clear's record was.
        if (!picture.empty()) {
            CodedPicture coded;
            double encode = MedianMs(kStepRuns, [&](int) { EncodePicture(picture.data(), picture.size(), &coded); });
            double rawWrite = MedianMs(kStepRuns, [&](int) {
                HistoryFile* f = NewHistoryFile();
                if (f) AppendToHistoryFile(f, picture.data(), picture.size());
                RemoveHistoryFiles(app.history.files.size() - 1);
            });
            double codedWrite = MedianMs(kStepRuns, [&](int) {
                EncodePicture(picture.data(), picture.size(), &coded);
                HistoryFile* f = NewHistoryFile();
                if (f) AppendToHistoryFile(f, coded.code.data(), coded.code.size());
                RemoveHistoryFiles(app.history.files.size() - 1);
            });
            std::printf("\nThe scribble's picture, %llu bytes, coded to %llu: coding %.2f ms; a new history\n"
                        "file written raw %.2f ms, coded and written %.2f ms.\n",
                        static_cast<ULONGLONG>(picture.size()), static_cast<ULONGLONG>(coded.code.size()), encode,
                        rawWrite, codedWrite);
        }
    }
    std::printf("\nA start and exit with nothing to restore, the storage's part: %.3f ms.\n", startMs);
    app.canvasDirty = 1;
    double recordMs = MedianMs(kRuns, [](int) { SaveDrawingRecord(); });
    std::printf("The drawing's record, written at every button-down and button-up, with %zu steps: %.3f ms.\n",
                app.history.steps.size(), recordMs);
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DefWindowProcW));
    DestroyWindow(window);
    RemoveWorkFolder();
    return 0;
}
