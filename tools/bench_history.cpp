/*
 * Times the undo history on a live window, mostly by sending it mouse and command messages, then
 * prints tables and passes the same numbers to Figure for the CSV file. PrintHistoryTable draws
 * the same strokes with and without recording, then undoes and redoes one more recorded stroke and
 * compares that with the snapshot times its caller measured. PrintStepTable makes a scribble, a
 * stroke of long segments and a Clear, and measures each while it is still the newest step. Both
 * read and change the global app, so the order of drawing, measuring and undoing matters.
 */
#include "tools/bench_history.h"

#include <cstdio>
#include <random>
#include <vector>

#include "core/app_state.h"
#include "res/resource.h"
#include "storage/history/history.h"
#include "storage/history/history_files.h"
#include "storage/history/history_records.h"
#include "storage/history/history_writes.h"
#include "tools/bench_measure.h"

void PrintHistoryTable(HWND window, const double snapshotMs[3]) {
    std::printf("\nThe undo history: a 10-pixel freehand segment recorded in a stroke against the same\n"
                "segment with nothing recorded (medians of %d), the whole stroke of %d such segments\n"
                "with its button-up (records written to the history file) against the same without\n"
                "history, and the undo and redo of that stroke against one whole snapshot.\n\n",
                kWalkRounds * kWalk, kWalk);
    std::printf("%-11s %9s %9s %7s %10s %10s %7s %9s %8s %8s %9s %8s\n", "client", "with", "without",
                "ratio", "stroke", "without", "ratio", "records", "undo", "redo", "snapshot", "ratio");
    // Starts at 1, so the first of kSizes gets no row, while s still picks the matching entry of
    // snapshotMs. A size the screen cannot hold is skipped.
    for (int s = 1; s < 3; ++s) {
        if (!SetClientSize(window, kSizes[s])) continue;
        // The first stroke at this size writes the file whole; from then on segments patch.
        SendMessageW(window, WM_COMMAND, CMD_TOOL_FREEHAND, 0);
        SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
        SendMessageW(window, WM_LBUTTONUP, 0, MAKELPARAM(6, 6));
        // Segment times are pooled over the rounds for a median. Stroke times are only summed and
        // later divided by kWalkRounds, so the stroke columns are means.
        std::vector<double> with, without;
        double strokeWith = 0, strokeWithout = 0;
        for (int round = 0; round < 2 * kWalkRounds; ++round) {
            // The same walk both ways, in turn first, so neither gains from going second.
            std::vector<POINT> walk = RandomWalk(1000 + round / 2, kWalk);
            // Rounds go in pairs that share a seed, and the order flips from pair to pair: rounds
            // 0 and 1 run without then with, 2 and 3 with then without, 4 and 5 without then with.
            if ((round + round / 2) % 2 == 0) {
                // Without: the same segments in a stroke whose history is off, so no step records them.
                double start = Now();
                SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(walk[0].x, walk[0].y));
                // Set once the button-down has begun the stroke and before its first segment, so
                // that the segments and the button-up all run with recording off.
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
        // The alternation can end on a stroke without records, as it does with two walk rounds, so
        // one more is drawn here. It is untimed and goes through the program's own mouse-move
        // handler.
        SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(last[0].x, last[0].y));
        for (int i = 1; i <= kWalk; ++i)
            SendMessageW(window, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(last[i].x, last[i].y));
        SendMessageW(window, WM_LBUTTONUP, 0, MAKELPARAM(last[kWalk].x, last[kWalk].y));
        ULONGLONG records = app.history.steps.empty() ? 0 : app.history.steps.back().length;
        Pump();
        // Each undo is paired with a redo, so the position must be back at this value after the
        // loop; a difference means that steps were lost on the way.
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
        // The record size is divided as an integer and rounds down, so 2047 bytes print as 1K. The
        // last ratio is snapshot time over undo time: above 1, the undo is the faster.
        std::printf("%4ldx%-6ld %9.4f %9.4f %6.2fx %10.2f %10.2f %6.2fx %8lluK %8.3f %8.3f %9.3f %7.1fx\n",
                    app.clientRect.right, app.clientRect.bottom, w, wo, w / wo, strokeWith / kWalkRounds,
                    strokeWithout / kWalkRounds, strokeWith / strokeWithout, records / 1024, u,
                    Median(redo), snapshotMs[s], snapshotMs[s] / u);
        Figure("history", "10-pixel segment", "with", 10, w);
        Figure("history", "10-pixel segment", "without", 10, wo);
        Figure("history", "200-segment stroke", "with", kWalk, strokeWith / kWalkRounds);
        Figure("history", "200-segment stroke", "without", kWalk, strokeWithout / kWalkRounds);
        Figure("step", "200-segment stroke", "undo", static_cast<double>(records), u);
        Figure("step", "200-segment stroke", "redo", static_cast<double>(records), Median(redo));
    }
}

// One step of each kind at the largest size.
void PrintStepTable(HWND window) {
    if (!SetClientSize(window, kSizes[2])) return;
    std::printf("\nOne step of each kind at %ldx%ld: its records as raw boxes or pictures (the old\n"
                "records) and as stored; the time of the stroke or the Clear and of the button-up\n"
                "that writes the records; medians of %d undos and redos.\n\n",
                app.clientRect.right, app.clientRect.bottom, kStepRuns);
    std::printf("%-26s %12s %12s %8s %10s %10s %8s %8s %10s\n", "step", "raw", "stored", "ratio", "step",
                "button-up", "undo", "redo", "in 256 MiB");
    // Must be called straight after the step it describes, because both the stored size and the
    // timed undo and redo are taken from the newest step. Each run ends with a redo, so the canvas
    // is left as the step made it.
    auto row = [&](const char* name, ULONGLONG raw, double step, double up) {
        ULONGLONG stored = NewestStepBytes();
        double undo, redo;
        TimedUndoRedo(window, kStepRuns, &undo, &redo);
        // `step` already includes `up`, so the two columns are not to be added. With nothing
        // stored, the ratio divides by 1 and the last column is 0; a step of 1 MiB would give 256
        // there.
        std::printf("%-26s %12llu %12llu %7.0fx %10.2f %10.2f %8.2f %8.2f %10llu\n", name, raw, stored,
                    static_cast<double>(raw) / static_cast<double>(stored ? stored : 1), step, up, undo, redo,
                    stored ? (256ull << 20) / stored : 0);
        Figure("step", name, "step", static_cast<double>(stored), step);
        if (up > 0) Figure("step", name, "button-up", static_cast<double>(stored), up);
        Figure("step", name, "undo", static_cast<double>(stored), undo);
        Figure("step", name, "redo", static_cast<double>(stored), redo);
    };
    const LONG cw = app.clientRect.right, ch = app.clientRect.bottom;
    app.drawDc = GetDC(window);  // a blank canvas, written whole
    RECT all = app.clientRect;
    // FillRect accepts a system colour index plus one in place of a brush handle.
    FillRect(app.drawDc, &all, reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1));
    SaveBlankSnapshot(app.clientRect);
    ReleaseDC(window, app.drawDc);
    std::mt19937 random(4242);
    std::uniform_int_distribution<LONG> px(0, cw - 1), py(0, ch - 1);
    std::vector<POINT> scribble;
    // The 41 points make 40 segments. Braces evaluate left to right, so x is drawn from the
    // generator before y and the fixed seed repeats the same scribble on the same canvas size.
    for (int i = 0; i <= 40; ++i) scribble.push_back({px(random), py(random)});
    double up;
    ULONGLONG raw;
    // `raw` adds up, per segment, 40 bytes and 6 for each pixel of its box: a level line from
    // (200,200) to (300,200) has a box of 103 by 3 and counts 1894.
    double t = TimedStroke(window, scribble, &up, &raw);
    row("full-canvas scribble", raw, t, up);
    // The picture it left, next to the benchmark, for comparing codes elsewhere.
    std::vector<BYTE> picture;
    wchar_t kept[MAX_PATH];
    // Taken before the next stroke changes the canvas. The picture is fetched first, so the coding
    // figures below can still use it when no path for the file is found.
    if (CurrentPicture(&picture) && BesideBenchmark(L"scribble.bmp", kept)) {
        HANDLE out = CreateFileW(kept, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written;
        if (out != INVALID_HANDLE_VALUE) {
            WriteFile(out, picture.data(), static_cast<DWORD>(picture.size()), &written, nullptr);
            CloseHandle(out);
        }
    }
    std::vector<POINT> ten = RandomWalk(77, 10);
    // Scales the walk tenfold about the canvas centre, where it starts: the first point stays put
    // and a step of (6,8) becomes (60,80).
    for (POINT& p : ten) p = {cw / 2 + 10 * (p.x - cw / 2), ch / 2 + 10 * (p.y - ch / 2)};  // 100-pixel segments
    t = TimedStroke(window, ten, &up, &raw);
    row("10 segments of 100 pixels", raw, t, up);
    double start = Now();
    SendMessageW(window, WM_COMMAND, CMD_CLEAR, 0);
    t = Now() - start;
    // A Clear has no button-up, so its whole cost is in `t`; the 0 also keeps a button-up figure
    // out of the CSV.
    row("Clear", WholeFileBytes(), t, 0);
    // Coding a whole picture against writing it raw, as a Clear's record was.
    if (!picture.empty()) {
        CodedPicture coded;
        double encode = MedianMs(kStepRuns, [&](int) { EncodePicture(picture.data(), picture.size(), &coded); });
        // The time covers making the file and removing it as well as the write. The coded variant
        // does the same around its own data and codes the picture again in each run, so its figure
        // includes the coding.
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
        Figure("picture code", "scribble's picture", "code", static_cast<double>(coded.code.size()), encode);
        Figure("picture code", "scribble's picture", "raw write", static_cast<double>(picture.size()), rawWrite);
        Figure("picture code", "scribble's picture", "coded write", static_cast<double>(coded.code.size()),
               codedWrite);
    }
}
