#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/window.h"
#include "res/resource.h"
#include "storage/snapshot.h"
#include "support.h"

namespace {

class Canvas : public ::testing::Test {
protected:
    LRESULT Send(UINT message, WPARAM wParam, LPARAM lParam) {
        return SendMessageW(w.hwnd, message, wParam, lParam);
    }
    void Command(int id) { Send(WM_COMMAND, id, 0); }
    void Down(int x, int y) { Send(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y)); }
    void Move(int x, int y) { Send(WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(x, y)); }
    void Up(int x, int y) { Send(WM_LBUTTONUP, 0, MAKELPARAM(x, y)); }
    // The colour of a client pixel as the snapshot file holds it.
    COLORREF FilePixel(int x, int y) {
        std::vector<BYTE> f = ReadFileBytes(app.snapshotPath);
        if (f.size() < 54) return CLR_INVALID;
        LONG width = *reinterpret_cast<const LONG*>(&f[18]);
        LONG height = *reinterpret_cast<const LONG*>(&f[22]);
        size_t at = 54 + (height - 1 - y) * SnapshotRowBytes(width) + 3 * x;
        return RGB(f[at + 2], f[at + 1], f[at]);
    }
    int BlackPixelsInFile() {
        std::vector<BYTE> f = ReadFileBytes(app.snapshotPath);
        if (f.size() < 54) return -1;
        LONG width = *reinterpret_cast<const LONG*>(&f[18]);
        LONG height = *reinterpret_cast<const LONG*>(&f[22]);
        int count = 0;
        for (LONG y = 0; y < height; ++y)
            for (LONG x = 0; x < width; ++x) {
                const BYTE* p = &f[54 + y * SnapshotRowBytes(width) + 3 * x];
                count += p[0] == 0 && p[1] == 0 && p[2] == 0;
            }
        return count;
    }
    AppReset reset;
    TestWindow w;
};

const COLORREF kBlack = RGB(0, 0, 0);

}  // namespace

TEST_F(Canvas, ToolCommandsSetToolAndCursor) {
    const struct { int command, tool; LPCWSTR cursor; } cases[] = {
        {CMD_TOOL_FREEHAND, TOOL_FREEHAND, IDC_CROSS},
        {CMD_TOOL_NONE, TOOL_NONE, IDC_ARROW},
        {CMD_TOOL_RAYS, TOOL_RAYS, IDC_CROSS},
        {CMD_TOOL_FREEHAND, TOOL_FREEHAND, IDC_CROSS},
    };
    for (const auto& c : cases) {
        SetCursor(LoadCursorW(nullptr, IDC_WAIT));
        Command(c.command);
        EXPECT_EQ(c.tool, app.tool);
        EXPECT_EQ(LoadCursorW(nullptr, c.cursor), app.clientCursor);
        EXPECT_EQ(app.clientCursor, GetCursor()) << "shown at once";
    }
}

TEST_F(Canvas, FreehandDrawsAlongThePathAndLeavesTheLastPointToTheNextSegment) {
    Command(CMD_TOOL_FREEHAND);
    Down(10, 10);
    Move(20, 10);  // paints 10..19
    EXPECT_EQ(kBlack, FilePixel(10, 10));
    EXPECT_EQ(kBlack, FilePixel(19, 10));
    EXPECT_NE(kBlack, FilePixel(20, 10)) << "LineTo stops short of its end point";
    Move(20, 30);  // paints (20,10)..(20,29)
    EXPECT_EQ(kBlack, FilePixel(20, 10));
    EXPECT_EQ(kBlack, FilePixel(20, 29));
    Up(20, 30);  // a zero-length last segment
    EXPECT_EQ(0, app.strokeActive);
    EXPECT_EQ(30, BlackPixelsInFile());
    EXPECT_EQ(ReadFileBytes(app.snapshotPath), CaptureClient(w.hwnd)) << "the screen shows the same";
}

TEST_F(Canvas, RaysFanOutFromThePressPoint) {
    Command(CMD_TOOL_RAYS);
    Down(50, 50);
    Move(60, 50);
    Move(50, 60);
    Up(40, 50);  // the release adds a ray of its own
    EXPECT_EQ(kBlack, FilePixel(59, 50));
    EXPECT_EQ(kBlack, FilePixel(50, 59));
    EXPECT_EQ(kBlack, FilePixel(41, 50));
    EXPECT_EQ(50, app.lastPoint.x);
    EXPECT_EQ(50, app.lastPoint.y);
}

TEST_F(Canvas, NoToolChangesNothing) {
    std::vector<BYTE> before = ReadFileBytes(app.snapshotPath);
    Down(10, 10);
    Move(100, 100);
    Up(100, 100);
    EXPECT_EQ(0, app.strokeActive);
    EXPECT_EQ(0, app.canvasDirty);
    EXPECT_EQ(before, ReadFileBytes(app.snapshotPath));
}

TEST_F(Canvas, AClickMarksTheCanvasAndAClearBlanksItQuietly) {
    Command(CMD_TOOL_FREEHAND);
    Down(5, 5);
    Up(5, 5);
    EXPECT_EQ(1, app.canvasDirty);
    Down(5, 5);
    Move(25, 5);
    Up(25, 5);
    ASSERT_GT(BlackPixelsInFile(), 0);
    Command(CMD_CLEAR);  // a drawn canvas: no "Canvas is empty" box, so this returns at once
    EXPECT_EQ(0, app.canvasDirty);
    EXPECT_EQ(0, BlackPixelsInFile());
}

TEST_F(Canvas, SegmentsAfterAClearMidStrokeStillCount) {
    Command(CMD_TOOL_FREEHAND);
    Down(10, 10);
    Move(30, 10);
    Command(CMD_CLEAR);
    EXPECT_EQ(0, app.canvasDirty);
    Move(30, 40);
    EXPECT_EQ(1, app.canvasDirty);
    Send(WM_ACTIVATE, WA_INACTIVE, 0);  // must not blank the new line
    EXPECT_EQ(kBlack, FilePixel(30, 20));
}

TEST_F(Canvas, SwitchingToolsMidStrokeKeepsTheStroke) {
    Command(CMD_TOOL_FREEHAND);
    Down(10, 100);
    Move(40, 100);
    Command(CMD_TOOL_RAYS);  // the last freehand point anchors the rays
    Move(40, 130);
    Move(70, 100);
    EXPECT_EQ(40, app.lastPoint.x);
    EXPECT_EQ(kBlack, FilePixel(40, 129));
    EXPECT_EQ(kBlack, FilePixel(69, 100));
    Command(CMD_TOOL_NONE);  // moves and the release are ignored, the stroke stays
    Move(90, 90);
    Up(90, 90);
    EXPECT_EQ(1, app.strokeActive);
    Command(CMD_TOOL_FREEHAND);  // drawing goes on from the anchor with the button up
    Move(40, 60);
    EXPECT_EQ(kBlack, FilePixel(40, 61));
    Up(40, 60);
    EXPECT_EQ(0, app.strokeActive);
}

TEST_F(Canvas, SetCursorFollowsTheHitTestTable) {
    Command(CMD_TOOL_FREEHAND);
    const HCURSOR wait = LoadCursorW(nullptr, IDC_WAIT);
    const HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
    const HCURSOR we = LoadCursorW(nullptr, IDC_SIZEWE), ns = LoadCursorW(nullptr, IDC_SIZENS);
    const HCURSOR nwse = LoadCursorW(nullptr, IDC_SIZENWSE), nesw = LoadCursorW(nullptr, IDC_SIZENESW);
    const HCURSOR cross = LoadCursorW(nullptr, IDC_CROSS);
    const struct { WORD hit; HCURSOR shown; LRESULT result; } cases[] = {
        {HTNOWHERE, wait, 1}, {HTCLIENT, cross, 0}, {HTCAPTION, wait, 1}, {HTSYSMENU, arrow, 0},
        {HTGROWBOX, wait, 1}, {HTMENU, arrow, 0}, {HTHSCROLL, wait, 1}, {HTVSCROLL, wait, 1},
        {HTMINBUTTON, arrow, 0}, {HTMAXBUTTON, arrow, 0}, {HTLEFT, we, 0}, {HTRIGHT, we, 0},
        {HTTOP, ns, 0}, {HTTOPLEFT, nwse, 0}, {HTTOPRIGHT, nesw, 0}, {HTBOTTOM, ns, 0},
        {HTBOTTOMLEFT, nesw, 0}, {HTBOTTOMRIGHT, nwse, 0}, {HTBORDER, wait, 1}, {HTOBJECT, wait, 1},
        {HTCLOSE, arrow, 0}, {HTHELP, wait, 1}, {65534, wait, 1}, {65535, wait, 1},
    };
    for (const auto& c : cases) {
        SetCursor(wait);
        LRESULT result = Send(WM_SETCURSOR, reinterpret_cast<WPARAM>(w.hwnd), MAKELPARAM(c.hit, WM_MOUSEMOVE));
        EXPECT_EQ(c.result, result) << "hit-test " << c.hit;
        EXPECT_EQ(c.shown, GetCursor()) << "hit-test " << c.hit;
        EXPECT_EQ(cross, app.clientCursor) << "hit-test " << c.hit;
    }
}
