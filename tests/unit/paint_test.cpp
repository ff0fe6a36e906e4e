#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/app_state.h"
#include "app/window.h"
#include "storage/picture/paint.h"
#include "storage/picture/capture.h"
#include "storage/picture/snapshot.h"
#include "support.h"

namespace {

const COLORREF kCover = RGB(255, 0, 255);
const LONG kClientW = 201, kClientH = 150;  // an odd width: the window's rows end in pad bytes

// A picture in the program's own format in which neighbouring pixels differ,
// with pad bytes that are not zero.
std::vector<BYTE> OwnSnapshot(LONG width, LONG height, int seed) {
    BITMAPFILEHEADER file;
    BITMAPINFOHEADER info;
    FillSnapshotHeaders(width, height, &file, &info);
    std::vector<BYTE> bytes(file.bfSize, 0xA5);
    std::memcpy(&bytes[0], &file, sizeof file);
    std::memcpy(&bytes[sizeof file], &info, sizeof info);
    const DWORD row = SnapshotRowBytes(width);
    for (LONG y = 0; y < height; ++y)
        for (LONG x = 0; x < width; ++x) {
            BYTE* p = &bytes[54 + (height - 1 - y) * row + 3 * x];
            p[0] = static_cast<BYTE>(x * 7 + seed);
            p[1] = static_cast<BYTE>(y * 5 + seed * 3);
            p[2] = static_cast<BYTE>((x + y) * 3 + 1);
        }
    return bytes;
}

void Put32(std::vector<BYTE>* b, size_t at, DWORD v) { std::memcpy(&(*b)[at], &v, 4); }
void Put16(std::vector<BYTE>* b, size_t at, WORD v) { std::memcpy(&(*b)[at], &v, 2); }

// One pixel of a BMP file in the program's format, (x, y) from the top-left.
COLORREF PixelOf(const std::vector<BYTE>& bmp, LONG x, LONG y) {
    LONG width, height;
    std::memcpy(&width, &bmp[18], 4);
    std::memcpy(&height, &bmp[22], 4);
    const BYTE* p = &bmp[54 + (height - 1 - y) * SnapshotRowBytes(width) + 3 * x];
    return RGB(p[2], p[1], p[0]);
}

// The main window painting through LoadImageW whole, as the handler did before
// it read rows: the picture every repaint must match.
LRESULT CALLBACK LoadImagePaintProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_PAINT) return MainWndProc(window, message, wParam, lParam);
    PAINTSTRUCT ps;
    app.drawDc = BeginPaint(window, &ps);
    DrawLoadedSnapshot(app.drawDc);
    EndPaint(window, &ps);
    return 0;
}

class Repaint : public ::testing::Test {
protected:
    Repaint() {
        w.SetClientSize(kClientW, kClientH);
        app.canvasDirty = 1;  // activation must not blank the canvas over the test's files
    }
    // The client area after `exposure` (null: all of it) is repainted over a canvas
    // covered in magenta, so what is not repainted shows.
    std::vector<BYTE> ScreenAfterRepaint(const RECT* exposure, bool loadImage = false) {
        PumpMessages();
        RECT client;
        GetClientRect(w.hwnd, &client);
        HDC dc = GetDC(w.hwnd);
        HBRUSH cover = CreateSolidBrush(kCover);
        FillRect(dc, &client, cover);
        DeleteObject(cover);
        ReleaseDC(w.hwnd, dc);
        if (loadImage)
            SetWindowLongPtrW(w.hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(LoadImagePaintProc));
        InvalidateRect(w.hwnd, exposure, TRUE);
        UpdateWindow(w.hwnd);
        if (loadImage) SetWindowLongPtrW(w.hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(MainWndProc));
        return CaptureClient(w.hwnd);
    }
    // Repaints `exposure` both ways and compares. Also checks the screen against
    // what it should show, so the comparison cannot pass with nothing drawn.
    void ExpectBothWaysAlike(const std::vector<BYTE>& picture, const RECT* exposure) {
        std::vector<BYTE> loaded = ScreenAfterRepaint(exposure, true);
        std::vector<BYTE> read = ScreenAfterRepaint(exposure);
        ASSERT_EQ(loaded.size(), read.size());
        EXPECT_TRUE(loaded == read);

        LONG width, height, clientW, clientH;
        std::memcpy(&width, &picture[18], 4);
        std::memcpy(&height, &picture[22], 4);
        std::memcpy(&clientW, &read[18], 4);
        std::memcpy(&clientH, &read[22], 4);
        const COLORREF window = GetSysColor(COLOR_WINDOW);
        int wrong = 0;
        for (LONG y = 0; y < clientH; ++y)
            for (LONG x = 0; x < clientW; ++x) {
                POINT p = {x, y};
                COLORREF want = kCover;
                if (!exposure || PtInRect(exposure, p))
                    want = x < width && y < height ? PixelOf(picture, x, y) : window;
                if (PixelOf(read, x, y) != want && wrong++ == 0)
                    ADD_FAILURE() << "first wrong pixel at " << x << "," << y;
            }
        EXPECT_EQ(0, wrong);
    }
    AppReset reset;
    TestWindow w;
};

struct Exposure {
    const char* name;
    bool whole;
    RECT area;
};
const Exposure kExposures[] = {
    {"whole", true, {}},
    {"top-left corner", false, {0, 0, 40, 30}},
    {"bottom-right corner", false, {kClientW - 40, kClientH - 30, kClientW, kClientH}},
    {"strip at the right edge", false, {kClientW - 7, 0, kClientW, kClientH}},
    {"strip at the bottom edge", false, {0, kClientH - 5, kClientW, kClientH}},
    {"one pixel", false, {100, 70, 101, 71}},
    {"two pixels wide", false, {50, 10, 52, 140}},
    {"one pixel at the origin", false, {0, 0, 1, 1}},
    {"across a small picture's corner", false, {60, 30, 140, 110}},
};

// Stranger files: all must go to LoadImageW untouched by the row reader. Each
// is made from a small picture in the program's own format, rows of 120 bytes.
struct Stranger {
    const char* name;
    void (*make)(std::vector<BYTE>* f);
};
// Cuts `f` to its headers, which then claim `width` by `height` pixels in no bytes.
void HeadersOnly(std::vector<BYTE>* f, DWORD width, DWORD height) {
    f->resize(54);
    Put32(f, 18, width);
    Put32(f, 22, height);
    Put32(f, 34, 0);
    Put32(f, 2, 54);
}

const Stranger kStrangers[] = {
    {"header claiming 30000x30000",
     [](std::vector<BYTE>* f) {
         Put32(f, 18, 30000);
         Put32(f, 22, 30000);
         Put32(f, 34, 90000u * 30000u);
         Put32(f, 2, 54 + 90000u * 30000u);
     }},
    {"negative height", [](std::vector<BYTE>* f) { Put32(f, 22, static_cast<DWORD>(-30)); }},
    {"bfSize beyond the file", [](std::vector<BYTE>* f) { Put32(f, 2, static_cast<DWORD>(f->size() + 120)); }},
    {"bfSize short of the file", [](std::vector<BYTE>* f) { Put32(f, 2, static_cast<DWORD>(f->size() - 120)); }},
    {"truncated", [](std::vector<BYTE>* f) { f->resize(f->size() - 130); }},
    {"one byte too many", [](std::vector<BYTE>* f) { f->push_back(0); }},
    {"biSizeImage 0, as many programs write it", [](std::vector<BYTE>* f) { Put32(f, 34, 0); }},
    {"pixels after a gap",
     [](std::vector<BYTE>* f) {
         f->insert(f->begin() + 54, 4, 0);
         Put32(f, 10, 58);
         Put32(f, 2, static_cast<DWORD>(f->size()));
     }},
    {"resolution set",
     [](std::vector<BYTE>* f) {
         Put32(f, 38, 2835);
         Put32(f, 42, 2835);
     }},
    // ((W * 24 + 31) / 32) * 4 is 0 in 32 bits
    {"width whose row wraps in 32 bits", [](std::vector<BYTE>* f) { HeadersOnly(f, 0x7FFFFFFF, 1); }},
    // 196608 * 65536 is 0 in 32 bits
    {"area that wraps in 32 bits", [](std::vector<BYTE>* f) { HeadersOnly(f, 65536, 65536); }},
    {"32-bit",
     [](std::vector<BYTE>* f) {
         f->resize(54);
         f->resize(54 + 160 * 30, 0x60);
         Put16(f, 28, 32);
         Put32(f, 34, 160 * 30);
         Put32(f, 2, 54 + 160 * 30);
     }},
    {"RLE8",
     [](std::vector<BYTE>* f) {
         // 8 by 2, two palette entries; each row one run of 8, then end of line; end of bitmap.
         std::vector<BYTE> own = OwnSnapshot(8, 2, 9);
         f->assign(own.begin(), own.begin() + 54);
         const BYTE palette[] = {0, 0, 0xFF, 0, 0xFF, 0, 0, 0};
         const BYTE runs[] = {8, 1, 0, 0, 8, 0, 0, 0, 0, 1};
         f->insert(f->end(), palette, palette + sizeof palette);
         f->insert(f->end(), runs, runs + sizeof runs);
         Put16(f, 28, 8);
         Put32(f, 30, BI_RLE8);
         Put32(f, 34, sizeof runs);
         Put32(f, 46, 2);
         Put32(f, 10, 54 + sizeof palette);
         Put32(f, 2, static_cast<DWORD>(f->size()));
     }},
    {"version 5 header",
     [](std::vector<BYTE>* f) {
         f->insert(f->begin() + 54, 124 - 40, 0);
         Put32(f, 14, 124);
         Put32(f, 10, 14 + 124);
         Put32(f, 2, static_cast<DWORD>(f->size()));
     }},
    {"PNG renamed .bmp",
     [](std::vector<BYTE>* f) {
         const BYTE png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                             0, 0, 0, 40, 0, 0, 0, 30, 8, 2, 0, 0, 0};
         f->assign(png, png + sizeof png);
         f->resize(200, 0x11);
     }},
    {"missing", [](std::vector<BYTE>* f) { f->clear(); }},
};

std::vector<BYTE> StrangerFile(const Stranger& stranger) {
    std::vector<BYTE> f = OwnSnapshot(40, 30, 9);
    stranger.make(&f);
    return f;
}

void PutSnapshotFile(const std::vector<BYTE>& bytes) {
    DeleteFileW(app.folder.snapshotPath);
    if (!bytes.empty()) {
        ASSERT_TRUE(WriteFileBytes(app.folder.snapshotPath, bytes));
    }
}

}  // namespace

TEST_F(Repaint, EveryExposureOfEveryPictureSizeShowsWhatLoadImageShows) {
    const struct { LONG w, h; } sizes[] = {
        {kClientW, kClientH}, {77, 51}, {333, 201}, {120, 170}, {260, 40}, {1, 1}};
    for (const auto& size : sizes) {
        std::vector<BYTE> picture = OwnSnapshot(size.w, size.h, 3);
        PutSnapshotFile(picture);
        for (const Exposure& e : kExposures) {
            SCOPED_TRACE(testing::Message() << size.w << "x" << size.h << " picture, " << e.name);
            ExpectBothWaysAlike(picture, e.whole ? nullptr : &e.area);
        }
    }
}

// Wide exposures are drawn in several bands of rows, the last one short.
TEST_F(Repaint, ExposuresOfManyBandsShowWhatLoadImageShows) {
    w.SetClientSize(1001, 300);
    ASSERT_EQ(1001, app.clientRect.right);
    ASSERT_EQ(300, app.clientRect.bottom);
    const std::vector<BYTE> picture = OwnSnapshot(999, 305, 5);
    PutSnapshotFile(picture);
    const RECT areas[] = {{0, 0, 1001, 300}, {3, 17, 1000, 290}, {0, 250, 1001, 300}, {998, 0, 1001, 300}};
    ExpectBothWaysAlike(picture, nullptr);
    for (const RECT& area : areas) {
        SCOPED_TRACE(testing::Message() << area.left << "," << area.top << " to " << area.right << "," << area.bottom);
        ExpectBothWaysAlike(picture, &area);
    }
}

TEST_F(Repaint, AHeldPictureIsDrawnInsteadOfTheFile) {
    const struct { LONG w, h; } sizes[] = {{77, 51}, {333, 201}, {kClientW, kClientH}};
    const std::vector<BYTE> onDisk = OwnSnapshot(kClientW, kClientH, 50);
    for (const auto& size : sizes) {
        std::vector<BYTE> held = OwnSnapshot(size.w, size.h, 7);
        for (const Exposure& e : kExposures) {
            SCOPED_TRACE(testing::Message() << size.w << "x" << size.h << " held, " << e.name);
            const RECT* area = e.whole ? nullptr : &e.area;
            PutSnapshotFile(held);
            std::vector<BYTE> loaded = ScreenAfterRepaint(area, true);
            PutSnapshotFile(onDisk);
            app.snapshot.heldPicture = held;
            std::vector<BYTE> drawn = ScreenAfterRepaint(area);
            app.snapshot.heldPicture.clear();
            EXPECT_TRUE(loaded == drawn);
        }
    }
}

TEST_F(Repaint, StrangerFilesLookAsLoadImageShowsThem) {
    for (const Stranger& stranger : kStrangers) {
        SCOPED_TRACE(stranger.name);
        PutSnapshotFile(StrangerFile(stranger));
        for (const Exposure& e : {kExposures[0], kExposures[8]}) {  // whole, and across a corner
            const RECT* area = e.whole ? nullptr : &e.area;
            app.snapshot.loadFailureReported = 1;  // no box: it would wait for a click
            std::vector<BYTE> loaded = ScreenAfterRepaint(area, true);
            app.snapshot.loadFailureReported = 1;
            std::vector<BYTE> drawn = ScreenAfterRepaint(area);
            EXPECT_TRUE(loaded == drawn) << e.name;
        }
    }
}

TEST(SnapshotRows, OnlyTheProgramsOwnFormatIsReadAndAnythingElseDrawsNothing) {
    ResetApp();
    PictureDc picture(kClientW, kClientH, kCover);
    const HDC dc = picture.dc;
    RECT all = {0, 0, kClientW, kClientH};
    std::vector<BYTE> before;
    ASSERT_TRUE(CaptureSnapshotBytes(dc, all, &before));

    for (const Stranger& stranger : kStrangers) {
        PutSnapshotFile(StrangerFile(stranger));
        EXPECT_FALSE(DrawSnapshotRows(dc, all)) << stranger.name;
        std::vector<BYTE> after;
        CaptureSnapshotBytes(dc, all, &after);
        EXPECT_TRUE(before == after) << stranger.name;
    }
    // The program's own files, even one the area misses or an empty one, are the
    // row reader's: an empty picture draws nothing and is no failure.
    const struct { LONG w, h; RECT area; } own[] = {
        {40, 30, {0, 0, 201, 150}}, {1, 1, {0, 0, 1, 1}}, {5, 3, {10, 10, 20, 20}}, {333, 201, {332, 200, 333, 201}},
        {0, 0, {0, 0, 201, 150}}, {0, 30, {0, 0, 201, 150}}, {7, 0, {0, 0, 201, 150}}};
    for (const auto& o : own) {
        PutSnapshotFile(OwnSnapshot(o.w, o.h, 1));
        std::vector<BYTE> prior, after;
        CaptureSnapshotBytes(dc, all, &prior);
        EXPECT_TRUE(DrawSnapshotRows(dc, o.area)) << o.w << "x" << o.h;
        CaptureSnapshotBytes(dc, all, &after);
        if (o.w == 0 || o.h == 0) {
            EXPECT_TRUE(prior == after) << o.w << "x" << o.h;
        }
    }
}

// A minimised window's snapshot repaints as nothing, with no "Failed to load image".
TEST_F(Repaint, AnEmptyPictureOfOurOwnPaintsNothingAndSaysNothing) {
    const struct { LONG w, h; } sizes[] = {{0, 0}, {0, 30}, {120, 0}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(testing::Message() << size.w << "x" << size.h);
        PutSnapshotFile(OwnSnapshot(size.w, size.h, 2));
        BoxAnswerer boxes;
        std::vector<BYTE> screen = ScreenAfterRepaint(nullptr);
        LONG width, height;
        std::memcpy(&width, &screen[18], 4);
        std::memcpy(&height, &screen[22], 4);
        int wrong = 0;
        for (LONG y = 0; y < height; ++y)
            for (LONG x = 0; x < width; ++x) wrong += PixelOf(screen, x, y) != GetSysColor(COLOR_WINDOW);
        EXPECT_EQ(0, wrong) << "pixels not in the window colour";
        EXPECT_EQ(0u, boxes.Texts().size());
        EXPECT_EQ(0, app.snapshot.loadFailureReported);
    }
}

// A row reader that reads a byte past the file gives up, and LoadImageW then
// draws the same pixels four times slower: only the result can tell.
TEST(SnapshotRows, EveryExposureOfTheProgramsOwnFileIsDrawnFromItsRows) {
    ResetApp();
    PictureDc screen(kClientW, kClientH, kCover);
    PutSnapshotFile(OwnSnapshot(40, 30, 2));
    const RECT topRow = {1, 0, 40, 30};  // a wide band that reaches the file's last row
    EXPECT_TRUE(DrawSnapshotRows(screen.dc, topRow));

    // Every width's pad, one band and several (999 wide: 32 rows a band).
    const struct { LONG w, h; } sizes[] = {{40, 30}, {41, 7}, {42, 5}, {43, 9}, {1, 1}, {999, 70}};
    for (const auto& size : sizes) {
        PutSnapshotFile(OwnSnapshot(size.w, size.h, 6));
        const LONG xs[] = {0, 1, 2, size.w / 2, size.w - 2, size.w - 1, size.w, size.w + 1};
        const LONG ys[] = {0, 1, size.h / 2, size.h - 1, size.h, size.h + 3};
        int fellBack = 0;
        for (LONG left : xs)
            for (LONG right : xs)
                for (LONG top : ys)
                    for (LONG bottom : ys) {
                        const RECT area = {left, top, right, bottom};
                        if (left < 0 || top < 0 || right <= left || bottom <= top) continue;
                        if (!DrawSnapshotRows(screen.dc, area) && fellBack++ == 0)
                            ADD_FAILURE() << size.w << "x" << size.h << " picture, exposure {" << left << ","
                                          << top << "," << right << "," << bottom << "} fell back";
                    }
        EXPECT_EQ(0, fellBack) << size.w << "x" << size.h;
    }
}

TEST_F(Repaint, APictureReadFromTheFileEndsTheFailureBoxsSilence) {
    PutSnapshotFile(OwnSnapshot(kClientW, kClientH, 4));
    app.snapshot.loadFailureReported = 1;
    ScreenAfterRepaint(nullptr);
    EXPECT_EQ(0, app.snapshot.loadFailureReported);
}
