/*
 * Checks the bitmap file that the snapshot functions write to app.folder.snapshotPath: its 54
 * header bytes, row padding and pixel order, and what becomes of an existing file when a capture
 * or a write fails. The fixture resets the global app state and points app.drawDc at a picture in
 * memory; its tests save an area and mostly look at the raw bytes read back. Where an old file has
 * to survive, a good snapshot is saved first and compared byte for byte after the failed one.
 * Expected sizes are written out as numbers, so they don't lean on the code under test.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/app_state.h"
#include "storage/picture/capture.h"
#include "storage/history/history_writes.h"
#include "storage/picture/snapshot.h"
#include "support.h"

namespace {

// Copied with memcpy because the 32-bit header fields start at offsets such as 2, 6 and 10, which
// aren't aligned for a DWORD. The index isn't checked, so the caller must have checked the size
// first.
DWORD U32(const std::vector<BYTE>& b, size_t at) {
    DWORD v;
    std::memcpy(&v, &b[at], 4);
    return v;
}
WORD U16(const std::vector<BYTE>& b, size_t at) {
    WORD v;
    std::memcpy(&v, &b[at], 2);
    return v;
}

class SnapshotFile : public ::testing::Test {
protected:
    // The reset replaces the whole app state, so the DC has to be set after it. The picture is a
    // member and already exists by then.
    void SetUp() override { ResetApp(); app.drawDc = picture.dc; }
    // Returns what the file holds after the save, whether or not that save wrote it: an earlier
    // picture if the write was refused, or an empty vector if there is no file.
    std::vector<BYTE> Snap(LONG w, LONG h) {
        RECT area = {0, 0, w, h};
        SaveCanvasSnapshot(area);
        return ReadFileBytes(app.folder.snapshotPath);
    }
    PictureDc picture;
};

}  // namespace

TEST(SnapshotFormat, RowLengthRoundsUpToFourBytes) {
    // A row is three bytes a pixel, rounded up to a multiple of four: width 5 gives 15, so 16. The
    // last width has 178956971 * 24 = 4294967304 bits, 8 more than 32 bits can count, so its row
    // only comes out right with wider arithmetic.
    const struct { LONG width; DWORD row; } cases[] = {{0, 0}, {1, 4}, {2, 8}, {3, 12}, {4, 12}, {5, 16}, {632, 1896}, {633, 1900}, {178956971, 536870916}};
    for (const auto& c : cases) EXPECT_EQ(c.row, SnapshotRowBytes(c.width)) << "width " << c.width;
}

TEST_F(SnapshotFile, HeaderAndSizeForEachShape) {
    // The file size is 54 plus row times height: 5 by 3 gives 54 + 16 * 3 = 102. An area with no
    // width or no height still gives a file, of headers alone.
    const struct { LONG w, h; size_t fileSize; } cases[] = {
        {1, 1, 58}, {2, 1, 62}, {4, 1, 66}, {5, 3, 102}, {0, 0, 54}, {0, 7, 54}, {7, 0, 54}, {63, 17, 54 + 192 * 17}};
    for (const auto& c : cases) {
        std::vector<BYTE> f = Snap(c.w, c.h);
        SCOPED_TRACE(testing::Message() << c.w << " by " << c.h);
        ASSERT_EQ(c.fileSize, f.size());
        EXPECT_EQ(0x4D42, U16(f, 0));
        EXPECT_EQ(c.fileSize, U32(f, 2));
        EXPECT_EQ(0u, U32(f, 6));
        EXPECT_EQ(54u, U32(f, 10));
        EXPECT_EQ(40u, U32(f, 14));
        EXPECT_EQ(static_cast<DWORD>(c.w), U32(f, 18));
        // The height is stored as a positive number, which in a bitmap means that the bottom row
        // comes first.
        EXPECT_EQ(static_cast<DWORD>(c.h), U32(f, 22));
        EXPECT_EQ(1, U16(f, 26));
        EXPECT_EQ(24, U16(f, 28));
        EXPECT_EQ(0u, U32(f, 30));
        EXPECT_EQ(c.fileSize - 54, U32(f, 34));
        // These are the last four fields of the info header: the two resolutions and the two
        // colour counts.
        for (size_t at = 38; at < 54; at += 4) EXPECT_EQ(0u, U32(f, at)) << "offset " << at;
    }
}

TEST_F(SnapshotFile, RowsAreBottomUpInBlueGreenRedOrder) {
    SetPixel(picture.dc, 0, 0, RGB(0x11, 0x22, 0x33));  // top-left
    SetPixel(picture.dc, 4, 2, RGB(0x44, 0x55, 0x66));  // bottom-right of a 5 by 3 area
    std::vector<BYTE> f = Snap(5, 3);
    ASSERT_EQ(102u, f.size());
    // Rows of 5 pixels take 16 bytes and the top one is stored last, so it starts after two
    // others, at 54 + 32 = 86.
    const size_t lastRow = 54 + 2 * 16;
    EXPECT_EQ(0x33, f[lastRow + 0]);
    EXPECT_EQ(0x22, f[lastRow + 1]);
    EXPECT_EQ(0x11, f[lastRow + 2]);
    // The bottom row is stored first, and pixel 4 starts at 3 * 4 = 12 within it.
    EXPECT_EQ(0x66, f[54 + 12]);
    EXPECT_EQ(0x55, f[54 + 13]);
    EXPECT_EQ(0x44, f[54 + 14]);
    EXPECT_EQ(0xFF, f[54 + 3]);  // the white pixel next to it
}

TEST_F(SnapshotFile, AreaOffsetIsCapturedFromItsCorner) {
    SetPixel(picture.dc, 10, 20, RGB(1, 2, 3));
    // The right and bottom edges are exclusive, so this is a single pixel: three bytes and one of
    // padding after the headers, 58 in all.
    RECT area = {10, 20, 11, 21};
    SaveCanvasSnapshot(area);
    std::vector<BYTE> f = ReadFileBytes(app.folder.snapshotPath);
    ASSERT_EQ(58u, f.size());
    EXPECT_EQ(3, f[54]);
    EXPECT_EQ(2, f[55]);
    EXPECT_EQ(1, f[56]);
}

TEST_F(SnapshotFile, ABlankSnapshotIsTheWindowColourWhateverTheDcShows) {
    RECT area = {0, 0, 5, 3};
    FillRect(picture.dc, &area, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));  // as a window not yet on screen reads
    SaveBlankSnapshot(area);
    std::vector<BYTE> f = ReadFileBytes(app.folder.snapshotPath);
    ASSERT_EQ(102u, f.size());
    COLORREF window = GetSysColor(COLOR_WINDOW);
    for (int row = 0; row < 3; ++row)
        for (int x = 0; x < 5; ++x) {
            // The bytes lie in blue, green, red order while RGB takes red first, hence the indexes
            // running backwards below.
            const BYTE* p = &f[54 + row * 16 + 3 * x];
            EXPECT_EQ(window, RGB(p[2], p[1], p[0])) << x << "," << row;
        }
}

TEST_F(SnapshotFile, NoCaptureBitmapLeavesThePreviousFile) {
    std::vector<BYTE> before = Snap(5, 3);
    RECT huge = {0, 0, 60000, 60000};  // some 10 GB of pixels: no DIB section can be made
    SaveCanvasSnapshot(huge);
    EXPECT_EQ(before, ReadFileBytes(app.folder.snapshotPath));
}

// Headers a stranger's file may carry, with the length it claims to have: the
// 32-bit sums of a wide row wrap round to small ones.
TEST(SnapshotFormat, OnlyHeadersWorkedOutWholeAreTheProgramsOwn) {
    // In 32 bits the wide row's 4294967304 bits wrap to 8, which gives a row of 4 bytes and a file
    // of 58. The fourth case agrees with itself in every wrapped number, so only a row worked out
    // in full can refuse it.
    const struct { const char* name; LONG w, h; DWORD bfSize, sizeImage; ULONGLONG length; bool own; } cases[] = {
        {"5 by 3", 5, 3, 102, 48, 102, true},
        {"empty", 0, 0, 54, 0, 54, true},
        {"row of 536870916 bytes, sizes of its 32-bit row", 178956971, 1, 58, 4, 536870970, false},
        {"row of 536870916 bytes, 32-bit sizes, length to match", 178956971, 1, 58, 4, 58, false},
        {"row of 536870916 bytes", 178956971, 1, 536870970, 536870916, 536870970, true},
    };
    for (const auto& c : cases) {
        BITMAPFILEHEADER file;
        BITMAPINFOHEADER info;
        // Starts from valid headers, so that the answer depends on just the four fields replaced
        // below.
        FillSnapshotHeaders(5, 3, &file, &info);
        file.bfSize = c.bfSize;
        info.biWidth = c.w;
        info.biHeight = c.h;
        info.biSizeImage = c.sizeImage;
        // Only the headers exist in memory; the length passed with them is a claim, and no pixel
        // may be read on the strength of it.
        BYTE bytes[54];
        std::memcpy(bytes, &file, sizeof file);
        std::memcpy(bytes + sizeof file, &info, sizeof info);
        EXPECT_EQ(c.own, IsSnapshotImage(bytes, c.length)) << c.name;
    }
}

// A capture whose memory DC can't be made would write the bitmap as made: black.
TEST_F(SnapshotFile, NoMemoryDcLeavesThePreviousFile) {
    std::vector<BYTE> before = Snap(5, 3);
    HDC gone = CreateCompatibleDC(nullptr);
    DeleteDC(gone);  // CreateDIBSection does without it, CreateCompatibleDC fails on it
    app.drawDc = gone;
    RECT area = {0, 0, 5, 3};
    SaveCanvasSnapshot(area);
    EXPECT_EQ(before, ReadFileBytes(app.folder.snapshotPath));
    std::vector<BYTE> bytes;
    EXPECT_FALSE(CaptureSnapshotBytes(gone, area, &bytes));
}

TEST_F(SnapshotFile, FileHeldWithoutWriteSharingKeepsItsPictureUntilLetGo) {
    std::vector<BYTE> before = Snap(5, 3);
    // Sharing for reading alone makes Windows refuse other opens for writing or deleting until the
    // handle is closed.
    HANDLE held = CreateFileW(app.folder.snapshotPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    // Changes the picture, so that a write that got through would show in the comparison.
    SetPixel(picture.dc, 0, 0, RGB(0, 0, 0));
    RECT area = {0, 0, 5, 3};
    SaveCanvasSnapshot(area);
    CloseHandle(held);
    EXPECT_EQ(before, ReadFileBytes(app.folder.snapshotPath));

    // The same save works once the file is let go: the refused one leaves nothing behind that
    // blocks it.
    SaveCanvasSnapshot(area);
    std::vector<BYTE> after = ReadFileBytes(app.folder.snapshotPath);
    ASSERT_EQ(102u, after.size());
    EXPECT_EQ(0, after[54 + 32]);  // the new black top-left pixel
}

TEST_F(SnapshotFile, MissingFolderWritesNothingAndLeavesNoStray) {
    std::wstring dir = ScratchDir() + L"\\gone";
    std::wstring path = dir + L"\\snap.bmp";
    // The next reset points the path back at the scratch folder.
    wcscpy_s(app.folder.snapshotPath, MAX_PATH, path.c_str());
    Snap(5, 3);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(dir.c_str()));
}

TEST_F(SnapshotFile, ReplacingLeavesNoTemporaryFileBehind) {
    Snap(5, 3);
    Snap(4, 4);
    WIN32_FIND_DATAW found;
    // The trailing star also matches names that add something to the snapshot's own, so a leftover
    // beside it would raise the count above one.
    std::wstring pattern = ScratchDir() + L"\\snapshot.bmp*";
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    ASSERT_NE(INVALID_HANDLE_VALUE, search);
    int count = 0;
    do ++count; while (FindNextFileW(search, &found));
    FindClose(search);
    EXPECT_EQ(1, count);
}
