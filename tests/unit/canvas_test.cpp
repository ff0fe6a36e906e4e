#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/app_state.h"
#include "app/window.h"
#include "res/resource.h"
#include "storage/picture/snapshot.h"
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
        std::vector<BYTE> f = ReadFileBytes(app.folder.snapshotPath);
        if (f.size() < 54) return CLR_INVALID;
        LONG width = *reinterpret_cast<const LONG*>(&f[18]);
        LONG height = *reinterpret_cast<const LONG*>(&f[22]);
        size_t at = 54 + (height - 1 - y) * SnapshotRowBytes(width) + 3 * x;
        return RGB(f[at + 2], f[at + 1], f[at]);
    }
    int BlackPixelsInFile() {
        std::vector<BYTE> f = ReadFileBytes(app.folder.snapshotPath);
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

// Waits for the first box of this process; then posts `posts` to `window`, which
// the box's own message loop dispatches while it is open, and answers the box.
class WhileBoxOpen {
public:
    struct Post {
        UINT message;
        WPARAM wParam;
        POINT at;
    };
    WhileBoxOpen(HWND window, std::vector<Post> posts) : window_(window), posts_(std::move(posts)) {
        thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    ~WhileBoxOpen() { Wait(); }
    // The box's text once it has been answered; empty when none came.
    std::wstring Wait() {
        if (thread_) {
            WaitForSingleObject(thread_, 10000);
            CloseHandle(thread_);
            thread_ = nullptr;
        }
        return text_;
    }

private:
    static DWORD WINAPI Run(LPVOID self) {
        WhileBoxOpen* me = static_cast<WhileBoxOpen*>(self);
        for (int i = 0; i < 400; ++i, Sleep(10))
            for (HWND box = nullptr; (box = FindWindowExW(nullptr, box, L"#32770", nullptr));) {
                DWORD pid = 0;
                GetWindowThreadProcessId(box, &pid);
                if (pid != GetCurrentProcessId() || !IsWindowVisible(box)) continue;
                wchar_t text[256] = {};
                GetDlgItemTextW(box, 0xFFFF, text, 256);
                for (const Post& p : me->posts_)
                    PostMessageW(me->window_, p.message, p.wParam, MAKELPARAM(p.at.x, p.at.y));
                PostMessageW(box, WM_COMMAND, IDOK, 0);
                me->text_ = text;
                return 0;
            }
        return 1;
    }
    HWND window_;
    std::vector<Post> posts_;
    HANDLE thread_ = nullptr;
    std::wstring text_;
};

// The snapshot file held by another program that lets others only read it: no
// write of the picture can succeed until it is let go.
HANDLE HoldSnapshot() {
    return CreateFileW(app.folder.snapshotPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

COLORREF ScreenPixel(HWND window, int x, int y) {
    HDC dc = GetDC(window);
    COLORREF c = GetPixel(dc, x, y);
    ReleaseDC(window, dc);
    return c;
}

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
    EXPECT_EQ(ReadFileBytes(app.folder.snapshotPath), CaptureClient(w.hwnd)) << "the screen shows the same";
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
    std::vector<BYTE> before = ReadFileBytes(app.folder.snapshotPath);
    Down(10, 10);
    Move(100, 100);
    Up(100, 100);
    EXPECT_EQ(0, app.strokeActive);
    EXPECT_EQ(0, app.canvasDirty);
    EXPECT_EQ(before, ReadFileBytes(app.folder.snapshotPath));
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
    Command(CMD_TOOL_FREEHAND);  // with the button held again, drawing goes on from the anchor
    Move(40, 60);
    EXPECT_EQ(kBlack, FilePixel(40, 61));
    Up(40, 60);
    EXPECT_EQ(0, app.strokeActive);
}

// A release off the window never arrives: the first move without the button
// ends the stroke where it left, drawing nothing more, as one step.
TEST_F(Canvas, AMoveWithTheButtonUpEndsTheStrokeWhereItLeft) {
    const struct {
        const char* name;
        int command;
        POINT inked;  // on the stroke drawn with the button held
    } cases[] = {
        {"freehand", CMD_TOOL_FREEHAND, {100, 79}},
        {"rays", CMD_TOOL_RAYS, {60, 60}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Command(c.command);
        size_t stepsBefore = app.history.done;
        Down(40, 40);
        Move(100, 40);
        Move(100, 100);
        std::vector<BYTE> left = ReadFileBytes(app.folder.snapshotPath);
        Send(WM_MOUSEMOVE, 0, MAKELPARAM(200, 150));  // back over the canvas, released elsewhere
        EXPECT_EQ(0, app.strokeActive);
        EXPECT_EQ(stepsBefore + 1, app.history.done);
        EXPECT_EQ(left, ReadFileBytes(app.folder.snapshotPath)) << "nothing drawn past where it left";
        Send(WM_MOUSEMOVE, 0, MAKELPARAM(250, 150));
        Move(250, 200);  // a held button that pressed elsewhere starts nothing here
        EXPECT_EQ(left, ReadFileBytes(app.folder.snapshotPath));
        EXPECT_EQ(ReadFileBytes(app.folder.snapshotPath), CaptureClient(w.hwnd));
        EXPECT_EQ(kBlack, FilePixel(c.inked.x, c.inked.y));
        Command(CMD_UNDO);  // the stroke goes back whole
        EXPECT_EQ(0, BlackPixelsInFile());
    }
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

// "Failed to store image" from a stroke's end or a Clear opens once the stroke or
// the Clear has settled: what the pointer does while it is open is judged as ever.
TEST_F(Canvas, WhatThePointerDoesWhileAStoreFailureIsShownCountsAsEver) {
    const struct {
        const char* name;
        bool clear;  // the box comes from a Clear, else from a stroke's button-up
        std::vector<WhileBoxOpen::Post> posts;
        int strokeActive, canvasDirty;
        POINT inked, blank;  // on screen once the box is closed
    } cases[] = {
        {"a stroke drawn while a Clear's box is open counts as drawn", true,
         {{WM_LBUTTONDOWN, MK_LBUTTON, {200, 200}}, {WM_MOUSEMOVE, MK_LBUTTON, {260, 200}},
          {WM_LBUTTONUP, 0, {260, 200}}},
         0, 1, {230, 200}, {230, 150}},
        {"a move with the button up after a stroke's box draws nothing", false,
         {{WM_MOUSEMOVE, 0, {150, 150}}},
         0, 1, {40, 30}, {90, 80}},  // the move would join (30, 10), the last point, to it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Command(CMD_TOOL_FREEHAND);
        Down(10, 10);
        Move(30, 10);
        HANDLE held = INVALID_HANDLE_VALUE;
        std::wstring text;
        if (c.clear) {
            Up(50, 50);
            held = HoldSnapshot();
            WhileBoxOpen box(w.hwnd, c.posts);
            Command(CMD_CLEAR);
            text = box.Wait();
        } else {
            held = HoldSnapshot();
            WhileBoxOpen box(w.hwnd, c.posts);
            Up(50, 50);
            text = box.Wait();
        }
        ASSERT_NE(INVALID_HANDLE_VALUE, held);
        EXPECT_EQ(L"Failed to store image", text);
        PumpMessages();
        EXPECT_EQ(c.strokeActive, app.strokeActive);
        EXPECT_EQ(c.canvasDirty, app.canvasDirty);
        EXPECT_EQ(kBlack, ScreenPixel(w.hwnd, c.inked.x, c.inked.y));
        EXPECT_NE(kBlack, ScreenPixel(w.hwnd, c.blank.x, c.blank.y));
        CloseHandle(held);
        // Once a write lands again the file holds what the screen shows.
        Send(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(300, 300));
        Up(301, 300);
        EXPECT_EQ(ReadFileBytes(app.folder.snapshotPath), CaptureClient(w.hwnd));
        Command(CMD_CLEAR);
    }
}

// A box takes the activation from the main window; under it, a canvas counted
// clean is not blanked, so nothing drawn is lost, whatever the flag says.
TEST_F(Canvas, ABoxNeverCostsTheDrawing) {
    Command(CMD_TOOL_FREEHAND);
    Down(10, 10);
    Move(90, 10);
    Up(90, 10);
    ASSERT_EQ(kBlack, FilePixel(50, 10));
    app.canvasDirty = 0;  // counted clean, as a path that forgets the flag would leave it
    {
        WhileBoxOpen box(w.hwnd, {});
        app.snapshot.storeFailed = 1;
        ReportStoreFailure();
        EXPECT_EQ(L"Failed to store image", box.Wait());
    }
    // Checked before anything else is dispatched: an activation once the box has
    // gone is an activation like any other.
    EXPECT_EQ(kBlack, FilePixel(50, 10));
    EXPECT_EQ(kBlack, ScreenPixel(w.hwnd, 50, 10));
}
