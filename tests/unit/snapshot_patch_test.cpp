/*
 * Draws strokes through a real window while access to the snapshot file is made to fail, either by
 * swapping the function pointer snapshotTransfer or by holding the file open from outside. After
 * each fault the screen is compared with the file, or with app.snapshot.heldPicture when the file
 * could not be written. BoxAnswerer collects the failure messages so that their number can be
 * checked too.
 */
#include <gtest/gtest.h>

#include "core/app_state.h"
#include "res/resource.h"
#include "storage/files/file_io.h"
#include "storage/picture/snapshot.h"
#include "support.h"

namespace {

// Strokes through the window's own handlers, with the snapshot file in a scratch folder.
class Storage : public ::testing::Test {
protected:
    Storage() { w.SetClientSize(211, 143); }
    // Restores the real transfer even if a test stops while a fault is installed.
    ~Storage() override { snapshotTransfer = realTransfer; }
    void Stroke(int x0, int y0, int x1, int y1) {
        w.Send(WM_LBUTTONDOWN, x0, y0);
        w.Send(WM_MOUSEMOVE, x1, y1);
        w.Send(WM_LBUTTONUP, x1, y1);
    }
    // Repaints from whatever the program paints from, then reads the screen back.
    std::vector<BYTE> Repainted() {
        RedrawWindow(w.hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
        PumpMessages();
        return CaptureClient(w.hwnd);
    }
    AppReset reset;
    TestWindow w;
    bool (*realTransfer)(HANDLE, ULONGLONG, BYTE*, DWORD, bool) = snapshotTransfer;
};

// Returns the write flag as the result: a read reports failure, while a write reports success
// without storing anything.
bool failReads(HANDLE, ULONGLONG, BYTE*, DWORD, bool write) { return write; }
// Reads work, so a patch gets as far as writing and leaves the file part new and part old.
bool failWrites(HANDLE file, ULONGLONG at, BYTE* data, DWORD size, bool write) {
    if (!write) return ReadAt(file, at, data, size);
    WriteAt(file, at, data, size / 2);  // half the span lands before the failure, as on a disk that fills up
    return false;
}

}  // namespace

TEST_F(Storage, AFailedPatchFallsBackToTheWholeWrite) {
    w.Command(CMD_TOOL_FREEHAND);
    Stroke(10, 10, 50, 30);
    ASSERT_EQ(CaptureClient(w.hwnd), ReadFileBytes(app.folder.snapshotPath));
    for (auto fault : {failReads, failWrites}) {
        snapshotTransfer = fault;
        w.Send(WM_LBUTTONDOWN, 20, 100);
        w.Send(WM_MOUSEMOVE, 120, 60);
        // Lifted before the comparison but after the move, so a matching file must have been
        // written while the fault was active.
        snapshotTransfer = realTransfer;
        EXPECT_EQ(CaptureClient(w.hwnd), ReadFileBytes(app.folder.snapshotPath));
        EXPECT_TRUE(app.snapshot.heldPicture.empty());
        w.Send(WM_LBUTTONUP, 120, 60);
    }
}

TEST_F(Storage, ASnapshotHeldOpenByAnotherProgramStillTakesEveryStroke) {
    // An opener's share mode limits everyone else: while the viewer omits FILE_SHARE_WRITE, no
    // other handle can be opened for writing.
    const struct { DWORD share; const char* name; } modes[] = {
        {FILE_SHARE_READ, "read"},
        {FILE_SHARE_READ | FILE_SHARE_WRITE, "read+write"},
        {FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, "read+write+delete"},
    };
    w.Command(CMD_TOOL_RAYS);
    int y = 10;
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        BoxAnswerer boxes;
        Stroke(5, y, 100, y + 5);
        HANDLE viewer = CreateFileW(app.folder.snapshotPath, GENERIC_READ, mode.share, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, viewer);
        Stroke(5, y + 20, 200, y + 30);  // the first segment after a resize would do too: a whole write
        w.Command(CMD_CLEAR);
        Stroke(30, y + 40, 180, y + 10);
        // Captured before the repaint, so the comparison shows whether the source of painting
        // holds the same picture as the screen.
        std::vector<BYTE> shown = CaptureClient(w.hwnd);
        EXPECT_EQ(shown, Repainted()) << "the stroke survives a repaint";
        bool writable = (mode.share & FILE_SHARE_WRITE) != 0;
        if (writable) {
            EXPECT_EQ(shown, ReadFileBytes(app.folder.snapshotPath)) << "written into the held file";
            EXPECT_TRUE(app.snapshot.heldPicture.empty());
        } else {
            EXPECT_EQ(shown, app.snapshot.heldPicture);
        }
        CloseHandle(viewer);
        w.Send(WM_LBUTTONDOWN, 60, 60);
        w.Send(WM_MOUSEMOVE, 70, 90);
        EXPECT_EQ(CaptureClient(w.hwnd), ReadFileBytes(app.folder.snapshotPath)) << "caught up once let go";
        EXPECT_TRUE(app.snapshot.heldPicture.empty());
        w.Send(WM_LBUTTONUP, 70, 90);
        std::vector<std::wstring> texts = boxes.Texts();
        // Two strokes and a clear happen while the file is held, yet a read-only share gives a
        // single box.
        EXPECT_EQ(writable ? 0u : 1u, texts.size());
        for (const std::wstring& text : texts) EXPECT_EQ(L"Failed to store image", text);
        y += 40;
    }
}

TEST_F(Storage, TheFailureBoxComesBackOnlyAfterAWriteSucceeded) {
    BoxAnswerer boxes;
    w.Command(CMD_TOOL_FREEHAND);
    // Two strokes fail under one viewer, so each call also checks that the second failure stays
    // silent.
    auto fail = [&](int x) {
        HANDLE viewer = CreateFileW(app.folder.snapshotPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        Stroke(x, 10, x + 20, 100);
        Stroke(x + 5, 10, x + 25, 100);
        CloseHandle(viewer);
    };
    // Creates the file, which OPEN_EXISTING in the helper needs.
    Stroke(1, 1, 2, 2);
    fail(10);
    EXPECT_EQ(1u, boxes.Texts().size());
    fail(60);
    EXPECT_EQ(1u, boxes.Texts().size()) << "nothing succeeded in between: the held picture was still behind";
    // The viewer is closed, so this write succeeds and the next failure is announced again, taking
    // the running total from 1 to 2.
    Stroke(100, 10, 120, 40);  // lands
    fail(140);
    EXPECT_EQ(2u, boxes.Texts().size());
}
