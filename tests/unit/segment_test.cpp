#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/app_state.h"
#include "res/resource.h"
#include "storage/picture/snapshot.h"
#include "support.h"

namespace {

// Segments patch the snapshot file in place; after every one the file must be
// byte for byte what a whole capture of the client area gives at that moment.
// Both ways of patching: a canvas whose rows are short, read and written
// whole, and one whose rows are longer than a page, through a view kept for
// the stroke. Both widths are odd, so rows end in pad bytes.
struct Canvas {
    int width, height;
    bool heldThroughStroke;  // the file is kept open from one segment to the next
};

class SegmentSnapshot : public ::testing::TestWithParam<Canvas> {
protected:
    SegmentSnapshot() { w.SetClientSize(GetParam().width, GetParam().height); }
    void ExpectFileIsWholeCapture(const char* when) {
        ASSERT_EQ(CaptureClient(w.hwnd), ReadFileBytes(app.folder.snapshotPath)) << when;
    }
    // Draws a stroke so the file is known and holds a drawing.
    void DrawSomething() {
        w.Command(CMD_TOOL_FREEHAND);
        w.Send(WM_LBUTTONDOWN, 20, 20);
        w.Send(WM_MOUSEMOVE, 60, 40);
        w.Send(WM_LBUTTONUP, 60, 40);
        ExpectFileIsWholeCapture("after the first stroke");
    }
    // Same size, other bytes: a stranger's file moved into its place; false when that is refused.
    bool ReplaceFromOutside() {
        std::vector<BYTE> stranger = ReadFileBytes(app.folder.snapshotPath);
        for (size_t i = 54; i < stranger.size(); ++i) stranger[i] = 0x5A;
        std::wstring other = ScratchDir() + L"\\stranger.bmp";
        EXPECT_TRUE(WriteFileBytes(other, stranger));
        const bool replaced = MoveFileExW(other.c_str(), app.folder.snapshotPath, MOVEFILE_REPLACE_EXISTING) != 0;
        DeleteFileW(other.c_str());
        return replaced;
    }
    // Changed in place by another writer opening it with `share`, keeping its identity and size.
    void ChangeInPlaceFromOutside(DWORD share) {
        HANDLE file = CreateFileW(app.folder.snapshotPath, GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, file);
        DWORD written;
        SetFilePointer(file, 1000, nullptr, FILE_BEGIN);
        WriteFile(file, "garbage", 7, &written, nullptr);
        FILETIME later;
        GetSystemTimeAsFileTime(&later);
        later.dwLowDateTime += 10000000;  // a second on, as another writer's clock might say
        SetFileTime(file, nullptr, nullptr, &later);
        CloseHandle(file);
    }
    AppReset reset;
    TestWindow w;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Widths, SegmentSnapshot,
                         ::testing::Values(Canvas{333, 211, false}, Canvas{1501, 311, true}),
                         [](const ::testing::TestParamInfo<Canvas>& info) {
                             return info.param.heldThroughStroke ? "LongRows" : "ShortRows";
                         });

TEST_P(SegmentSnapshot, RandomStrokesMatchAWholeCaptureAfterEverySegment) {
    const int right = GetParam().width - 1, bottom = GetParam().height - 1;
    ASSERT_EQ(right + 1, app.clientRect.right);
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> x(-5, right + 8), y(-5, bottom + 5), length(0, 40), pick(0, 9);
    int segments = 0;
    for (int stroke = 0; stroke < 30; ++stroke) {
        w.Command(stroke % 3 == 2 ? CMD_TOOL_RAYS : CMD_TOOL_FREEHAND);
        int px = std::clamp(x(random), 0, right), py = std::clamp(y(random), 0, bottom);
        w.Send(WM_LBUTTONDOWN, px, py);
        for (int move = 0; move < 12; ++move, ++segments) {
            const int way = pick(random);
            if (way == 0) {  // a long jump now and then, edges included
                px = std::clamp(x(random), 0, right);
                py = std::clamp(y(random), 0, bottom);
            } else if (way == 1) {  // off the canvas, as a captured pointer goes
                px = x(random);
                py = y(random);
            } else {
                px = std::clamp(px + length(random) - 20, 0, right);
                py = std::clamp(py + length(random) - 20, 0, bottom);
            }
            w.Send(WM_MOUSEMOVE, px, py);
            ExpectFileIsWholeCapture("after a move");
        }
        w.Send(WM_LBUTTONUP, px, py);
        ExpectFileIsWholeCapture("after a release");
    }
    EXPECT_GE(segments, 300);
}

// Rays from each corner and the middle of each edge to every other, and past
// the canvas's sides: the longest segments, along the edges and across.
TEST_P(SegmentSnapshot, RaysAlongTheEdgesAndAcrossFromEveryCorner) {
    const int right = GetParam().width - 1, bottom = GetParam().height - 1;
    const POINT ends[] = {{0, 0}, {right, 0}, {right, bottom}, {0, bottom}, {right / 2, 0},
                          {right, bottom / 2}, {right / 2, bottom}, {0, bottom / 2}};
    const POINT outside[] = {{-40, bottom / 3}, {right + 40, -30}, {right / 3, bottom + 25}};
    w.Command(CMD_TOOL_RAYS);
    for (const POINT& anchor : ends) {
        w.Send(WM_LBUTTONDOWN, anchor.x, anchor.y);
        for (const POINT& to : ends) {
            w.Send(WM_MOUSEMOVE, to.x, to.y);
            ExpectFileIsWholeCapture("after a ray to an edge or a corner");
        }
        for (const POINT& to : outside) {
            w.Send(WM_MOUSEMOVE, to.x, to.y);
            ExpectFileIsWholeCapture("after a ray off the canvas");
        }
        w.Send(WM_LBUTTONUP, anchor.x, anchor.y);
        ExpectFileIsWholeCapture("after a release");
    }
}

TEST_P(SegmentSnapshot, AResizeMakesTheNextSegmentWriteTheWholeArea) {
    DrawSomething();
    w.SetClientSize(250, 180);
    w.Send(WM_LBUTTONDOWN, 10, 150);
    w.Send(WM_MOUSEMOVE, 200, 170);
    std::vector<BYTE> file = ReadFileBytes(app.folder.snapshotPath);
    EXPECT_EQ(54 + SnapshotRowBytes(250) * 180, file.size());
    ExpectFileIsWholeCapture("after a resize");
}

TEST_P(SegmentSnapshot, ABlankingThenSegmentsStillMatch) {
    DrawSomething();
    w.Command(CMD_CLEAR);
    w.Send(WM_LBUTTONDOWN, 5, 5);
    w.Send(WM_MOUSEMOVE, 300, 200);
    ExpectFileIsWholeCapture("after a clear");
}

TEST_P(SegmentSnapshot, AFileDeletedOrReplacedFromOutsideIsWrittenWholeAgain) {
    DrawSomething();
    DeleteFileW(app.folder.snapshotPath);
    w.Send(WM_LBUTTONDOWN, 100, 100);
    w.Send(WM_MOUSEMOVE, 110, 105);
    ExpectFileIsWholeCapture("after the file was deleted");

    ASSERT_TRUE(ReplaceFromOutside());
    w.Send(WM_MOUSEMOVE, 120, 110);
    ExpectFileIsWholeCapture("after the file was replaced");

    ChangeInPlaceFromOutside(FILE_SHARE_READ);
    w.Send(WM_MOUSEMOVE, 130, 120);
    ExpectFileIsWholeCapture("after the file was changed in place");
}

TEST_P(SegmentSnapshot, AFailedWriteKeepsAValidFileAndTheNextSegmentCatchesUp) {
    BoxAnswerer boxes;  // "Failed to store image"
    DrawSomething();
    std::vector<BYTE> before = ReadFileBytes(app.folder.snapshotPath);
    HANDLE held = CreateFileW(app.folder.snapshotPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    w.Send(WM_LBUTTONDOWN, 100, 100);
    w.Send(WM_MOUSEMOVE, 150, 150);
    CloseHandle(held);
    EXPECT_EQ(before, ReadFileBytes(app.folder.snapshotPath)) << "the held file keeps its previous picture";
    w.Send(WM_MOUSEMOVE, 160, 150);
    ExpectFileIsWholeCapture("once the file is let go");
}

// Mid-stroke, once a segment has gone in: a file kept open through the stroke
// cannot be replaced by another program, though it can still be written, as
// every writer could before; whatever the other program did is written over.
TEST_P(SegmentSnapshot, AnotherProgramMidStrokeIsWrittenOverOrCannotReplaceTheFile) {
    DrawSomething();
    w.Command(CMD_TOOL_RAYS);
    w.Send(WM_LBUTTONDOWN, 100, 100);
    w.Send(WM_MOUSEMOVE, 300, 200);
    ExpectFileIsWholeCapture("after the first ray");

    const bool replaced = ReplaceFromOutside();
    EXPECT_EQ(!GetParam().heldThroughStroke, replaced);
    w.Send(WM_MOUSEMOVE, 20, 150);
    ExpectFileIsWholeCapture(replaced ? "after the file was replaced" : "after a refused replace");

    ChangeInPlaceFromOutside(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    w.Send(WM_MOUSEMOVE, 200, 20);
    ExpectFileIsWholeCapture("after the file was changed in place");
    w.Send(WM_LBUTTONUP, 200, 20);
    ExpectFileIsWholeCapture("after the release");
}
