/*
 * Times drawing by sending the canvas window the mouse messages a user's drag would cause.
 * SendMessageW returns once the handler is done, so two Now() readings around a send give that
 * handler's time. Both functions first set the client size, then read the real one from
 * app.clientRect, pick a tool by WM_COMMAND and draw. Results go out twice, through Figure and as
 * printed text.
 */
#include "tools/bench_segments.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/app_state.h"
#include "res/resource.h"
#include "storage/files/flusher.h"
#include "tools/bench_measure.h"

// The whole rewrite is timed once per size, on 10-pixel diagonals, and that one time stands in
// each row. The ratio divides it by the row's own diagonal time, so a 500-pixel row still compares
// against the 10-pixel rewrite.
void PrintSegmentTable(HWND window) {
    std::printf("\nOne drawn segment, horizontal, vertical and diagonal (4:3): the in-place patch\n"
                "against the whole-area capture and rewrite (a 10-pixel diagonal, medians of %d).\n\n",
                kRuns / 4);
    std::printf("%-11s %8s %10s %10s %10s %10s %8s\n", "client", "length", "whole", "horizontal", "vertical",
                "diagonal", "ratio");
    const int segmentLengths[] = {1, 10, 100, 500, 1000};
    // 4 and 3 are the sides of a triangle with hypotenuse 5, so a length of 500 moves the pointer
    // by (400, 300). Multiplying before the division by 5 keeps a horizontal length of 1 at one
    // pixel.
    const POINT directions[] = {{5, 0}, {0, 5}, {4, 3}};  // times length / 5
    for (int s = 0; s < 3; ++s) {
        if (!SetClientSize(window, kSizes[s])) continue;
        SendMessageW(window, WM_COMMAND, CMD_TOOL_RAYS, 0);
        SendMessageW(window, WM_LBUTTONUP, 0, MAKELPARAM(1, 1));  // the old way records no step
        double wholeMs = MedianMs(kRuns / 4, [&](int run) {
            POINT from = SegmentStart(run, 10);
            WholeSegment(window, from, SegmentEnd(from, 10));
        });
        for (int length : segmentLengths) {
            // The horizontal and vertical segments need the full length on their own axis, so both
            // sides must exceed it by more than 2. At 640 by 640 the row for 1000 is reported as
            // not fitting.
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
                    // Starts stay below the span, so the end stays inside the client area. With a
                    // 640 by 640 client, dx 100 and dy 0, the spans are 538 and 638, and run 1
                    // goes from (387, 97) to (487, 97). Starts depend on the run number, not on
                    // chance, so a repeat draws the same segments.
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
            const char* ways[] = {"horizontal", "vertical", "diagonal"};
            Figure("segment", "whole", "move", length, wholeMs);
            for (int d = 0; d < 3; ++d) Figure("segment", ways[d], "move", length, patched[d]);
            std::printf("%4ldx%-6ld %8d %10.3f %10.3f %10.3f %10.3f %7.1fx\n", app.clientRect.right,
                        app.clientRect.bottom, length, wholeMs, patched[0], patched[1], patched[2],
                        wholeMs / patched[2]);
        }
        // Each press ended the stroke before it, which leaves the last one open; this ends it
        // before the next size is set.
        SendMessageW(window, WM_LBUTTONUP, 0, MAKELPARAM(1, 1));
    }
}

// Prints nothing when the largest size does not fit. Each drag's bytes and undo times are taken
// before the next drag, because both helpers work on the newest step.
void PrintRaysAndCorners(HWND window) {
    if (!SetClientSize(window, kSizes[2])) return;
    const LONG cw = app.clientRect.right, ch = app.clientRect.bottom;
    // Rays: 100 moves of 1000-pixel rays from the middle, then the button-up.
    SendMessageW(window, WM_COMMAND, CMD_TOOL_RAYS, 0);
    std::vector<double> moves;
    double start = Now();
    SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(cw / 2, ch / 2));
    for (int i = 0; i < 100; ++i) {
        // The 100 moves share one full turn: i = 25 points straight down, to (1920, 2080) on a
        // 3840 by 2160 client.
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
    // Taken in turn by i % 4, these alternate a full diagonal with a full-height edge. Twelve
    // segments make three rounds and end at (0, 0), where the button is released.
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
    // Short strokes: each button-up on the window's thread, and until the
    // record that names its step is flushed behind it.
    std::vector<double> ups, flushed;
    for (int i = 0; i < kStepRuns * 4; ++i) {
        // Rows are 7 pixels apart, from 10 to 283 at a height of 2160, so no two strokes start on
        // the same row.
        const int y = 10 + i * 7 % (ch - 20);
        SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, y));
        SendMessageW(window, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(400, y + 3));
        double at = Now();
        SendMessageW(window, WM_LBUTTONUP, 0, MAKELPARAM(400, y + 3));
        ups.push_back(Now() - at);
        // Both times count from the same reading, so the flushed one includes the button-up.
        // Waiting here also keeps this stroke's flush out of the next one's times.
        FinishFlushes();
        flushed.push_back(Now() - at);
    }
    // The size is 0 because no bytes are measured for short strokes; the rows below carry their
    // step's bytes.
    Figure("step", "short stroke", "button-up", 0, Median(ups));
    Figure("step", "short stroke", "button-up flushed", 0, Median(flushed));
    std::printf("\nAt %ldx%ld, %d short strokes: the button-up %.2f ms on the window's thread (median), %.2f ms\n"
                "until its record is on disk behind the files it names (median; the flush runs on a thread of its own).\n",
                cw, ch, kStepRuns * 4, Median(ups), Median(flushed));
    Figure("step", "rays drag", "move", static_cast<double>(raysBytes), Median(moves));
    Figure("step", "rays drag", "step", static_cast<double>(raysBytes), end - start);
    Figure("step", "rays drag", "button-up", static_cast<double>(raysBytes), end - up);
    Figure("step", "rays drag", "undo", static_cast<double>(raysBytes), raysUndo);
    Figure("step", "rays drag", "redo", static_cast<double>(raysBytes), raysRedo);
    Figure("step", "12 corner-to-corner segments", "step", static_cast<double>(cornersBytes), cornersMs);
    Figure("step", "12 corner-to-corner segments", "undo", static_cast<double>(cornersBytes), cornersUndo);
    Figure("step", "12 corner-to-corner segments", "redo", static_cast<double>(cornersBytes), cornersRedo);
    std::printf("\nAt %ldx%ld: a rays drag of 100 moves of 1000-pixel rays, %.3f ms a move (median),\n"
                "%.1f ms in all with its button-up of %.2f ms; its step %llu bytes, undone in %.2f ms,\n"
                "redone in %.2f ms. One stroke of 12 corner-to-corner segments, button-up included:\n"
                "%.1f ms; its step %llu bytes, undone in %.2f ms, redone in %.2f ms.\n",
                cw, ch, Median(moves), end - start, end - up, raysBytes, raysUndo, raysRedo, cornersMs,
                cornersBytes, cornersUndo, cornersRedo);
}
