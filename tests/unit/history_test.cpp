#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "core/app_state.h"
#include "res/resource.h"
#include "storage/history/history.h"
#include "storage/history/history_files.h"
#include "storage/history/history_records.h"
#include "storage/picture/snapshot.h"
#include "storage/picture/snapshot_patch.h"
#include "storage/files/workfiles.h"
#include "storage/files/workfolder.h"
#include "support.h"

namespace {

struct Point {
    int x, y;
};

// Where two files part, for a message that a person can read.
std::string Diff(const std::vector<BYTE>& want, const std::vector<BYTE>& got) {
    if (want == got) return "same";
    size_t i = 0;
    while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
    size_t count = 0;
    for (size_t k = i; k < want.size() && k < got.size(); ++k) count += want[k] != got[k];
    return "sizes " + std::to_string(want.size()) + " and " + std::to_string(got.size()) +
           ", first difference at byte " + std::to_string(i) + ", " + std::to_string(count) + " bytes differ";
}

// Undo and redo through the window's own handlers, with the snapshot in a scratch folder.
class History : public ::testing::Test {
protected:
    History() { w.SetClientSize(333, 211); }  // an odd width: rows end in pad bytes
    ~History() override {
        historyWrite = realWrite;
        historyLimits = realLimits;
        DropHistory();
    }
    void Stroke(const std::vector<Point>& points) {
        w.Send(WM_LBUTTONDOWN, points[0].x, points[0].y);
        for (size_t i = 1; i < points.size(); ++i) w.Send(WM_MOUSEMOVE, points[i].x, points[i].y);
        w.Send(WM_LBUTTONUP, points.back().x, points.back().y);
    }
    // A short freehand stroke of its own somewhere; returns the picture it left.
    std::vector<BYTE> Draw(int n) {
        w.Command(CMD_TOOL_FREEHAND);
        int x = 10 + (n * 37) % 280, y = 10 + (n * 53) % 170;
        Stroke({{x, y}, {x + 20, y + 5}, {x + 25, y + 25}});
        std::vector<BYTE> picture = CaptureClient(w.hwnd), file = File();
        EXPECT_TRUE(picture == file) << "stroke " << n << ": " << Diff(picture, file);
        return picture;
    }
    std::vector<BYTE> File() { return ReadFileBytes(app.folder.snapshotPath); }

    // What the window must show for a snapshot file: the picture at the
    // top-left, cut at the client's edges, the rest in the window colour.
    std::vector<BYTE> ScreenFor(const std::vector<BYTE>& file) {
        LONG cw = app.clientRect.right, ch = app.clientRect.bottom;
        BITMAPFILEHEADER fh;
        BITMAPINFOHEADER ih;
        FillSnapshotHeaders(cw, ch, &fh, &ih);
        std::vector<BYTE> screen(54 + ih.biSizeImage, 0);
        memcpy(screen.data(), &fh, sizeof fh);
        memcpy(screen.data() + sizeof fh, &ih, sizeof ih);
        LONG fw = *reinterpret_cast<const LONG*>(&file[18]), fhh = *reinterpret_cast<const LONG*>(&file[22]);
        COLORREF window = GetSysColor(COLOR_WINDOW);
        for (LONG y = 0; y < ch; ++y)
            for (LONG x = 0; x < cw; ++x) {
                BYTE* to = &screen[54 + (ch - 1 - y) * SnapshotRowBytes(cw) + 3 * x];
                if (x < fw && y < fhh) {
                    memcpy(to, &file[54 + (fhh - 1 - y) * SnapshotRowBytes(fw) + 3 * x], 3);
                } else {
                    to[0] = GetBValue(window);
                    to[1] = GetGValue(window);
                    to[2] = GetRValue(window);
                }
            }
        return screen;
    }
    void ExpectFileAndScreen(const std::vector<BYTE>& want, const std::string& when) {
        std::vector<BYTE> file = File();
        ASSERT_TRUE(want == file) << when << ": " << Diff(want, file);
        PumpMessages();  // the repaint an undo asks for
        std::vector<BYTE> screen = ScreenFor(want), shown = CaptureClient(w.hwnd);
        ASSERT_TRUE(screen == shown) << "the screen, " << when << ": " << Diff(screen, shown);
    }
    // This copy's history files, as the folder lists them.
    std::vector<std::wstring> HistoryFiles() {
        std::vector<std::wstring> found;
        WIN32_FIND_DATAW data;
        std::wstring pattern = std::wstring(app.folder.snapshotPath) + L".*.history";
        HANDLE search = FindFirstFileW(pattern.c_str(), &data);
        if (search == INVALID_HANDLE_VALUE) return found;
        do found.push_back(ScratchDir() + L"\\" + data.cFileName);
        while (FindNextFileW(search, &data));
        FindClose(search);
        return found;
    }
    ULONGLONG HistoryBytes() {
        ULONGLONG total = 0;
        for (const std::wstring& path : HistoryFiles()) total += ReadFileBytes(path).size();
        return total;
    }

    AppReset reset;
    TestWindow w;
    bool (*realWrite)(HANDLE, ULONGLONG, const BYTE*, DWORD) = historyWrite;
    HistoryLimits realLimits = historyLimits;
};

bool refuseWrites(HANDLE, ULONGLONG, const BYTE*, DWORD) {
    SetLastError(ERROR_DISK_FULL);
    return false;
}

}  // namespace

// The model: every step's picture, from a whole capture once the step is done.
// After every operation the file is the picture the model expects, byte for
// byte, and the screen shows the file.
TEST_F(History, RandomStepsUndosAndRedosMatchTheModel) {
    BoxAnswerer boxes;  // "Canvas is empty" when a Clear finds nothing drawn
    std::mt19937 random(20240610);
    std::uniform_int_distribution<int> pick(0, 99), step(-25, 25), count(1, 9);
    std::vector<std::vector<BYTE>> states = {File()};
    std::vector<bool> cleared = {false};  // the step that led to each state was a Clear
    size_t at = 0;
    bool dirty = false;
    int undone = 0, redone = 0, strokes = 0, clears = 0, wholeUndone = 0, ignored = 0;
    auto push = [&](const std::vector<BYTE>& picture, bool clear) {
        states.resize(at + 1);
        cleared.resize(at + 1);
        states.push_back(picture);
        cleared.push_back(clear);
        ++at;
    };
    Point p = {166, 105};
    auto next = [&]() {
        LONG r = app.clientRect.right - 1, b = app.clientRect.bottom - 1;
        int roll = pick(random);
        if (roll < 10) p = {roll % 2 ? 0 : static_cast<int>(r), static_cast<int>(step(random) + b / 2)};
        else if (roll < 20) p = {static_cast<int>(step(random) + r / 2), roll % 2 ? 0 : static_cast<int>(b)};
        else p = {p.x + step(random), p.y + step(random)};
        p.x = std::clamp<int>(p.x, 0, r);
        p.y = std::clamp<int>(p.y, 0, b);
        return p;
    };

    for (int op = 0; op < 170; ++op) {
        std::string what = "operation " + std::to_string(op);
        if (op == 60 || op == 120) {
            // The file keeps its size until a step writes it whole at the new one.
            if (op == 60) w.SetClientSize(251, 173);
            else w.SetClientSize(347, 229);
            ExpectFileAndScreen(states[at], what + ", a resize");
        }
        int roll = pick(random);
        if (op == 61 || op == 121) roll = 0;   // a stroke right after each resize,
        if (op == 62 || op == 122) roll = 45;  // and undos straight after it
        int burst = 1 + pick(random) % 3;
        if (roll < 40) {
            w.Command(pick(random) % 3 ? CMD_TOOL_FREEHAND : CMD_TOOL_RAYS);
            int variant = pick(random);
            Point start = next();
            w.Send(WM_LBUTTONDOWN, start.x, start.y);
            for (int moves = count(random); moves > 0; --moves) {
                Point to = next();
                w.Send(WM_MOUSEMOVE, to.x, to.y);
            }
            if (variant < 15) {  // keys with the button held: ignored
                std::vector<BYTE> now = File();
                w.Command(CMD_UNDO);
                w.Command(CMD_REDO);
                ASSERT_TRUE(now == File()) << what << ", undo mid-stroke";
                ++ignored;
            } else if (variant < 30) {  // a Clear ends the stroke's step; later segments start one
                push(CaptureClient(w.hwnd), false);
                w.Command(CMD_CLEAR);
                push(CaptureClient(w.hwnd), true);
                ++clears;
            } else if (variant < 45) {  // a press while the stroke is on starts another
                push(CaptureClient(w.hwnd), false);
                Point again = next();
                w.Send(WM_LBUTTONDOWN, again.x, again.y);
            }
            for (int moves = count(random) / 2; moves > 0; --moves) {
                Point to = next();
                w.Send(WM_MOUSEMOVE, to.x, to.y);
            }
            Point end = next();
            w.Send(WM_LBUTTONUP, end.x, end.y);
            push(CaptureClient(w.hwnd), false);
            dirty = true;
            ++strokes;
            what += ", a stroke";
        } else if (roll < 62) {
            for (int k = 0; k < burst; ++k) {
                if (at > 0) {
                    if (cleared[at]) dirty = true;
                    if (states[at - 1].size() != states[at].size()) ++wholeUndone;
                    --at;
                    ++undone;
                }
                w.Command(CMD_UNDO);
                ExpectFileAndScreen(states[at], what + ", undo " + std::to_string(k));
            }
            what += ", undos";
        } else if (roll < 80) {
            for (int k = 0; k < burst; ++k) {
                if (at + 1 < states.size()) {
                    ++at;
                    ++redone;
                }
                w.Command(CMD_REDO);
                ExpectFileAndScreen(states[at], what + ", redo " + std::to_string(k));
            }
            what += ", redos";
        } else if (roll < 90) {
            w.Command(CMD_CLEAR);
            if (dirty) {
                push(CaptureClient(w.hwnd), true);
                dirty = false;
                ++clears;
            }
            what += ", a Clear";
        } else {
            // A clean canvas is blanked again at every activation change: a redo of the Clear gives that.
            SendMessageW(w.hwnd, WM_ACTIVATE, WA_INACTIVE, 0);
            if (!dirty) {
                ASSERT_EQ(states.size(), at + 1) << what;
                states[at] = CaptureClient(w.hwnd);
            }
            what += ", an activation";
        }
        ExpectFileAndScreen(states[at], what);
        EXPECT_EQ(dirty, app.canvasDirty != 0) << what;
    }
    // All the way back and forth again, across both resizes.
    while (at > 0) {
        --at;
        w.Command(CMD_UNDO);
        ExpectFileAndScreen(states[at], "undoing to the start, " + std::to_string(at));
    }
    w.Command(CMD_UNDO);
    ExpectFileAndScreen(states[0], "nothing left to undo");
    while (at + 1 < states.size()) {
        ++at;
        w.Command(CMD_REDO);
        ExpectFileAndScreen(states[at], "redoing to the end, " + std::to_string(at));
    }
    w.Command(CMD_REDO);
    ExpectFileAndScreen(states[at], "nothing left to redo");

    EXPECT_GE(strokes, 50);
    EXPECT_GE(clears, 10);
    EXPECT_GE(undone, 20);
    EXPECT_GE(redone, 10);
    EXPECT_GE(wholeUndone, 1) << "no step written whole at a new size was undone";
    EXPECT_GE(ignored, 3);
    EXPECT_GE(states.size(), 30u);
}

TEST_F(History, UndoingAClearCountsTheCanvasDrawnOnAndNothingElseChanges) {
    BoxAnswerer boxes;
    wcscpy_s(app.savePath, MAX_PATH, L"C:\\somewhere\\art.bmp");
    std::vector<BYTE> start = File();
    std::vector<BYTE> drawn = Draw(1);
    w.Command(CMD_CLEAR);
    std::vector<BYTE> blank = CaptureClient(w.hwnd);
    ExpectFileAndScreen(blank, "cleared");
    EXPECT_EQ(0, app.canvasDirty);
    w.Command(CMD_UNDO);
    ExpectFileAndScreen(drawn, "the Clear undone");
    EXPECT_EQ(1, app.canvasDirty);
    SendMessageW(w.hwnd, WM_ACTIVATE, WA_INACTIVE, 0);  // counted clean, this would blank it
    ExpectFileAndScreen(drawn, "after an activation");
    w.Command(CMD_REDO);
    ExpectFileAndScreen(blank, "the Clear redone");
    EXPECT_EQ(1, app.canvasDirty) << "undo and redo never count a canvas clean";
    w.Command(CMD_UNDO);
    w.Command(CMD_UNDO);
    ExpectFileAndScreen(start, "the stroke undone too");
    w.Command(CMD_CLEAR);  // nothing on it, but drawn on: no "Canvas is empty"
    ExpectFileAndScreen(blank, "cleared again");
    EXPECT_EQ(std::vector<std::wstring>{}, boxes.Texts());
    EXPECT_EQ(0, app.canvasDirty);
    EXPECT_STREQ(L"C:\\somewhere\\art.bmp", app.savePath);
    w.Command(CMD_REDO);
    ExpectFileAndScreen(blank, "the Clear dropped what could be redone");
    w.Command(CMD_UNDO);
    ExpectFileAndScreen(start, "the second Clear undone");
}

TEST_F(History, RedoingAClearGivesTheBlankTheCanvasLastHad) {
    Draw(1);
    std::vector<BYTE> drawn = Draw(2);
    w.Command(CMD_CLEAR);
    w.SetClientSize(271, 151);
    SendMessageW(w.hwnd, WM_ACTIVATE, WA_INACTIVE, 0);  // a clean canvas: blanked at its new size
    std::vector<BYTE> blank = CaptureClient(w.hwnd);
    ExpectFileAndScreen(blank, "blanked at the new size");
    w.Command(CMD_UNDO);
    ExpectFileAndScreen(drawn, "the Clear undone");
    w.Command(CMD_REDO);
    ExpectFileAndScreen(blank, "the Clear redone");
}

// Patches before a whole write come back newest first, those after it in order.
TEST_F(History, AStrokeAcrossResizesComesBackWhole) {
    std::vector<BYTE> before = Draw(1);
    w.Command(CMD_TOOL_RAYS);
    w.Send(WM_LBUTTONDOWN, 120, 100);
    for (Point p : std::vector<Point>{{150, 110}, {140, 130}, {121, 101}, {90, 80}}) w.Send(WM_MOUSEMOVE, p.x, p.y);
    w.SetClientSize(201, 143);  // the button still held
    for (Point p : std::vector<Point>{{180, 120}, {125, 105}, {100, 100}}) w.Send(WM_MOUSEMOVE, p.x, p.y);
    w.SetClientSize(309, 187);
    for (Point p : std::vector<Point>{{300, 180}, {119, 99}, {60, 150}}) w.Send(WM_MOUSEMOVE, p.x, p.y);
    w.Send(WM_LBUTTONUP, 130, 90);
    std::vector<BYTE> after = CaptureClient(w.hwnd);
    ExpectFileAndScreen(after, "the stroke");
    w.Command(CMD_UNDO);
    ExpectFileAndScreen(before, "undone");
    w.Command(CMD_REDO);
    ExpectFileAndScreen(after, "redone");
}

TEST_F(History, AStrokeRightAfterAnUndoDrawsOnThePictureUndoneTo) {
    Draw(1);
    w.Command(CMD_TOOL_FREEHAND);
    Stroke({{50, 100}, {250, 100}});
    w.Command(CMD_UNDO);
    // At once, before the undo's repaint: the box of this stroke crosses the line undone.
    Stroke({{150, 50}, {150, 150}});
    std::vector<BYTE> file = File();
    LONG height = *reinterpret_cast<const LONG*>(&file[22]);
    const BYTE* beside = &file[54 + (height - 1 - 100) * SnapshotRowBytes(333) + 3 * 149];
    COLORREF window = GetSysColor(COLOR_WINDOW);
    EXPECT_EQ(window, RGB(beside[2], beside[1], beside[0])) << "a pixel of the undone line came back";
    ExpectFileAndScreen(file, "after the repaint");
}

TEST_F(History, ANewStepAfterUndosDropsWhatCouldBeRedone) {
    std::vector<BYTE> blank = File();
    std::vector<BYTE> a = Draw(1);
    Draw(2);
    Draw(3);
    w.Command(CMD_UNDO);
    w.Command(CMD_UNDO);
    ExpectFileAndScreen(a, "two undone");
    std::vector<BYTE> d = Draw(4);
    w.Command(CMD_REDO);
    ExpectFileAndScreen(d, "nothing to redo");
    w.Command(CMD_UNDO);
    ExpectFileAndScreen(a, "the new stroke undone");
    w.Command(CMD_UNDO);
    ExpectFileAndScreen(blank, "the first undone");
    w.Command(CMD_REDO);
    w.Command(CMD_REDO);
    ExpectFileAndScreen(d, "redone");
}

TEST_F(History, KeepsAHundredStepsAndRemovesItsFilesAtExit) {
    std::vector<std::vector<BYTE>> states = {File()};
    for (int n = 0; n < 120; ++n) states.push_back(Draw(n));
    EXPECT_FALSE(HistoryFiles().empty());
    for (int n = 119; n >= 0; --n) {
        w.Command(CMD_UNDO);
        ASSERT_TRUE(states[n] == File()) << "undo back to " << n;
    }
    for (int n = 1; n <= 120; ++n) {
        w.Command(CMD_REDO);
        ASSERT_TRUE(states[n] == File()) << "redo to " << n;
    }
    RemoveWorkFolder();
    EXPECT_EQ(std::vector<std::wstring>{}, HistoryFiles());
}

TEST_F(History, OldestStepsGoBeforeTheFilesWouldPassTheirLimit) {
    w.Command(CMD_TOOL_FREEHAND);
    auto stroke = [&](int n) {
        // Six 10-pixel segments: all strokes much the same size.
        int x = 20 + (n * 41) % 240, y = 20 + (n * 29) % 150;
        w.Send(WM_LBUTTONDOWN, x, y);
        for (int k = 1; k <= 6; ++k) w.Send(WM_MOUSEMOVE, x + 8 * k, y + (k % 2 ? 6 : 0));
        w.Send(WM_LBUTTONUP, x + 48, y);
    };
    stroke(0);  // at this size the first writes the file whole
    std::vector<std::vector<BYTE>> states = {File()};
    stroke(1);
    states.push_back(CaptureClient(w.hwnd));
    // Small limits, so a few strokes fill them: files fill and are dropped whole.
    const ULONGLONG step = app.history.steps.back().length;
    historyLimits = {3 * step, 12 * step, 64ull << 20};
    // Every write is checked against the cap as it happens, not only after it.
    static ULONGLONG most;
    most = 0;
    historyWrite = [](HANDLE file, ULONGLONG at, const BYTE* data, DWORD size) {
        if (!WriteAt(file, at, data, size)) return false;
        ULONGLONG total = 0;
        for (const HistoryFile& f : app.history.files) total += ReadFileBytes(f.path).size();
        most = std::max(most, total);
        return true;
    };
    for (int n = 2; n < 41; ++n) {
        stroke(n);
        states.push_back(CaptureClient(w.hwnd));
        ASSERT_TRUE(states.back() == File());
        ASSERT_LE(HistoryBytes(), historyLimits.totalBytes) << "after stroke " << n;
    }
    EXPECT_LE(most, historyLimits.totalBytes);
    EXPECT_GT(most, historyLimits.totalBytes / 2) << "the writes were not watched";
    EXPECT_LE(HistoryFiles().size(), 5u);
    // The newest steps are all there, in order; past the oldest one kept, undo does nothing.
    size_t at = states.size() - 1;
    for (;;) {
        std::vector<BYTE> before = File();
        w.Command(CMD_UNDO);
        if (File() == before) break;
        ASSERT_GT(at, 0u);
        --at;
        ASSERT_TRUE(states[at] == File()) << "undo back to " << at;
    }
    size_t kept = states.size() - 1 - at;
    EXPECT_GE(kept, 8u);
    EXPECT_LT(kept, 40u) << "nothing was dropped";
}

// A step larger than all the room there is goes, with the steps it leads
// back to, as those can no longer be reached. A step that fits once the older
// ones are gone is kept.
TEST_F(History, AStepLargerThanTheCapGoesAStepThatFitsIsKept) {
    Draw(1);
    Draw(2);
    const ULONGLONG small = app.history.steps.back().length;
    auto rays = [&](int shift) {
        w.Command(CMD_TOOL_RAYS);
        w.Send(WM_LBUTTONDOWN, 160, 100);
        for (int k = 0; k < 40; ++k) w.Send(WM_MOUSEMOVE, 10 + shift + 7 * k, k % 2 ? 5 : 205);
        w.Send(WM_LBUTTONUP, 160, 100);
        return File();
    };
    DropHistory();
    historyLimits.totalBytes = 4 * small;
    Draw(3);
    std::vector<BYTE> d = Draw(4);
    std::vector<BYTE> big = rays(0);  // far more records than the small strokes
    w.Command(CMD_UNDO);
    ExpectFileAndScreen(big, "a step larger than the cap is not kept, nor those before it");
    EXPECT_EQ(0u, HistoryBytes());

    std::vector<BYTE> e = Draw(5);
    std::vector<BYTE> f = Draw(6);
    historyLimits.totalBytes = 1ull << 30;
    rays(3);  // beside the first rays, not over them
    const ULONGLONG large = app.history.steps.back().length;
    ASSERT_GT(large, 4 * small);
    w.Command(CMD_UNDO);
    // Room for it alone: the steps before it go, it stays.
    historyLimits.totalBytes = large + small / 2;
    std::vector<BYTE> big2 = rays(3);
    EXPECT_LE(HistoryBytes(), historyLimits.totalBytes);
    w.Command(CMD_UNDO);
    ExpectFileAndScreen(f, "the large step that fits, undone");
    w.Command(CMD_UNDO);
    ExpectFileAndScreen(f, "the steps before it are gone");
    w.Command(CMD_REDO);
    ExpectFileAndScreen(big2, "redone");
    (void)e;
}

// A write of the history that fails keeps the step in memory: undo still
// reaches it, and it goes into the file once writes work again.
TEST_F(History, AStepNoFileTakesIsKeptUntilOneDoes) {
    enum Fault { kHeld, kDiskFull, kDiskFullPartWay, kHeldWhileCuttingRedo };
    const struct {
        const char* name;
        Fault fault;
    } cases[] = {{"history file held", kHeld},
                 {"disk full", kDiskFull},
                 {"disk full part way through", kDiskFullPartWay},
                 {"held while undone steps are cut off", kHeldWhileCuttingRedo}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DropHistory();
        std::vector<std::wstring> leftover = HistoryFiles();  // held ones go only at exit
        std::vector<BYTE> first = Draw(n++);
        std::vector<BYTE> before = Draw(n++);
        std::vector<std::wstring> files;
        for (const std::wstring& f : HistoryFiles())
            if (std::find(leftover.begin(), leftover.end(), f) == leftover.end()) files.push_back(f);
        ASSERT_EQ(1u, files.size());
        HANDLE held = INVALID_HANDLE_VALUE;
        if (c.fault == kDiskFull) {
            historyWrite = refuseWrites;
        } else if (c.fault == kDiskFullPartWay) {
            historyWrite = [](HANDLE file, ULONGLONG at, const BYTE* data, DWORD size) {
                WriteAt(file, at, data, size / 2);
                SetLastError(ERROR_DISK_FULL);
                return false;
            };
        } else {
            if (c.fault == kHeldWhileCuttingRedo) {
                w.Command(CMD_UNDO);
                before = first;
            }
            held = CreateFileW(files[0].c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(INVALID_HANDLE_VALUE, held);
        }
        std::vector<BYTE> drawn = Draw(n++);  // lands whatever the history does
        ExpectFileAndScreen(drawn, "the stroke");
        w.Command(CMD_UNDO);
        ExpectFileAndScreen(before, "undone while no file takes the step");
        w.Command(CMD_REDO);
        ExpectFileAndScreen(drawn, "redone");
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
        historyWrite = realWrite;
        // The next step writes both.
        std::vector<BYTE> next = Draw(n++);
        for (const HistoryStep& s : app.history.steps) EXPECT_TRUE(s.unwritten.empty()) << "a step still in memory";
        w.Command(CMD_UNDO);
        ExpectFileAndScreen(drawn, "the next stroke undone");
        w.Command(CMD_UNDO);
        ExpectFileAndScreen(before, "the stroke kept in memory, undone from the file");
        w.Command(CMD_REDO);
        w.Command(CMD_REDO);
        ExpectFileAndScreen(next, "redone to the end");
    }
    // A file that could not go while it was held goes at exit.
    RemoveWorkFolder();
    EXPECT_EQ(std::vector<std::wstring>{}, HistoryFiles());
}

TEST_F(History, AClearNoFileTakesKeepsTheDrawingForUndo) {
    BoxAnswerer boxes;
    std::vector<BYTE> drawn = Draw(1);
    historyWrite = refuseWrites;
    w.Command(CMD_CLEAR);
    std::vector<BYTE> blank = CaptureClient(w.hwnd);
    ExpectFileAndScreen(blank, "cleared");
    w.Command(CMD_UNDO);
    ExpectFileAndScreen(drawn, "the Clear undone");
    w.Command(CMD_REDO);
    ExpectFileAndScreen(blank, "the Clear redone");
    historyWrite = realWrite;
    std::vector<BYTE> after = Draw(2);
    w.Command(CMD_UNDO);
    w.Command(CMD_UNDO);
    ExpectFileAndScreen(drawn, "the Clear undone once it is in the file");
    w.Command(CMD_REDO);
    w.Command(CMD_REDO);
    ExpectFileAndScreen(after, "redone");
    EXPECT_EQ(std::vector<std::wstring>{}, boxes.Texts());
}

// An undo or redo the snapshot file won't take is shown and held in memory,
// said once, and written when the file takes it again; undo goes on from it.
TEST_F(History, AnUndoTheFileWontTakeIsShownHeldAndWrittenLater) {
    BoxAnswerer boxes;
    std::vector<BYTE> start = File();
    std::vector<BYTE> a = Draw(1);
    w.Command(CMD_CLEAR);
    std::vector<BYTE> blank = CaptureClient(w.hwnd);
    std::vector<BYTE> b = Draw(2);
    HANDLE held = CreateFileW(app.folder.snapshotPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    w.Command(CMD_UNDO);  // a stroke, refused in place
    PumpMessages();
    EXPECT_TRUE(ScreenFor(blank) == CaptureClient(w.hwnd)) << "the undo is not on screen";
    EXPECT_TRUE(b == File());
    w.Command(CMD_UNDO);  // a Clear, from the held picture
    PumpMessages();
    EXPECT_TRUE(ScreenFor(a) == CaptureClient(w.hwnd)) << "the second undo is not on screen";
    w.Command(CMD_REDO);
    PumpMessages();
    EXPECT_TRUE(ScreenFor(blank) == CaptureClient(w.hwnd)) << "the redo is not on screen";
    EXPECT_EQ(std::vector<std::wstring>{L"Failed to store image"}, boxes.Texts());
    CloseHandle(held);
    SendMessageW(w.hwnd, WM_ACTIVATE, WA_ACTIVE, 0);
    ExpectFileAndScreen(blank, "written once the file is let go");
    w.Command(CMD_UNDO);
    ExpectFileAndScreen(a, "undo goes on from there");
    w.Command(CMD_UNDO);
    ExpectFileAndScreen(start, "and on");
    for (int k = 0; k < 3; ++k) w.Command(CMD_REDO);
    ExpectFileAndScreen(b, "redone to the end");
}

// A stroke drawn while the snapshot is held is recorded from the held picture.
TEST_F(History, AStrokeOnAHeldPictureCanBeUndone) {
    BoxAnswerer boxes;
    std::vector<BYTE> a = Draw(1);
    HANDLE held = CreateFileW(app.folder.snapshotPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    w.Command(CMD_TOOL_FREEHAND);
    Stroke({{30, 40}, {90, 80}, {120, 30}});
    std::vector<BYTE> b = CaptureClient(w.hwnd);
    EXPECT_TRUE(a == File());
    CloseHandle(held);
    std::vector<BYTE> c = Draw(2);
    w.Command(CMD_UNDO);
    ExpectFileAndScreen(b, "the stroke after the file was let go, undone");
    w.Command(CMD_UNDO);
    ExpectFileAndScreen(a, "the stroke on the held picture, undone");
    w.Command(CMD_REDO);
    w.Command(CMD_REDO);
    ExpectFileAndScreen(c, "redone");
    EXPECT_EQ(std::vector<std::wstring>{L"Failed to store image"}, boxes.Texts());
}

// An undo whose write fails part way lands whole all the same.
TEST_F(History, AnUndoWhoseWriteFailsPartWayLandsWhole) {
    BoxAnswerer boxes;
    std::vector<BYTE> drawn = Draw(1);
    w.Command(CMD_CLEAR);
    std::vector<BYTE> blank = File();
    static int writes;
    writes = 0;
    bool (*real)(HANDLE, ULONGLONG, BYTE*, DWORD, bool) = snapshotTransfer;
    snapshotTransfer = [](HANDLE file, ULONGLONG at, BYTE* data, DWORD size, bool write) {
        if (write && ++writes == 1) {
            WriteAt(file, at, data, size / 2);
            SetLastError(ERROR_DISK_FULL);
            return false;
        }
        return write ? WriteAt(file, at, data, size) : ReadAt(file, at, data, size);
    };
    w.Command(CMD_UNDO);
    snapshotTransfer = real;
    EXPECT_GE(writes, 1);
    ExpectFileAndScreen(drawn, "undone");
    w.Command(CMD_REDO);
    ExpectFileAndScreen(blank, "redone");
    EXPECT_EQ(std::vector<std::wstring>{}, boxes.Texts());
}

// Long segments go into the file in pieces. After every segment the file is
// what a whole capture writes, and every step comes back, byte for byte: rays
// from the corners and edges, along the edges, and out of the canvas.
TEST_F(History, LongSegmentsInPiecesMatchTheModel) {
    w.SetClientSize(1501, 861);  // an odd width, rows of more than a page: in pieces
    const int r = 1500, b = 860;
    const std::vector<std::vector<Point>> strokes = {
        {{0, 0}, {r, b}, {r, 0}, {0, b}, {r / 2, b / 2}},
        {{r, b}, {0, 0}, {0, b / 3}, {r / 3, 0}, {r, b - 1}},
        {{0, b / 2}, {r, b / 2 + 1}, {r, 0}, {r, b}, {-300, -200}, {r + 400, b + 300}},
        {{r / 2, 0}, {r / 2 + 1, b}, {0, b}, {r, b}, {-50, b / 2}, {r / 2, -70}},
        {{r, 0}, {0, b}, {5, 3}, {r - 3, b - 5}, {r + 900, -900}},
    };
    std::vector<std::vector<BYTE>> states = {File()};
    w.Command(CMD_TOOL_RAYS);
    for (size_t n = 0; n < strokes.size(); ++n) {
        const std::vector<Point>& s = strokes[n];
        w.Send(WM_LBUTTONDOWN, s[0].x, s[0].y);
        for (size_t i = 1; i < s.size(); ++i) {
            w.Send(WM_MOUSEMOVE, s[i].x, s[i].y);
            std::vector<BYTE> want = CaptureClient(w.hwnd), file = File();
            ASSERT_TRUE(want == file) << "stroke " << n << ", segment " << i << ": " << Diff(want, file);
        }
        w.Send(WM_LBUTTONUP, s.back().x, s.back().y);
        states.push_back(File());
        if (n == 2) w.Command(CMD_TOOL_FREEHAND);
    }
    for (size_t n = states.size() - 1; n-- > 0;) {
        w.Command(CMD_UNDO);
        ExpectFileAndScreen(states[n], "undo to " + std::to_string(n));
    }
    for (size_t n = 1; n < states.size(); ++n) {
        w.Command(CMD_REDO);
        ExpectFileAndScreen(states[n], "redo to " + std::to_string(n));
    }
}

// A piece that cannot be captured part way through a long segment: the file is
// written whole instead, and the step undoes to the picture before it.
TEST_F(History, APieceThatFailsPartWayLeavesAWholeFileAndAStepThatMatches) {
    w.SetClientSize(1501, 861);
    std::vector<BYTE> before = Draw(1);
    before = Draw(2);
    static int captures;
    captures = 0;
    bool (*real)(HDC, int, int, HDC, int, int) = snapshotCapture;
    snapshotCapture = [](HDC to, int width, int height, HDC from, int x, int y) {
        if (++captures == 3) return false;
        return BitBlt(to, 0, 0, width, height, from, x, y, SRCCOPY) != 0;
    };
    w.Command(CMD_TOOL_RAYS);
    w.Send(WM_LBUTTONDOWN, 3, 4);
    w.Send(WM_MOUSEMOVE, 1270, 850);
    snapshotCapture = real;
    EXPECT_EQ(3, captures) << "the segment was not patched in pieces";
    std::vector<BYTE> want = CaptureClient(w.hwnd), file = File();
    ASSERT_TRUE(want == file) << Diff(want, file);
    w.Send(WM_MOUSEMOVE, 1200, 20);
    w.Send(WM_LBUTTONUP, 1200, 20);
    std::vector<BYTE> after = File();
    w.Command(CMD_UNDO);
    ExpectFileAndScreen(before, "undone");
    w.Command(CMD_REDO);
    ExpectFileAndScreen(after, "redone");
}

TEST_F(History, AHistoryFileChangedBySomeoneElseIsNeverApplied) {
    auto changeInPlace = [](const std::wstring& path) {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        std::vector<BYTE> bytes = ReadFileBytes(path);
        DWORD written;
        SetFilePointer(file, static_cast<LONG>(bytes.size() / 2), nullptr, FILE_BEGIN);
        WriteFile(file, "\x5A\x5A\x5A\x5A", 4, &written, nullptr);  // pixels, not headers
        CloseHandle(file);
    };
    auto grow = [](const std::wstring& path) {
        std::vector<BYTE> bytes = ReadFileBytes(path);
        bytes.push_back(0);
        WriteFileBytes(path, bytes);
    };
    // Same bytes, size and time, another file: only the identity tells.
    auto swap = [](const std::wstring& path) {
        std::wstring copy = path + L".copy";
        ASSERT_TRUE(CopyFileW(path.c_str(), copy.c_str(), FALSE));
        HANDLE from = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        FILETIME written;
        GetFileTime(from, nullptr, nullptr, &written);
        CloseHandle(from);
        HANDLE to = CreateFileW(copy.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        SetFileTime(to, nullptr, nullptr, &written);
        CloseHandle(to);
        ASSERT_TRUE(MoveFileExW(copy.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
    };
    auto remove = [](const std::wstring& path) { DeleteFileW(path.c_str()); };
    const struct {
        const char* name;
        void (*change)(const std::wstring&);
    } cases[] = {{"bytes changed in place", changeInPlace}, {"a byte added", grow},
                 {"replaced by a copy of the same size and time", swap}, {"deleted", remove}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DropHistory();
        for (int k = 0; k < 3; ++k) Draw(n++);
        w.Command(CMD_UNDO);
        std::vector<BYTE> now = File();
        std::vector<std::wstring> files = HistoryFiles();
        ASSERT_EQ(1u, files.size());
        c.change(files[0]);
        w.Command(CMD_UNDO);
        ExpectFileAndScreen(now, "undo");
        w.Command(CMD_REDO);
        ExpectFileAndScreen(now, "redo");
        DeleteFileW(files[0].c_str());
    }
}

TEST_F(History, ASnapshotChangedBySomeoneElseIsNotUndone) {
    Draw(1);
    Draw(2);
    std::vector<BYTE> theirs = File();
    for (size_t i = 54; i < theirs.size(); i += 7) theirs[i] = 0x33;
    HANDLE file = CreateFileW(app.folder.snapshotPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    DWORD written;
    WriteFile(file, theirs.data(), static_cast<DWORD>(theirs.size()), &written, nullptr);
    CloseHandle(file);
    w.Command(CMD_UNDO);
    EXPECT_EQ(theirs, File());
    w.Command(CMD_REDO);
    EXPECT_EQ(theirs, File());
    EXPECT_EQ(std::vector<std::wstring>{}, HistoryFiles()) << "the history is dropped";
}

TEST_F(History, AStepWhoseLastRecordDoesNotDecodeIsNotAppliedAtAll) {
    Draw(1);
    std::vector<BYTE> now = Draw(2);  // two segments: two change records
    const HistoryStep step = app.history.steps.back();
    ASSERT_FALSE(step.whole);
    const std::wstring path = HistoryFiles().at(0);
    std::vector<BYTE> bytes = ReadFileBytes(path);
    // The step's last record: its pixels before start with a run longer than the record.
    size_t at = static_cast<size_t>(step.offset), last = at;
    while (at < step.offset + step.length) {
        RecordHead head;
        memcpy(&head, bytes.data() + at, sizeof head);
        last = at;
        at += sizeof head + head.count * sizeof(ChangeRun) + head.beforeSize + head.afterSize;
    }
    RecordHead head;
    memcpy(&head, bytes.data() + last, sizeof head);
    const size_t before = last + sizeof head + head.count * sizeof(ChangeRun);
    // The same size and time: only the records themselves tell.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    FILETIME written;
    GetFileTime(file, nullptr, nullptr, &written);
    SetFilePointer(file, static_cast<LONG>(before), nullptr, FILE_BEGIN);
    DWORD done;
    WriteFile(file, "\xFF\xFF", 2, &done, nullptr);
    SetFileTime(file, nullptr, nullptr, &written);
    CloseHandle(file);
    w.Command(CMD_UNDO);
    ExpectFileAndScreen(now, "an undo of a step that does not decode");
}
