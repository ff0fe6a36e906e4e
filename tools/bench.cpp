// Measures the costs the program pays on its hot paths, at three canvas sizes:
// repaints, whole and of a small exposure, against the LoadImageW way; a whole
// snapshot, a repaint, one drawn segment, whole and patched in place; what
// the undo history adds to a stroke and costs to undo one; and the storage's
// share of a start with nothing left to restore. Each table is in the file of
// what it measures; this one starts the window and runs them in order.
// Run it with tools/bench.sh, which gives it a screen large enough.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "core/app_state.h"
#include "app/window.h"
#include "res/resource.h"
#include "storage/drawing_record.h"
#include "storage/files/workfolder.h"

#include "tools/bench_history.h"
#include "tools/bench_measure.h"
#include "tools/bench_repaint.h"
#include "tools/bench_segments.h"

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
    if (!OpenFigures()) std::printf("(bench.csv cannot be written beside the benchmark)\n");
    PrepareWorkFolder();
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    Pump();
    app.canvasDirty = 1;  // activation changes must not blank the canvas between runs
    SendMessageW(window, WM_COMMAND, CMD_TOOL_RAYS, 0);

    // "segments": the drawn segments, the rays drag and the corner stroke alone.
    const bool segmentsOnly = argc > 1 && std::strcmp(argv[1], "segments") == 0;
    std::printf("Medians of %d runs, in ms (%d-bit build).\n\n", kRuns, static_cast<int>(8 * sizeof(void*)));
    double snapshotMs[3] = {};
    if (!segmentsOnly) {
        PrintRepaintTable(window);
        PrintSnapshotTable(window, snapshotMs);
    }
    PrintSegmentTable(window);
    PrintRaysAndCorners(window);
    if (!segmentsOnly) {
        PrintHistoryTable(window, snapshotMs);
        PrintStepTable(window);
        std::printf("\nA start and exit with nothing to restore, the storage's part: %.3f ms.\n", startMs);
        // Each a record that differs from the one before, as at every real change:
        // the same record again is not written.
        double recordMs = MedianMs(kRuns, [](int i) {
            app.canvasDirty = i & 1;
            SaveDrawingRecord(kSettled);
        });
        app.canvasDirty = 1;
        std::printf("The drawing's record, written at every button-down and button-up, with %zu steps: %.3f ms.\n",
                    app.history.steps.size(), recordMs);
        Figure("start", "start and exit", "storage", 0, startMs);
        Figure("start", "drawing record", "write", static_cast<double>(app.history.steps.size()), recordMs);
    }
    if (!CloseFigures()) std::printf("(bench.csv was not written whole)\n");
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DefWindowProcW));
    DestroyWindow(window);
    RemoveWorkFolder();
    return 0;
}
