#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "app/app_state.h"
#include "res/resource.h"
#include "storage/picture/snapshot.h"
#include "support.h"

namespace {

// Segments patch the snapshot file in place; after every one the file must be
// byte for byte what a whole capture of the client area gives at that moment.
class SegmentSnapshot : public ::testing::Test {
protected:
    SegmentSnapshot() { w.SetClientSize(333, 211); }  // an odd width: rows end in pad bytes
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
    AppReset reset;
    TestWindow w;
};

}  // namespace

TEST_F(SegmentSnapshot, RandomStrokesMatchAWholeCaptureAfterEverySegment) {
    ASSERT_EQ(333, app.clientRect.right);
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> x(-5, 340), y(-5, 215), length(0, 40), pick(0, 9);
    int segments = 0;
    for (int stroke = 0; stroke < 30; ++stroke) {
        w.Command(stroke % 3 == 2 ? CMD_TOOL_RAYS : CMD_TOOL_FREEHAND);
        int px = std::clamp(x(random), 0, 332), py = std::clamp(y(random), 0, 210);
        w.Send(WM_LBUTTONDOWN, px, py);
        for (int move = 0; move < 12; ++move, ++segments) {
            if (pick(random) == 0) {  // a long jump now and then, edges included
                px = std::clamp(x(random), 0, 332);
                py = std::clamp(y(random), 0, 210);
            } else {
                px = std::clamp(px + length(random) - 20, 0, 332);
                py = std::clamp(py + length(random) - 20, 0, 210);
            }
            w.Send(WM_MOUSEMOVE, px, py);
            ExpectFileIsWholeCapture("after a move");
        }
        w.Send(WM_LBUTTONUP, px, py);
        ExpectFileIsWholeCapture("after a release");
    }
    EXPECT_GE(segments, 300);
}

TEST_F(SegmentSnapshot, AResizeMakesTheNextSegmentWriteTheWholeArea) {
    DrawSomething();
    w.SetClientSize(250, 180);
    w.Send(WM_LBUTTONDOWN, 10, 150);
    w.Send(WM_MOUSEMOVE, 200, 170);
    std::vector<BYTE> file = ReadFileBytes(app.folder.snapshotPath);
    EXPECT_EQ(54 + SnapshotRowBytes(250) * 180, file.size());
    ExpectFileIsWholeCapture("after a resize");
}

TEST_F(SegmentSnapshot, ABlankingThenSegmentsStillMatch) {
    DrawSomething();
    w.Command(CMD_CLEAR);
    w.Send(WM_LBUTTONDOWN, 5, 5);
    w.Send(WM_MOUSEMOVE, 300, 200);
    ExpectFileIsWholeCapture("after a clear");
}

TEST_F(SegmentSnapshot, AFileDeletedOrReplacedFromOutsideIsWrittenWholeAgain) {
    DrawSomething();
    DeleteFileW(app.folder.snapshotPath);
    w.Send(WM_LBUTTONDOWN, 100, 100);
    w.Send(WM_MOUSEMOVE, 110, 105);
    ExpectFileIsWholeCapture("after the file was deleted");

    // Same size, other bytes: a stranger's file in its place.
    std::vector<BYTE> stranger = ReadFileBytes(app.folder.snapshotPath);
    for (size_t i = 54; i < stranger.size(); ++i) stranger[i] = 0x5A;
    std::wstring other = ScratchDir() + L"\\stranger.bmp";
    ASSERT_TRUE(WriteFileBytes(other, stranger));
    ASSERT_TRUE(MoveFileExW(other.c_str(), app.folder.snapshotPath, MOVEFILE_REPLACE_EXISTING));
    w.Send(WM_MOUSEMOVE, 120, 110);
    ExpectFileIsWholeCapture("after the file was replaced");

    // Changed in place, keeping its identity and size.
    HANDLE file = CreateFileW(app.folder.snapshotPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    DWORD written;
    SetFilePointer(file, 1000, nullptr, FILE_BEGIN);
    WriteFile(file, "garbage", 7, &written, nullptr);
    FILETIME later;
    GetSystemTimeAsFileTime(&later);
    later.dwLowDateTime += 10000000;  // a second on, as another writer's clock might say
    SetFileTime(file, nullptr, nullptr, &later);
    CloseHandle(file);
    w.Send(WM_MOUSEMOVE, 130, 120);
    ExpectFileIsWholeCapture("after the file was changed in place");
}

TEST_F(SegmentSnapshot, AFailedWriteKeepsAValidFileAndTheNextSegmentCatchesUp) {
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
