#include "canvas/canvas.h"

#include "core/app_state.h"
#include "core/error_box.h"
#include "storage/history/history.h"
#include "storage/history/history_writes.h"
#include "storage/drawing_record.h"
#include "storage/files/flusher.h"
#include "storage/picture/snapshot.h"

namespace {

// One segment: LineTo stops short of its end point, which the next segment
// of a freehand stroke then paints as its start.
void DrawSegment(HWND window, POINT from, POINT to) {
    app.drawDc = GetDC(window);
    MoveToEx(app.drawDc, from.x, from.y, nullptr);
    LineTo(app.drawDc, to.x, to.y);
    SaveCanvasSegment(from, to);
    ReleaseDC(window, app.drawDc);
    // Whatever was drawn counts, even after a Clear given mid-stroke.
    app.canvasDirty = 1;
}

// A Clear's blank is a step of its own; an activation's is not.
void BlankCanvas(HWND window, bool clear) {
    app.drawDc = GetDC(window);
    InvalidateRect(window, &app.clientRect, TRUE);
    FillRect(app.drawDc, &app.clientRect, reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1));
    if (clear) SaveClearedSnapshot(app.clientRect);
    else SaveBlankSnapshot(app.clientRect);
    ReleaseDC(window, app.drawDc);
}

void ShowSystemCursor(LPCWSTR id) {
    SetCursor(LoadCursorW(nullptr, id));
}

}  // namespace

void UpdateCanvasRect(HWND window) {
    GetClientRect(window, &app.clientRect);
}

void OnCanvasActivate(HWND window) {
    if (!GetClientRect(window, &app.clientRect)) return;
    StoreHeldPicture();  // the file may take it again now
    if (app.canvasDirty || app.boxesOpen) return;
    ClearCanvas(window);
    // The blank has a stamp of its own: the record must name it, or a cleared
    // drawing's history would be taken for a stranger's after a crash.
    SaveDrawingRecord(StrokeOpenOrSettled());
    ReportStoreFailure();
}

void ClearCanvas(HWND window) { BlankCanvas(window, false); }

void OnClearCommand(HWND window) {
    if (!app.canvasDirty) {
        ShowErrorBox(L"Canvas is empty");
        return;
    }
    BeginClearStep();
    SaveDrawingRecord(kStepOpen);  // a crash during the Clear leaves a picture later than the record
    BlankCanvas(window, true);
    app.canvasDirty = 0;
    SaveDrawingRecord(StrokeOpenOrSettled());
    // Only now: what is drawn while the box is open counts as drawn.
    ReportStoreFailure();
}

void SelectTool(int tool) {
    app.tool = tool;
    app.clientCursor = LoadCursorW(nullptr, tool > TOOL_NONE ? IDC_CROSS : IDC_ARROW);
    SetCursor(app.clientCursor);
}

void OnButtonDown(HWND window, POINT at) {
    if (app.tool <= TOOL_NONE) return;
    // A repaint still pending (an undo's) comes first: segments capture the
    // screen into the file, so it must show the file, not the picture undone.
    UpdateWindow(window);
    BeginStrokeStep();
    app.strokeActive = 1;
    app.canvasDirty = 1;
    app.lastPoint = at;
    app.strokeReach = at;
    SaveDrawingRecord(kStepOpen);  // a crash mid-stroke leaves a picture later than the record
}

void OnPointerMove(HWND window, POINT at, bool buttonDown) {
    if (!app.strokeActive || app.tool <= TOOL_NONE) return;
    // Without the capture a release off the canvas never arrives: the first move
    // back with the button up ends the stroke as that release would have.
    if (!buttonDown) {
        OnButtonUp(window, app.strokeReach);
        return;
    }
    POINT from = app.lastPoint;
    if (app.tool != TOOL_RAYS) app.lastPoint = at;
    app.strokeReach = at;
    DrawSegment(window, from, at);
    ReportStoreFailure();
}

void OnButtonUp(HWND window, POINT at) {
    if (!app.strokeActive || app.tool <= TOOL_NONE) return;
    DrawSegment(window, app.lastPoint, at);
    app.strokeActive = 0;
    EndStrokeStep();
    SaveDrawingRecord(kSettled);
    // Only now: pointer moves while the box is open draw nothing.
    ReportStoreFailure();
}

void OnSessionEnd() {
    if (app.strokeActive) {
        app.strokeActive = 0;
        EndStrokeStep();
    }
    SaveDrawingRecord(kSettled);
    FinishFlushes();  // a shutdown's power may go right after
}

Pending StrokeOpenOrSettled() { return app.strokeActive ? kStepOpen : kSettled; }

LRESULT OnSetCursor(WORD hitTest) {
    switch (hitTest) {
    case HTCLIENT: SetCursor(app.clientCursor); return 0;
    case HTSYSMENU:
    case HTMENU:
    case HTMINBUTTON:
    case HTMAXBUTTON:
    case HTCLOSE: ShowSystemCursor(IDC_ARROW); return 0;
    case HTLEFT:
    case HTRIGHT: ShowSystemCursor(IDC_SIZEWE); return 0;
    case HTTOP:
    case HTBOTTOM: ShowSystemCursor(IDC_SIZENS); return 0;
    case HTTOPLEFT:
    case HTBOTTOMRIGHT: ShowSystemCursor(IDC_SIZENWSE); return 0;
    case HTTOPRIGHT:
    case HTBOTTOMLEFT: ShowSystemCursor(IDC_SIZENESW); return 0;
    default: return 1;  // caption, scroll bars, border, nowhere: keep the shape it has
    }
}
