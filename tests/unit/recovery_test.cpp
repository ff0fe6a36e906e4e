#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "core/app_state.h"
#include "res/resource.h"
#include "storage/history/history.h"
#include "storage/history/history_files.h"
#include "storage/history/stroke_log.h"
#include "storage/drawing_record.h"
#include "storage/recovery.h"
#include "storage/picture/snapshot.h"
#include "storage/picture/snapshot_patch.h"
#include "storage/files/copy_mutex.h"
#include "storage/files/file_io.h"
#include "storage/files/flusher.h"
#include "storage/files/record.h"
#include "storage/files/workfiles.h"
#include "storage/files/workfolder.h"
#include "support.h"

namespace {

// The working folder a copy takes when nothing stands in its way. The fixture deletes the whole
// tree before and after a test, so nothing worth keeping may live there.
const std::wstring kDir = L"C:\\NUBTEMP";

// Copies of the program, one after another in this process: each starts with
// a name of its own, draws through a real window, and dies or exits.
class Recovery : public ::testing::Test {
protected:
    void SetUp() override {
        ResetApp();
        RemoveTree(kDir);
        ForgetAllRecords();
    }
    void TearDown() override {
        EndMutexes();
        delete window;
        RemoveTree(kDir);
        ForgetAllRecords();
    }
    void EndMutexes() {
        if (app.folder.instanceMutex) CloseHandle(app.folder.instanceMutex);
        if (app.folder.copyMutex) CloseHandle(app.folder.copyMutex);
        app.folder.instanceMutex = app.folder.copyMutex = nullptr;
    }
    // A copy's start up to its first show; `restore` answers the question.
    void Start(const wchar_t* name, bool restore = true) {
        wcscpy_s(app.folder.copyName, 64, name);
        PrepareWorkFolder();
        offered = false;
        answer = restore ? IDYES : IDNO;
        askRestore = [] { offered = true; return answer; };
        RecoverDeadDrawing();
        askRestore = realAsk;
        window = new TestWindow();
        window->SetClientSize(200, 150);
    }
    // Killed: nothing of its own runs after this, its files and record stay.
    void Die() {
        delete window;
        window = nullptr;
        ReleaseStrokeLog();  // its handles close with the process, the log as it was
        EndMutexes();
        app.history = HistoryState{};
        ResetApp();
    }
    void Exit() {
        delete window;
        window = nullptr;
        ReleaseStrokeLog();  // as the window's end does
        RemoveWorkFolder();
        EndMutexes();
        app.history = HistoryState{};
        ResetApp();
    }
    std::vector<BYTE> Stroke(int x0, int y0, int x1, int y1) {
        window->Command(CMD_TOOL_FREEHAND);
        window->Send(WM_LBUTTONDOWN, x0, y0);
        window->Send(WM_MOUSEMOVE, (x0 + x1) / 2, y0);
        window->Send(WM_MOUSEMOVE, x1, y1);
        window->Send(WM_LBUTTONUP, x1, y1);
        return ReadFileBytes(app.folder.snapshotPath);
    }
    std::vector<BYTE> Shown() {
        RedrawWindow(window->hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
        PumpMessages();
        return CaptureClient(window->hwnd);
    }
    TestWindow* window = nullptr;
    static bool offered;
    static int answer;
    int (*realAsk)() = askRestore;
};

bool Recovery::offered = false;
int Recovery::answer = IDYES;

}  // namespace

// The steps are a stroke, a stroke, a Clear and a stroke, so the history must bring back a blank
// as well as drawn pictures. The second copy walks it down and up again and compares the file at
// the stops.
TEST_F(Recovery, AKilledCopysDrawingComesBackWithItsHistory) {
    Start(L"first");
    std::vector<BYTE> one = Stroke(10, 10, 90, 40);
    std::vector<BYTE> two = Stroke(20, 100, 150, 60);
    window->Command(CMD_CLEAR);
    std::vector<BYTE> blank = ReadFileBytes(app.folder.snapshotPath);
    std::vector<BYTE> three = Stroke(40, 20, 120, 120);
    std::wstring snapshot = app.folder.snapshotPath;
    Die();

    Start(L"second");
    ASSERT_TRUE(offered);
    // The new copy goes on in the dead one's snapshot file instead of copying it to a name of its
    // own.
    EXPECT_EQ(snapshot, std::wstring(app.folder.snapshotPath));
    EXPECT_EQ(three, ReadFileBytes(app.folder.snapshotPath)) << "the first blank must not write over it";
    EXPECT_EQ(three, Shown());
    window->Command(CMD_UNDO);
    EXPECT_EQ(blank, ReadFileBytes(app.folder.snapshotPath)) << "back to the Clear";
    window->Command(CMD_UNDO);
    EXPECT_EQ(two, ReadFileBytes(app.folder.snapshotPath)) << "the Clear undone";
    window->Command(CMD_UNDO);
    EXPECT_EQ(one, ReadFileBytes(app.folder.snapshotPath));
    // Up from `one`: the redos give `two`, then the blank of the Clear, then `three`.
    window->Command(CMD_REDO);
    window->Command(CMD_REDO);
    window->Command(CMD_REDO);
    EXPECT_EQ(three, ReadFileBytes(app.folder.snapshotPath));
    EXPECT_EQ(three, Shown());
    // A step made after the restore, so the exit below has to clear away both the files taken over
    // and what this copy added to them.
    Stroke(5, 140, 190, 140);
    Exit();
    EXPECT_FALSE(Exists(kDir)) << "the files taken over go at exit like its own";
    EXPECT_FALSE(Recorded(L"first"));
    EXPECT_FALSE(Recorded(L"second"));
}

// A death between a file's making and its identity's record (the whole
// session's, in the middle of a step) leaves the name on record with no
// identity, and the file empty: the copy that takes the drawing over removes it.
TEST_F(Recovery, AFileMadeJustAsTheCopyDiedGoesWithTheDrawingTakenOver) {
    Start(L"first");
    std::vector<BYTE> one = Stroke(10, 10, 90, 40);
    const std::wstring unmade = std::wstring(app.folder.snapshotPath) + L".90.history";
    Die();
    CopyRecord dead;
    ASSERT_TRUE(ReadCopyRecord(L"first", &dead));
    WorkFile entry = {};
    wcscpy_s(entry.path, MAX_PATH, unmade.c_str());
    dead.files.push_back(entry);
    ASSERT_TRUE(WriteFilesRecord(L"first", dead.files.data(), dead.files.size()));
    ASSERT_TRUE(WriteFileBytes(unmade, {}));

    Start(L"second");
    ASSERT_TRUE(offered);
    EXPECT_EQ(one, ReadFileBytes(app.folder.snapshotPath));
    EXPECT_FALSE(Exists(unmade));
    Exit();
    EXPECT_FALSE(Exists(kDir));
    EXPECT_FALSE(Recorded(L"first"));
}

// The dead copy has two values in the record, its list of files and its drawing. A No must drop
// both along with the files, or a later start would ask again or look for files that are gone.
TEST_F(Recovery, NoForgetsTheDrawingAndItsFilesGo) {
    Start(L"first");
    Stroke(10, 10, 90, 40);
    Die();
    Start(L"second", false);
    ASSERT_TRUE(offered);
    EXPECT_EQ((std::vector<std::wstring>{L"temp.bmp"}), FolderNames(kDir)) << "only the new copy's snapshot";
    EXPECT_FALSE(Recorded(L"first"));
    EXPECT_FALSE(Recorded(L"first:drawing"));
    Exit();
    EXPECT_FALSE(Exists(kDir));
}

TEST_F(Recovery, ADeathMidStrokeKeepsTheStepsAndMakesTheHalfStrokeOneOfItsOwn) {
    // Each case: what the copy did after its strokes, with the button still down, and how it died.
    struct Case {
        const char* name;
        bool undoFirst;  // a step undone before the stroke: the stroke drops it as a new step would
        bool resize;     // the window enlarged mid-stroke, so the stroke's step holds the picture before it
        bool moves;      // the stroke drew something before the death
        bool sessionEnd; // the session ended (WM_ENDSESSION) rather than a kill
    };
    const Case cases[] = {
        {"killed after two segments", false, false, true, false},
        {"killed after an undo and two segments", true, false, true, false},
        {"killed after the window grew mid-stroke", false, true, true, false},
        {"killed at the button-down, the last stroke's log still there", false, false, false, false},
        {"the session ended mid-stroke", false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(L"dead");
        std::vector<BYTE> one = Stroke(10, 10, 90, 40);
        std::vector<BYTE> two = Stroke(20, 100, 150, 60);
        std::vector<BYTE> three = Stroke(40, 20, 120, 120);
        if (c.undoFirst) window->Command(CMD_UNDO);
        const std::vector<BYTE> before = ReadFileBytes(app.folder.snapshotPath);
        window->Send(WM_LBUTTONDOWN, 100, 30);
        if (c.moves) window->Send(WM_MOUSEMOVE, 150, 40);
        if (c.resize) window->SetClientSize(260, 180);
        if (c.moves) window->Send(WM_MOUSEMOVE, 60, 140);
        std::vector<BYTE> midway = ReadFileBytes(app.folder.snapshotPath);
        if (c.moves) {
            ASSERT_NE(before, midway);
        }
        if (c.sessionEnd) SendMessageW(window->hwnd, WM_ENDSESSION, TRUE, 0);
        Die();

        Start(L"next");
        ASSERT_TRUE(offered);
        EXPECT_EQ(midway, ReadFileBytes(app.folder.snapshotPath)) << "the picture as the copy left it";
        if (c.moves) {
            window->Command(CMD_UNDO);
            EXPECT_EQ(before, ReadFileBytes(app.folder.snapshotPath)) << "the half stroke taken back";
        }
        window->Command(CMD_UNDO);
        EXPECT_EQ(c.undoFirst ? one : two, ReadFileBytes(app.folder.snapshotPath)) << "and the stroke before it";
        window->Command(CMD_REDO);
        if (c.moves) {
            window->Command(CMD_REDO);
            EXPECT_EQ(midway, ReadFileBytes(app.folder.snapshotPath)) << "the half stroke again";
            window->Command(CMD_REDO);
            EXPECT_EQ(midway, ReadFileBytes(app.folder.snapshotPath)) << "the step it replaced is gone";
        } else {
            EXPECT_EQ(three, ReadFileBytes(app.folder.snapshotPath));
        }
        Exit();
        EXPECT_FALSE(Exists(kDir)) << "the log goes with the other files";
        ForgetAllRecords();
    }
}

TEST_F(Recovery, AKillJustAsASegmentsPixelsReachTheFileStillGivesBackThePictureBeforeTheStroke) {
    // Each case: the canvas's width, which decides how a segment reaches the file.
    struct Case {
        const char* name;
        int width;
    };
    const Case cases[] = {
        {"a narrow canvas: each segment read and written as one span", 200},
        {"a wide canvas: the stroke's segments go through a view of the file", 1400},
    };
    // What a kill leaves on disk at the moment after the pixels of the newest
    // segment went in, before anything else of it is done.
    static std::vector<BYTE> picture, log;
    static bool (*stamp)(HANDLE, ULONGLONG, SnapshotFileState*);
    stamp = stampPatchedSnapshot;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(L"dead");
        window->SetClientSize(c.width, 150);
        Stroke(10, 10, 90, 40);
        const std::vector<BYTE> before = ReadFileBytes(app.folder.snapshotPath);
        stampPatchedSnapshot = [](HANDLE file, ULONGLONG size, SnapshotFileState* state) {
            picture = ReadFileBytes(app.folder.snapshotPath);
            log = ReadFileBytes(app.history.log.path);
            return stamp(file, size, state);
        };
        window->Send(WM_LBUTTONDOWN, 100, 30);
        window->Send(WM_MOUSEMOVE, 150, 40);
        window->Send(WM_MOUSEMOVE, 60, 140);
        stampPatchedSnapshot = stamp;
        const std::wstring snapshot = app.folder.snapshotPath, logPath = app.history.log.path;
        ASSERT_NE(before, picture);
        Die();
        ASSERT_TRUE(WriteFileBytes(snapshot, picture));
        ASSERT_TRUE(WriteFileBytes(logPath, log));

        Start(L"next");
        ASSERT_TRUE(offered);
        EXPECT_EQ(picture, ReadFileBytes(app.folder.snapshotPath)) << "the picture as the kill left it";
        window->Command(CMD_UNDO);
        EXPECT_EQ(before, ReadFileBytes(app.folder.snapshotPath)) << "the whole half stroke taken back";
        window->Command(CMD_REDO);
        EXPECT_EQ(picture, ReadFileBytes(app.folder.snapshotPath));
        Exit();
        ForgetAllRecords();
    }
}

// The step for the half stroke must not depend on the history files. With those deleted, one undo
// still reaches `before`, and a second finds nothing more, although two strokes had been drawn.
TEST_F(Recovery, AHalfStrokeIsAStepOfItsOwnEvenWhenTheHistoryBeforeItIsLost) {
    Start(L"dead");
    Stroke(10, 10, 90, 40);
    const std::vector<BYTE> before = Stroke(20, 100, 150, 60);
    window->Send(WM_LBUTTONDOWN, 100, 30);
    window->Send(WM_MOUSEMOVE, 150, 40);
    const std::vector<BYTE> midway = ReadFileBytes(app.folder.snapshotPath);
    Die();
    for (const std::wstring& name : FolderNames(kDir)) {
        // ".history" has 8 characters. The size test comes first because size() - 8 is unsigned
        // and would wrap round to a huge position for a shorter name.
        if (name.size() > 8 && name.compare(name.size() - 8, 8, L".history") == 0) {
            ASSERT_TRUE(DeleteFileW((kDir + L"\\" + name).c_str()));
        }
    }

    Start(L"next");
    ASSERT_TRUE(offered);
    EXPECT_EQ(midway, ReadFileBytes(app.folder.snapshotPath));
    window->Command(CMD_UNDO);
    EXPECT_EQ(before, ReadFileBytes(app.folder.snapshotPath)) << "the half stroke taken back";
    window->Command(CMD_UNDO);
    EXPECT_EQ(before, ReadFileBytes(app.folder.snapshotPath)) << "and nothing before it";
    window->Command(CMD_REDO);
    EXPECT_EQ(midway, ReadFileBytes(app.folder.snapshotPath));
}

TEST_F(Recovery, AStrokeWhoseLogCannotBeTrustedGivesBackThePictureWithoutAHistory) {
    // Each case spoils the dead copy's log, as a copy that could not write it all would leave it.
    struct Case {
        const char* name;
        std::function<void(std::vector<BYTE>*)> spoil;
    };
    const Case cases[] = {
        {"emptied", [](std::vector<BYTE>* log) { log->clear(); }},
        {"another stroke's", [](std::vector<BYTE>* log) { (*log)[8] ^= 1; }},
        {"a record that does not fit the picture", [](std::vector<BYTE>* log) { (*log)[16 + 12] ^= 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(L"dead");
        Stroke(10, 10, 90, 40);
        window->Send(WM_LBUTTONDOWN, 100, 30);
        window->Send(WM_MOUSEMOVE, 150, 40);
        std::vector<BYTE> midway = ReadFileBytes(app.folder.snapshotPath);
        std::wstring log = app.history.log.path;
        Die();
        std::vector<BYTE> bytes = ReadFileBytes(log);
        ASSERT_GT(bytes.size(), 40u);
        c.spoil(&bytes);
        WriteFileBytes(log, bytes);

        Start(L"next");
        ASSERT_TRUE(offered);
        EXPECT_EQ(midway, ReadFileBytes(app.folder.snapshotPath));
        window->Command(CMD_UNDO);
        EXPECT_EQ(midway, ReadFileBytes(app.folder.snapshotPath)) << "no step undone onto the half stroke";
        Exit();
        EXPECT_FALSE(Exists(kDir));
        ForgetAllRecords();
    }
}

TEST_F(Recovery, WhatIsOfferedAndWhatIsLeftAlone) {
    // Each case: what was done to the dead copy's snapshot before the next start,
    // whether it is offered, and whether the file found there is left as it was
    // (else it was the dead copy's own, damaged, and is removed).
    struct Case {
        const char* name;
        void (*change)(const std::wstring& snapshot);
        bool offered;
        bool untouched;
    };
    const Case cases[] = {
        {"left as it was", [](const std::wstring&) {}, true, true},
        {"cut short", [](const std::wstring& s) {
             std::vector<BYTE> bytes = ReadFileBytes(s);
             bytes.resize(bytes.size() - 7);
             WriteFileBytes(s, bytes);
         }, false, false},
        // Newer than its record, and still a picture of ours: nothing proves it
        // stale, so it comes back, without the history that led to the old one.
        {"changed by another program", [](const std::wstring& s) {
             std::vector<BYTE> bytes = ReadFileBytes(s);
             bytes[bytes.size() / 2] ^= 0xFF;
             WriteFileBytes(s, bytes);
         }, true, true},
        {"replaced by another program's file", [](const std::wstring& s) {
             // Written beside it first: a file made after the old one is deleted may get its index again.
             WriteFileBytes(s + L".other", ReadFileBytes(s));
             MoveFileExW((s + L".other").c_str(), s.c_str(), MOVEFILE_REPLACE_EXISTING);
         }, false, true},
        {"a header that is not its own", [](const std::wstring& s) {
             HANDLE file = CreateFileW(s.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
             FILETIME time;
             GetFileTime(file, nullptr, nullptr, &time);
             DWORD done;
             SetFilePointer(file, 28, nullptr, FILE_BEGIN);
             WORD bits = 32;
             WriteFile(file, &bits, sizeof bits, &done, nullptr);
             SetFileTime(file, nullptr, nullptr, &time);  // the same size and stamp
             CloseHandle(file);
         }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The dead copy ran beside another, so its snapshot has a name the next one won't take.
        HANDLE first = CreateMutexW(nullptr, FALSE, L"Global\\Nubrel.SnapshotOwner");
        Start(L"dead");
        CloseHandle(first);
        Stroke(10, 10, 90, 40);
        std::wstring snapshot = app.folder.snapshotPath;
        Die();
        c.change(snapshot);
        std::vector<BYTE> before = ReadFileBytes(snapshot);
        Start(L"next");
        EXPECT_EQ(c.offered, offered);
        EXPECT_FALSE(Recorded(L"dead:drawing")) << "offered once, or dropped";
        if (c.offered) {
            EXPECT_EQ(snapshot, std::wstring(app.folder.snapshotPath));
        } else {
            EXPECT_EQ(c.untouched, Exists(snapshot));
        }
        if (c.untouched) {
            EXPECT_EQ(before, ReadFileBytes(snapshot));
        }
        Exit();
        RemoveTree(kDir);
        ForgetAllRecords();
    }
}

// A blank canvas is worth a question just when undoing can bring a drawing back from it. So the
// same blank is offered with a good history, and dropped without a word when the history is
// damaged or there was none.
TEST_F(Recovery, ACanvasClearedIsOfferedForItsHistoryAndABlankOneWithoutIsNot) {
    // Each case: what the dead copy did, whether its history was then damaged,
    // and whether the next start asks.
    struct Case {
        const char* name;
        bool drew, cleared, damaged, offered;
    };
    const Case cases[] = {
        {"cleared", true, true, false, true},
        {"cleared, its history damaged", true, true, true, false},
        {"never drawn on", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(L"first");
        std::vector<BYTE> one, two;
        if (c.drew) {
            one = Stroke(10, 10, 90, 40);
            two = Stroke(20, 100, 150, 60);
        }
        if (c.cleared) window->Command(CMD_CLEAR);
        std::vector<BYTE> blank = ReadFileBytes(app.folder.snapshotPath);
        // Paths copied before Die, which empties app.history.
        std::vector<std::wstring> histories;
        for (const HistoryFile& f : app.history.files) histories.push_back(f.path);
        Die();
        // Runs over no paths at all unless the case wants damage. The XOR with 0x55 changes the
        // middle byte whatever its value was, so the file is certain to differ at the same size.
        for (const std::wstring& path : c.damaged ? histories : std::vector<std::wstring>{}) {
            std::vector<BYTE> bytes = ReadFileBytes(path);
            bytes[bytes.size() / 2] ^= 0x55;
            WriteFileBytes(path, bytes);
        }
        Start(L"second");
        EXPECT_EQ(c.offered, offered);
        if (c.offered) {
            EXPECT_EQ(blank, ReadFileBytes(app.folder.snapshotPath));
            window->Command(CMD_UNDO);
            EXPECT_EQ(two, ReadFileBytes(app.folder.snapshotPath)) << "the drawing the Clear took";
            window->Command(CMD_UNDO);
            EXPECT_EQ(one, ReadFileBytes(app.folder.snapshotPath));
        } else {
            // temp.bmp here is the new copy's own snapshot; nothing of the dead copy remains
            // beside it.
            EXPECT_EQ((std::vector<std::wstring>{L"temp.bmp"}), FolderNames(kDir)) << "the dead copy's files go";
            EXPECT_FALSE(Recorded(L"first"));
        }
        Exit();
        EXPECT_FALSE(Exists(kDir));
    }
}

// Picture and history are judged separately: a bad history file must not stop the picture from
// being offered. The history then goes as a whole, so an undo changes nothing.
TEST_F(Recovery, AHistoryFileChangedOrMissingCostsTheHistoryNotThePicture) {
    for (bool missing : {false, true}) {
        SCOPED_TRACE(missing ? "missing" : "changed");
        Start(L"first");
        Stroke(10, 10, 90, 40);
        std::vector<BYTE> two = Stroke(20, 100, 150, 60);
        // An ASSERT, since the next line indexes the first file.
        ASSERT_FALSE(app.history.files.empty());
        std::wstring history = app.history.files[0].path;
        Die();
        if (missing) {
            DeleteFileW(history.c_str());
        } else {
            std::vector<BYTE> bytes = ReadFileBytes(history);
            bytes[bytes.size() / 2] ^= 0x55;
            WriteFileBytes(history, bytes);
        }
        Start(L"second");
        ASSERT_TRUE(offered);
        EXPECT_EQ(two, ReadFileBytes(app.folder.snapshotPath));
        EXPECT_TRUE(app.history.steps.empty());
        window->Command(CMD_UNDO);
        EXPECT_EQ(two, ReadFileBytes(app.folder.snapshotPath));
        EXPECT_FALSE(Exists(history)) << "a history file found damaged is removed";
        Exit();
        EXPECT_FALSE(Exists(kDir));
    }
}

// With two drawings waiting, one start asks about one of them, the newest. The other must keep its
// files and its record through that whole run, up to and including the exit, and be offered to the
// start after it.
TEST_F(Recovery, TheNewestOfTwoDeadCopiesIsOfferedAndTheOtherWaits) {
    Start(L"older");
    std::vector<BYTE> older = Stroke(10, 10, 90, 40);
    std::wstring olderPath = app.folder.snapshotPath;
    // Opened before Die closes the copy's own handle, so the name does not vanish in between and
    // the older copy goes on looking alive.
    HANDLE stillRunning = CreateMutexW(nullptr, FALSE, L"Global\\Nubrel.Copy.older");
    Die();
    Start(L"newer");
    EXPECT_FALSE(offered) << "a running copy is not asked about";
    EXPECT_NE(olderPath, std::wstring(app.folder.snapshotPath)) << "nor its snapshot written over";
    std::vector<BYTE> newer = Stroke(30, 100, 150, 120);
    std::wstring newerPath = app.folder.snapshotPath;
    Die();
    // From here on both earlier copies count as dead.
    CloseHandle(stillRunning);

    Start(L"third");
    ASSERT_TRUE(offered);
    EXPECT_EQ(newerPath, std::wstring(app.folder.snapshotPath));
    EXPECT_EQ(newer, ReadFileBytes(newerPath));
    EXPECT_NE(olderPath, std::wstring(app.folder.snapshotPath));
    Exit();
    EXPECT_EQ(older, ReadFileBytes(olderPath)) << "left for a later start";
    // The newer drawing went with the third copy's exit, so the older one is now the newest there
    // is.
    Start(L"fourth");
    ASSERT_TRUE(offered);
    EXPECT_EQ(olderPath, std::wstring(app.folder.snapshotPath));
    EXPECT_EQ(older, ReadFileBytes(app.folder.snapshotPath));
    Exit();
    EXPECT_FALSE(Exists(kDir));
}

// The other copy's mutex is held by the test, so its files and record must come through both the
// start and the exit of a second copy.
TEST_F(Recovery, ARunningCopyIsNeverAskedAbout) {
    Start(L"alive");
    std::vector<BYTE> drawn = Stroke(10, 10, 90, 40);
    std::wstring theirs = app.folder.snapshotPath;
    // Made before Die, so the copy's name is held without a gap.
    HANDLE alive = CreateMutexW(nullptr, FALSE, L"Global\\Nubrel.Copy.alive");
    Die();
    Start(L"second");
    EXPECT_FALSE(offered);
    EXPECT_NE(theirs, std::wstring(app.folder.snapshotPath));
    Exit();
    EXPECT_EQ(drawn, ReadFileBytes(theirs));
    EXPECT_TRUE(Recorded(L"alive:drawing"));
    CloseHandle(alive);
}

TEST_F(Recovery, AHistoryFileHeldAtExitStaysOnRecordUntilALaterCopyRemovesIt) {
    Start(L"first");
    Stroke(10, 10, 90, 40);
    ASSERT_FALSE(app.history.files.empty());
    std::wstring history = app.history.files[0].path;
    FinishFlushes();  // a viewer sharing only reads would wait for this copy's flush of it
    HANDLE viewer = CreateFileW(history.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, viewer);
    Exit();
    EXPECT_TRUE(Exists(history));
    EXPECT_TRUE(Recorded(L"first")) << "it left the record";
    EXPECT_FALSE(Recorded(L"first:drawing")) << "nothing to offer after an exit";
    CloseHandle(viewer);
    Start(L"second");
    EXPECT_FALSE(offered);
    EXPECT_FALSE(Exists(history));
    EXPECT_FALSE(Recorded(L"first"));
}

// Goes through the start by hand, because the folder has to disappear after PrepareWorkFolder and
// before the window writes its first snapshot.
TEST_F(Recovery, AWorkFolderRemovedAfterStartIsMadeAgain) {
    wcscpy_s(app.folder.copyName, 64, L"first");
    PrepareWorkFolder();
    // Another copy's exit, between this one's check of the folder and its first snapshot.
    ASSERT_TRUE(RemoveDirectoryW(kDir.c_str()));
    BoxAnswerer boxes;
    window = new TestWindow();
    EXPECT_TRUE(app.snapshot.heldPicture.empty()) << "the picture was kept in memory only";
    EXPECT_TRUE(boxes.Texts().empty());
    EXPECT_EQ(CaptureClient(window->hwnd), ReadFileBytes(app.folder.snapshotPath));
    Exit();
    EXPECT_FALSE(Exists(kDir)) << "the folder made again is this copy's to remove";
}

// Other starts tell a dead copy by its mutex being gone. A copy that could not get its mutex would
// look dead while it runs, and a record under its name would invite them to take its files, so it
// keeps none.
TEST_F(Recovery, ACopyWithoutItsMutexKeepsNoRecordThatOthersWouldTakeForDead) {
    // Something else already has the mutex's name: this copy can't show it runs.
    HANDLE squatter = CreateEventW(nullptr, FALSE, FALSE, L"Global\\Nubrel.Copy.first");
    ASSERT_NE(nullptr, squatter);
    Start(L"first");
    EXPECT_EQ(nullptr, app.folder.copyMutex);
    Stroke(10, 10, 90, 40);
    std::wstring snapshot = app.folder.snapshotPath;
    EXPECT_FALSE(Recorded(L"first"));
    EXPECT_FALSE(Recorded(L"first:drawing"));
    Exit();
    EXPECT_FALSE(Exists(snapshot)) << "its own exit still removes its files";
    CloseHandle(squatter);
}

TEST_F(Recovery, AFileThatCannotGoOnRecordIsNotMade) {
    Start(L"first");
    Stroke(10, 10, 90, 40);
    bool (*real)(const wchar_t*, const BYTE*, DWORD) = writeRecordFile;
    writeRecordFile = [](const wchar_t*, const BYTE*, DWORD) { return false; };
    wchar_t made[MAX_PATH];
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateWorkFile(app.folder.snapshotPath, L".new", made));
    // A whole write: with no fresh file to be had, the picture goes into the snapshot itself.
    window->Command(CMD_CLEAR);
    writeRecordFile = real;
    EXPECT_EQ(CaptureClient(window->hwnd), ReadFileBytes(app.folder.snapshotPath));
    for (const std::wstring& name : FolderNames(kDir))
        EXPECT_EQ(std::wstring::npos, name.find(L".new")) << "a file on no record: " << name.c_str();
}

// DeleteWorkFile may take a file off the list just when it is really gone. Otherwise the exit
// would pass the leftover by.
TEST_F(Recovery, ADeleteThatFailsKeepsTheFileOnRecord) {
    Start(L"first");
    wchar_t made[MAX_PATH];
    HANDLE file = CreateWorkFile(app.folder.snapshotPath, L".new", made);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    CloseHandle(file);
    // No delete sharing, so the delete below fails while the file itself stays whole.
    HANDLE viewer = CreateFileW(made, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    DeleteWorkFile(made);
    CloseHandle(viewer);
    ASSERT_TRUE(Exists(made));
    // Opening it through OpenWorkFile shows that the copy still counts the file as its own.
    file = OpenWorkFile(made, GENERIC_READ, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, file) << "forgotten as if deleted";
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    Exit();
    EXPECT_FALSE(Exists(made));
}

// Being refused a mutex proves that it exists, so such a copy has to count as running. Treating
// the failed open as "no such mutex" would take the drawing of someone who is still working on it.
TEST_F(Recovery, ACopyWhoseMutexIsDeniedToUsKeepsItsFilesAndRecord) {
    Start(L"theirs");
    std::vector<BYTE> drawn = Stroke(10, 10, 90, 40);
    std::wstring snapshot = app.folder.snapshotPath;
    std::wstring history = app.history.files.at(0).path;
    Die();
    // Another user's copy: its mutex is there, but not for us to open.
    HANDLE (*real)(const wchar_t*) = openCopyMutex;
    // One name is answered with a null handle and "access denied"; other names go to the real
    // OpenMutexW, so the rest of the start behaves as usual.
    openCopyMutex = [](const wchar_t* name) -> HANDLE {
        if (wcscmp(name, L"Global\\Nubrel.Copy.theirs") == 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        return OpenMutexW(SYNCHRONIZE, FALSE, name);
    };
    Start(L"ours");
    EXPECT_FALSE(offered);
    EXPECT_NE(snapshot, std::wstring(app.folder.snapshotPath));
    Stroke(20, 100, 150, 60);
    Exit();
    openCopyMutex = real;
    EXPECT_EQ(drawn, ReadFileBytes(snapshot));
    EXPECT_TRUE(Exists(history));
    EXPECT_TRUE(Recorded(L"theirs"));
    EXPECT_TRUE(Recorded(L"theirs:drawing"));
}

// A snapshot need not be in the usual folder. The copy that takes it over must move its working
// folder along with it, and give up the one it had just prepared.
TEST_F(Recovery, ADrawingInAPrivateFolderBringsItsFolderAlong) {
    // A plain file where the folder should be: the first copy cannot use that path and makes a
    // folder elsewhere.
    ASSERT_TRUE(WriteFileBytes(kDir, {'m', 'i', 'n', 'e'}));
    Start(L"first");
    std::wstring privateDir = app.folder.workDir;
    ASSERT_NE(kDir, privateDir);
    Stroke(10, 10, 90, 40);
    std::vector<BYTE> two = Stroke(20, 100, 150, 60);
    Die();
    // With the file gone, the second copy finds the usual path free and prepares its folder there
    // before it learns of the drawing in the private one.
    DeleteFileW(kDir.c_str());
    Start(L"second");
    ASSERT_TRUE(offered);
    EXPECT_EQ(privateDir, std::wstring(app.folder.workDir)) << "creates and renames are checked in the snapshot's folder";
    EXPECT_FALSE(Exists(kDir)) << "the folder made at start for nothing";
    EXPECT_EQ(two, ReadFileBytes(app.folder.snapshotPath));
    // Draws and undoes in the folder taken over, to show that writes go on working there after the
    // restore.
    Stroke(5, 140, 190, 140);
    window->Command(CMD_UNDO);
    EXPECT_EQ(two, ReadFileBytes(app.folder.snapshotPath));
    Exit();
    EXPECT_FALSE(Exists(privateDir));
    EXPECT_FALSE(Exists(kDir));
}

TEST_F(Recovery, APictureLeftBehindItsRecordByAPowerCutIsPutRightFromTheHistory) {
    // A power cut after the steps went in: the history files and the record
    // were on disk, the snapshot's newest patches not. Each case: the undos
    // before the cut, and what the file on disk still holds.
    struct Case {
        const char* name;
        int undos;
        int onDisk;  // which of the pictures: after that stroke, 1 to 3
        int want;
    };
    const Case cases[] = {
        {"the last stroke lost", 0, 2, 3},
        {"the last two strokes lost", 0, 1, 3},
        {"an undo lost", 1, 3, 2},
        {"the second of two undos lost", 2, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(L"first");
        std::vector<BYTE> pictures[4];
        pictures[1] = Stroke(10, 10, 90, 40);
        pictures[2] = Stroke(20, 100, 150, 60);
        pictures[3] = Stroke(40, 20, 120, 120);
        for (int i = 0; i < c.undos; ++i) window->Command(CMD_UNDO);
        std::wstring snapshot = app.folder.snapshotPath;
        Die();
        // Written in place, the same file, and stamped older, as the disk had it.
        HANDLE file = CreateFileW(snapshot.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, file);
        FILETIME time;
        GetFileTime(file, nullptr, nullptr, &time);
        DWORD written = 0;
        const std::vector<BYTE>& old = pictures[c.onDisk];
        WriteFile(file, old.data(), static_cast<DWORD>(old.size()), &written, nullptr);
        ULARGE_INTEGER t = {{time.dwLowDateTime, time.dwHighDateTime}};
        t.QuadPart -= 10000000;
        time = {t.LowPart, t.HighPart};
        SetFileTime(file, nullptr, nullptr, &time);
        CloseHandle(file);

        Start(L"second");
        EXPECT_TRUE(offered);
        EXPECT_EQ(pictures[c.want], ReadFileBytes(app.folder.snapshotPath));
        EXPECT_EQ(pictures[c.want], Shown());
        if (c.want > 1) {
            window->Command(CMD_UNDO);
            EXPECT_EQ(pictures[c.want - 1], ReadFileBytes(app.folder.snapshotPath)) << "its history came too";
        }
        Exit();
        RemoveTree(kDir);
        ForgetAllRecords();
    }
}

TEST_F(Recovery, TheNewestStepsARecordCanHoldComeBackWithALongDrawing) {
    // More strokes than a record keeps steps of: the newest come back with it.
    Start(L"first");
    std::vector<BYTE> before, last;
    for (int i = 0; i < 1030; ++i) {
        before = last;
        last = Stroke(5 + i % 190, 5 + i / 190 * 20, 10 + i % 190, 20 + i / 190 * 20);
    }
    Die();
    Start(L"second");
    ASSERT_TRUE(offered) << "a drawing of 1030 strokes";
    EXPECT_EQ(last, ReadFileBytes(app.folder.snapshotPath));
    window->Command(CMD_UNDO);
    EXPECT_EQ(before, ReadFileBytes(app.folder.snapshotPath));
}

TEST_F(Recovery, AReadOnlyFileOfADeadCopysGoesWithTheRest) {
    Start(L"first");
    Stroke(10, 10, 90, 40);
    const std::wstring log = app.history.log.path;
    Die();
    ASSERT_TRUE(SetFileAttributesW(log.c_str(), FILE_ATTRIBUTE_READONLY));
    Start(L"second", false);
    EXPECT_TRUE(offered);
    EXPECT_FALSE(Exists(log)) << "No removes it with the rest";
    Exit();
    EXPECT_FALSE(Exists(kDir));
}

TEST_F(Recovery, ADrawingWhoseStrokeLogIsHeldWaitsForAStartThatCanReadIt) {
    Start(L"dead");
    std::vector<BYTE> one = Stroke(10, 10, 90, 40);
    window->Command(CMD_TOOL_FREEHAND);
    window->Send(WM_LBUTTONDOWN, 100, 30);
    window->Send(WM_MOUSEMOVE, 150, 40);
    std::vector<BYTE> half = ReadFileBytes(app.folder.snapshotPath);
    const std::wstring log = app.history.log.path;
    Die();
    // Another program (an indexer, a scanner) holds the log, sharing nothing.
    HANDLE holder = CreateFileW(log.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    Start(L"held");
    EXPECT_FALSE(offered) << "asked while the log could not be read";
    Exit();
    CloseHandle(holder);
    Start(L"next");
    ASSERT_TRUE(offered);
    EXPECT_EQ(half, ReadFileBytes(app.folder.snapshotPath));
    window->Command(CMD_UNDO);
    EXPECT_EQ(one, ReadFileBytes(app.folder.snapshotPath)) << "the half stroke undone";
    window->Command(CMD_UNDO);
    EXPECT_NE(one, ReadFileBytes(app.folder.snapshotPath)) << "and the stroke before it";
}

TEST_F(Recovery, AClearedDrawingStaysOnRecordThroughTheBlanksOfLaterActivations) {
    Start(L"first");
    Stroke(10, 10, 90, 40);
    std::vector<BYTE> two = Stroke(20, 100, 150, 60);
    window->Command(CMD_CLEAR);
    // Each activation of a clean canvas writes the blank again, with a stamp of its own.
    SendMessageW(window->hwnd, WM_ACTIVATE, WA_INACTIVE, 0);
    SendMessageW(window->hwnd, WM_ACTIVATE, WA_ACTIVE, 0);
    std::vector<BYTE> blank = ReadFileBytes(app.folder.snapshotPath);
    std::wstring snapshot = app.folder.snapshotPath;
    Die();

    Start(L"second");
    ASSERT_TRUE(offered);
    EXPECT_EQ(snapshot, std::wstring(app.folder.snapshotPath));
    EXPECT_EQ(blank, ReadFileBytes(app.folder.snapshotPath));
    window->Command(CMD_UNDO);
    EXPECT_EQ(two, ReadFileBytes(app.folder.snapshotPath)) << "the Clear undone";
}

namespace {

// Whether some record on disk, of any copy, names `snapshot` among its files
// and has a drawing to give back: what a start after a kill would find.
bool DrawingOnSomeRecord(const std::wstring& snapshot) {
    WIN32_FIND_DATAW found;
    const std::wstring folder = RecordFile(L"x").substr(0, RecordFile(L"x").rfind(L'\\'));
    HANDLE search = FindFirstFileW((folder + L"\\*.record").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    bool on = false;
    do {
        std::wstring copy = found.cFileName;
        copy.resize(copy.size() - wcslen(L".record"));
        const std::vector<BYTE> files = RecordHalf(copy, false);
        bool listed = false;
        for (size_t at = 0; at + sizeof(WorkFile) <= files.size(); at += sizeof(WorkFile))
            listed = listed || _wcsicmp(reinterpret_cast<const WorkFile*>(files.data() + at)->path,
                                        snapshot.c_str()) == 0;
        on = on || (listed && !RecordHalf(copy, true).empty());
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return on;
}

}  // namespace

TEST_F(Recovery, ATakeOverKeepsTheDrawingOnARecordAtEveryMoment) {
    // Each write of a record during the take-over is a moment a kill could
    // come: at each, some record must still give the drawing back.
    Start(L"first");
    Stroke(10, 10, 90, 40);
    window->Command(CMD_CLEAR);
    Stroke(20, 100, 150, 60);
    static std::wstring snapshot;
    snapshot = app.folder.snapshotPath;
    Die();
    static int writes, lost;
    writes = lost = 0;
    bool (*real)(const wchar_t*, const BYTE*, DWORD) = writeRecordFile;
    static bool (*through)(const wchar_t*, const BYTE*, DWORD);
    through = real;
    writeRecordFile = [](const wchar_t* path, const BYTE* data, DWORD size) {
        ++writes;
        lost += !DrawingOnSomeRecord(snapshot);
        return through(path, data, size);
    };
    Start(L"second");
    writeRecordFile = real;
    ASSERT_TRUE(offered);
    EXPECT_GT(writes, 0);
    EXPECT_EQ(0, lost) << "moments with the drawing on no record, of " << writes;
    EXPECT_TRUE(DrawingOnSomeRecord(snapshot));
    EXPECT_FALSE(Recorded(L"first")) << "the dead copy's record goes once ours holds it";
}

TEST_F(Recovery, AStartActsOnlyOnTheRecordAsItIsOnceClaimed) {
    // Between this start's reading of the records and its claim, another start
    // takes the dead copy's drawing over and runs on with it.
    Start(L"first");
    std::vector<BYTE> drawn = Stroke(10, 10, 90, 40);
    std::wstring snapshot = app.folder.snapshotPath;
    Die();
    static HANDLE taker;
    taker = nullptr;
    HANDLE (*real)(const wchar_t*) = openCopyMutex;
    static HANDLE (*through)(const wchar_t*);
    through = real;
    openCopyMutex = [](const wchar_t* name) -> HANDLE {
        if (!taker && wcscmp(name, L"Global\\Nubrel.Copy.first") == 0) {
            taker = CreateMutexW(nullptr, FALSE, L"Global\\Nubrel.Copy.taker");
            SetRecordHalf(L"taker", false, RecordHalf(L"first", false));
            SetRecordHalf(L"taker", true, RecordHalf(L"first", true));
            DeleteRecord(L"first");
        }
        return through(name);
    };
    Start(L"second");
    openCopyMutex = real;
    EXPECT_FALSE(offered) << "the drawing is the running copy's now";
    EXPECT_EQ(drawn, ReadFileBytes(snapshot));
    EXPECT_NE(snapshot, std::wstring(app.folder.snapshotPath));
    Exit();
    EXPECT_EQ(drawn, ReadFileBytes(snapshot)) << "nor removed at exit";
    EXPECT_TRUE(Recorded(L"taker:drawing"));
    CloseHandle(taker);
}

// Two starts at the same moment must not both take one drawing. The claim is a mutex named after
// the dead copy. The first half has it held by somebody else; the second looks at it from inside
// this start's own question.
TEST_F(Recovery, OneStartAtATimeClaimsADeadCopy) {
    Start(L"first");
    std::vector<BYTE> drawn = Stroke(10, 10, 90, 40);
    std::wstring snapshot = app.folder.snapshotPath;
    Die();
    // Another start, asking about it now: this one neither asks nor removes anything.
    HANDLE other = CreateMutexW(nullptr, FALSE, L"Global\\Nubrel.Claim.first");
    Start(L"second");
    EXPECT_FALSE(offered);
    EXPECT_NE(snapshot, std::wstring(app.folder.snapshotPath));
    Stroke(20, 100, 150, 60);
    Exit();
    // Letting go of the claim frees the drawing for the next start below.
    CloseHandle(other);
    EXPECT_EQ(drawn, ReadFileBytes(snapshot));
    EXPECT_TRUE(Recorded(L"first:drawing"));

    // While this start's question is open, its claim is held; once answered, let go.
    wcscpy_s(app.folder.copyName, 64, L"third");
    PrepareWorkFolder();
    // Static, as a captureless lambda has no other way to hand the value out.
    static DWORD claimWhileAsked;
    askRestore = [] {
        // CreateMutexW succeeds on a name already in use and reports ERROR_ALREADY_EXISTS, so
        // GetLastError has to be read before another call changes it.
        HANDLE again = CreateMutexW(nullptr, FALSE, L"Global\\Nubrel.Claim.first");
        claimWhileAsked = GetLastError();
        CloseHandle(again);
        return IDYES;
    };
    RecoverDeadDrawing();
    askRestore = realAsk;
    window = new TestWindow();
    window->SetClientSize(200, 150);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), claimWhileAsked);
    EXPECT_EQ(drawn, ReadFileBytes(app.folder.snapshotPath)) << "restored";
    // The same probe after the answer: had the claim still been held, this would report an
    // existing mutex too.
    HANDLE after = CreateMutexW(nullptr, FALSE, L"Global\\Nubrel.Claim.first");
    EXPECT_NE(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    CloseHandle(after);
}

TEST_F(Recovery, WhatChangesWhileTheQuestionIsOpenIsSeenAfterTheAnswer) {
    // Each case: what happens to the dead copy's files while the box is open,
    // then Yes: a Yes that can no longer restore says so and starts blank.
    struct Case {
        const char* name;
        void (*change)(const std::wstring& snapshot);
        bool restored;
        bool history = false;
        bool handOver = false;  // the change comes after the answer's re-check, as the files are handed over
    };
    auto sameSize = [](const std::wstring& s) {
        std::vector<BYTE> bytes = ReadFileBytes(s);
        bytes[bytes.size() / 2] ^= 0xFF;
        WriteFileBytes(s, bytes);
    };
    auto cutShort = [](const std::wstring& s) {
        std::vector<BYTE> bytes = ReadFileBytes(s);
        bytes.resize(bytes.size() - 7);
        WriteFileBytes(s, bytes);
    };
    const Case cases[] = {
        {"nothing", [](const std::wstring&) {}, true, true},
        // Still a picture of ours, but another's now: it comes as it is, and the
        // history that led to the old one does not.
        {"changed by another program, the same size", sameSize, true, false},
        {"changed by another program during the hand-over, the same size", sameSize, true, false, true},
        {"cut short", cutShort, false},
        {"cut short during the hand-over", cutShort, false, false, true},
        {"replaced by another program's file", [](const std::wstring& s) {
             WriteFileBytes(s + L".other", ReadFileBytes(s));
             MoveFileExW((s + L".other").c_str(), s.c_str(), MOVEFILE_REPLACE_EXISTING);
         }, false},
        {"its record gone", [](const std::wstring&) {
             ForgetAllRecords();
         }, false},
    };
    static const Case* now;
    static std::wstring snapshot;
    static bool armed;
    static bool (*through)(const wchar_t*, const BYTE*, DWORD);
    through = writeRecordFile;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(L"dead");
        std::vector<BYTE> one = Stroke(10, 10, 90, 40);
        std::vector<BYTE> two = Stroke(20, 100, 150, 60);
        snapshot = app.folder.snapshotPath;
        Die();
        now = &c;
        wcscpy_s(app.folder.copyName, 64, L"next");
        PrepareWorkFolder();
        askRestore = [] {
            if (!now->handOver) now->change(snapshot);
            armed = now->handOver;
            return IDYES;
        };
        // The first record written after the answer is the hand-over's.
        writeRecordFile = [](const wchar_t* path, const BYTE* data, DWORD size) {
            if (armed) now->change(snapshot);
            armed = false;
            return through(path, data, size);
        };
        {
            BoxAnswerer boxes;
            RecoverDeadDrawing();
            askRestore = realAsk;
            writeRecordFile = through;
            EXPECT_FALSE(armed) << "no record was written after the answer";
            window = new TestWindow();  // its first activation blanks a canvas not restored
            PumpMessages();
            if (c.restored) {
                EXPECT_TRUE(boxes.Texts().empty());
                const std::vector<BYTE> found = ReadFileBytes(app.folder.snapshotPath);
                if (c.history) {
                    EXPECT_EQ(two, found);
                }
                window->Command(CMD_UNDO);
                EXPECT_EQ(c.history ? one : found, ReadFileBytes(app.folder.snapshotPath));
            } else {
                EXPECT_EQ((std::vector<std::wstring>{L"The last drawing could not be restored."}), boxes.Texts());
                EXPECT_EQ(CaptureClient(window->hwnd), ReadFileBytes(app.folder.snapshotPath)) << "a blank canvas";
                window->Command(CMD_UNDO);
                EXPECT_EQ(CaptureClient(window->hwnd), ReadFileBytes(app.folder.snapshotPath)) << "no history";
            }
        }
        Exit();
        RemoveTree(kDir);
        ForgetAllRecords();
    }
}

namespace {

// Stands for the user's own files: a folder that no copy works in, so a change to something
// already in it means that a record was believed too far.
const std::wstring kOutside = L"C:\\outside";

// A record's half by its old value's name, "NAME" or "NAME:drawing". Given
// another type than binary, the record is moved to where an earlier version
// kept it, as a value of that type.
std::vector<BYTE> RecordValue(const std::wstring& name) {
    const size_t colon = name.find(L':');
    return RecordHalf(name.substr(0, colon), colon != std::wstring::npos);
}

void SetRecordValue(const std::wstring& name, DWORD type, const std::vector<BYTE>& data) {
    const size_t colon = name.find(L':');
    const std::wstring copy = name.substr(0, colon);
    if (type == REG_BINARY) {
        SetRecordHalf(copy, colon != std::wstring::npos, data);
        return;
    }
    HKEY key;
    RegCreateKeyExW(HKEY_CURRENT_USER, kRecordKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    const std::vector<BYTE> halves[2] = {RecordHalf(copy, false), RecordHalf(copy, true)};
    RegSetValueExW(key, copy.c_str(), 0, REG_BINARY, halves[0].data(), static_cast<DWORD>(halves[0].size()));
    RegSetValueExW(key, (copy + L":drawing").c_str(), 0, REG_BINARY, halves[1].data(),
                   static_cast<DWORD>(halves[1].size()));
    RegSetValueExW(key, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    DeleteRecord(copy);
}

// Writes `to` over each `from` in a record's bytes, as the same fixed-size field.
void ReplacePath(std::vector<BYTE>* bytes, const std::wstring& from, const std::wstring& to) {
    const size_t n = from.size() * sizeof(wchar_t);
    for (size_t at = 0; at + n <= bytes->size(); ++at)
        if (memcmp(bytes->data() + at, from.c_str(), n) == 0) {
            // The old text is wiped first, so a shorter new path leaves no tail behind it. The new
            // one is copied with its null, and the field has to have room for both.
            memset(bytes->data() + at, 0, n);
            memcpy(bytes->data() + at, to.c_str(), (to.size() + 1) * sizeof(wchar_t));
        }
}

// The list's form in the registry: the structs one after another, with no count in front. The
// empty list is handled apart because data() may then be null, which memcpy must not be given.
std::vector<BYTE> FilesValue(const std::vector<WorkFile>& files) {
    std::vector<BYTE> bytes(files.size() * sizeof(WorkFile));
    if (!files.empty()) memcpy(bytes.data(), files.data(), bytes.size());
    return bytes;
}

// Takes the id of what is really at the path, so a forged entry matches the file it names and its
// place has to be the reason for refusing it. The struct starts as zeros, so the rest of the path
// field is zero as well.
WorkFile Entry(const std::wstring& path, bool folder = false) {
    WorkFile f = {};
    wcscpy_s(f.path, MAX_PATH, path.c_str());
    f.id = IdOfPath(path);
    f.folder = folder;
    return f;
}

}  // namespace

TEST_F(Recovery, ARecordOfNoCopysOwnIsIgnoredAndTouchesNothing) {
    // Each case forges or damages the record of a dead copy "dead"; the next
    // start must ask nothing, take nothing and remove nothing of the user's.
    const std::wstring notes = kOutside + L"\\notes.txt", empty = kOutside + L"\\empty";
    const std::wstring picture = kOutside + L"\\pic.bmp";
    struct Case {
        const char* name;
        std::function<void(const std::wstring& snapshot, const std::wstring& history)> forge;
        bool offered;  // what is left, once what is not its own is set aside, is still a whole drawing
        // Its list does not name its snapshot: the drawing's record proves the
        // snapshot and history its own, and they come.
        bool proven = false;
    };
    auto files = [](const std::vector<WorkFile>& list) { SetRecordValue(L"dead", REG_BINARY, FilesValue(list)); };
    auto drawing = [](void (*change)(std::vector<BYTE>*)) {
        std::vector<BYTE> bytes = RecordValue(L"dead:drawing");
        change(&bytes);
        SetRecordValue(L"dead:drawing", REG_BINARY, bytes);
    };
    // The Clear's size on record, 200 by 150, made another.
    auto clearOf = [](LONG width, LONG height) {
        return [=](const std::wstring&, const std::wstring&) {
            std::vector<BYTE> b = RecordValue(L"dead:drawing");
            const LONG size[2] = {200, 150}, other[2] = {width, height};
            for (size_t at = 0; at + sizeof size <= b.size(); ++at)
                if (memcmp(b.data() + at, size, sizeof size) == 0) memcpy(b.data() + at, other, sizeof other);
            SetRecordValue(L"dead:drawing", REG_BINARY, b);
        };
    };
    const Case cases[] = {
        {"a user's file", [&](const std::wstring&, const std::wstring&) { files({Entry(notes)}); }, true, true},
        {"a user's file through the working folder", [&](const std::wstring&, const std::wstring&) {
             WorkFile f = Entry(notes);
             wcscpy_s(f.path, MAX_PATH, (kDir + L"\\..\\outside\\notes.txt").c_str());
             files({f});
         }, true, true},
        {"a user's empty folder", [&](const std::wstring&, const std::wstring&) { files({Entry(empty, true)}); }, true, true},
        {"a user's picture as the snapshot", [&](const std::wstring& s, const std::wstring&) {
             WriteFileBytes(picture, ReadFileBytes(s));
             files({Entry(picture)});
             std::vector<BYTE> bytes = RecordValue(L"dead:drawing");
             ReplacePath(&bytes, s, picture);
             SetRecordValue(L"dead:drawing", REG_BINARY, bytes);
         }, false},
        {"a user's picture as a history file", [&](const std::wstring& s, const std::wstring& h) {
             WriteFileBytes(picture, ReadFileBytes(h));
             files({Entry(s), Entry(picture)});
             std::vector<BYTE> bytes = RecordValue(L"dead:drawing");
             ReplacePath(&bytes, h, picture);
             SetRecordValue(L"dead:drawing", REG_BINARY, bytes);
         }, true},
        {"a list cut short", [&](const std::wstring& s, const std::wstring&) {
             std::vector<BYTE> bytes = FilesValue({Entry(s)});
             bytes.pop_back();
             SetRecordValue(L"dead", REG_BINARY, bytes);
         }, true, true},
        {"a list of the wrong type", [&](const std::wstring& s, const std::wstring&) {
             SetRecordValue(L"dead", REG_SZ, FilesValue({Entry(s)}));
         }, true, true},
        {"a name with no end", [&](const std::wstring& s, const std::wstring&) {
             WorkFile f = Entry(s);
             for (wchar_t& c : f.path) c = c ? c : L'a';
             files({f});
         }, true, true},
        {"more files than a copy makes", [&](const std::wstring& s, const std::wstring&) {
             files(std::vector<WorkFile>(kMaxWorkFiles + 1, Entry(s)));
         }, true, true},
        {"a drawing record cut short", [&](const std::wstring&, const std::wstring&) {
             drawing([](std::vector<BYTE>* b) { b->pop_back(); });
         }, false},
        {"a drawing record too long", [&](const std::wstring&, const std::wstring&) {
             drawing([](std::vector<BYTE>* b) { b->push_back(0); });
         }, false},
        {"a drawing record of the wrong type", [&](const std::wstring&, const std::wstring&) {
             SetRecordValue(L"dead:drawing", REG_DWORD, {1, 0, 0, 0});
         }, false},
        {"a Clear of 65536 by 65536", clearOf(65536, 65536), false},
        // Each side one a picture may have, but over 4 GiB of pixels.
        {"a Clear of 65535 by 65535", clearOf(65535, 65535), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(kOutside);
        CreateDirectoryW(kOutside.c_str(), nullptr);
        CreateDirectoryW(empty.c_str(), nullptr);
        WriteFileBytes(notes, {'m', 'i', 'n', 'e'});
        Start(L"dead");
        Stroke(10, 10, 90, 40);
        window->Command(CMD_CLEAR);
        std::vector<BYTE> drawn = Stroke(20, 100, 150, 60);
        std::wstring snapshot = app.folder.snapshotPath;
        std::wstring history = app.history.files.at(0).path;
        Die();
        c.forge(snapshot, history);
        std::vector<BYTE> pic = Exists(picture) ? ReadFileBytes(picture) : std::vector<BYTE>{};
        Start(L"next");
        EXPECT_EQ(c.offered, offered);
        if (c.offered) {
            EXPECT_EQ(drawn, ReadFileBytes(app.folder.snapshotPath));
            window->Command(CMD_UNDO);
            if (c.proven) {
                EXPECT_NE(drawn, ReadFileBytes(app.folder.snapshotPath)) << "its history comes with it";
            } else {
                EXPECT_EQ(drawn, ReadFileBytes(app.folder.snapshotPath)) << "its history is not all its own";
            }
        }
        Exit();
        EXPECT_EQ((std::vector<BYTE>{'m', 'i', 'n', 'e'}), ReadFileBytes(notes));
        EXPECT_TRUE(Exists(empty));
        if (!pic.empty()) {
            EXPECT_EQ(pic, ReadFileBytes(picture));
        }
        RemoveTree(kDir);
        RemoveTree(kOutside);
        ForgetAllRecords();
    }
}

// A file under the name we would use is not ours unless our own record says so. The start must
// pick another name, and later renames must not land on it either.
TEST_F(Recovery, AFileOnNoRecordOfOursIsNeverReplaced) {
    // Another user's dead copy left its snapshot where ours would go; its record
    // is in that user's registry, which we cannot see.
    CreateDirectoryW(kDir.c_str(), nullptr);
    const std::wstring theirs = kDir + L"\\temp.bmp";
    const std::vector<BYTE> stale = {'B', 'M', 't', 'h', 'e', 'i', 'r', 's'};
    WriteFileBytes(theirs, stale);
    Start(L"first");
    EXPECT_NE(theirs, std::wstring(app.folder.snapshotPath));
    Stroke(10, 10, 90, 40);
    window->Command(CMD_CLEAR);  // a whole write: a fresh file renamed onto our own name
    EXPECT_EQ(stale, ReadFileBytes(theirs));

    // Nor does a rename of ours go onto such a name.
    wchar_t made[MAX_PATH];
    HANDLE file = CreateWorkFile(app.folder.snapshotPath, L".new", made);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    // The source is a proper file of this copy, so the refusal comes from the target, which exists
    // and is not on its record.
    EXPECT_FALSE(RenameWorkFile(file, made, theirs.c_str()));
    CloseHandle(file);
    DeleteWorkFile(made);
    Exit();
    EXPECT_EQ(stale, ReadFileBytes(theirs));
    // The other user's file is all that is left, and the folder stays because of it.
    EXPECT_EQ((std::vector<std::wstring>{L"temp.bmp"}), FolderNames(kDir));
}

// "Cannot be read now" is not "damaged". A damaged snapshot is dropped for good, but one that
// another program has locked may be whole, so its record and files stay until a start can look at
// it.
TEST_F(Recovery, ASnapshotThatCannotBeReadJustNowWaitsForALaterStart) {
    Start(L"first");
    std::vector<BYTE> drawn = Stroke(10, 10, 90, 40);
    std::wstring snapshot = app.folder.snapshotPath;
    Die();
    // Another program holds it and lets nobody read it.
    HANDLE holder = CreateFileW(snapshot.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    Start(L"second");
    EXPECT_FALSE(offered);
    EXPECT_NE(snapshot, std::wstring(app.folder.snapshotPath));
    Exit();
    CloseHandle(holder);
    EXPECT_TRUE(Recorded(L"first:drawing"));
    EXPECT_EQ(drawn, ReadFileBytes(snapshot));
    // The lock is gone, and the drawing is offered as if the start in between had not happened.
    Start(L"third");
    ASSERT_TRUE(offered);
    EXPECT_EQ(drawn, ReadFileBytes(app.folder.snapshotPath));
}

TEST_F(Recovery, AnUndoOrRedoCutShortByAKillIsPutInWholeAtTheNextStart) {
    // Each case: the step, and how much of it had reached the file when the copy died.
    struct Case {
        const char* name;
        bool undo;
        int reached;  // 0 nothing, 1 its first half of the rows, 2 all of it
    };
    const Case cases[] = {
        {"an undo, nothing written", true, 0}, {"an undo, half written", true, 1},
        {"an undo, all written", true, 2}, {"a redo, half written", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(L"dead");
        std::vector<BYTE> one = Stroke(10, 10, 90, 40);
        std::vector<BYTE> two = Stroke(20, 100, 150, 60);
        std::vector<BYTE> three = Stroke(40, 20, 120, 120);
        if (!c.undo) window->Command(CMD_UNDO);  // something to redo
        const std::vector<BYTE>& from = c.undo ? three : two;
        const std::vector<BYTE>& to = c.undo ? two : three;
        ASSERT_EQ(from, ReadFileBytes(app.folder.snapshotPath));
        SaveStepRecord(c.undo ? kUndoing : kRedoing);
        std::vector<BYTE> mixed = from;
        const size_t upTo = c.reached == 2 ? to.size() : c.reached == 1 ? 54 + (to.size() - 54) / 2 : 54;
        std::copy(to.begin() + 54, to.begin() + static_cast<std::ptrdiff_t>(upTo), mixed.begin() + 54);
        WriteFileBytes(app.folder.snapshotPath, mixed);
        Die();

        Start(L"next");
        ASSERT_TRUE(offered);
        EXPECT_EQ(to, ReadFileBytes(app.folder.snapshotPath)) << "the step put in whole";
        window->Command(CMD_UNDO);
        EXPECT_EQ(c.undo ? one : two, ReadFileBytes(app.folder.snapshotPath)) << "and the history walks on from it";
        Exit();
        RemoveTree(kDir);
        ForgetAllRecords();
    }
}

TEST_F(Recovery, ADeathBetweenAStepGoingInAndItsNextRecordKeepsTheStepAndTheHistory) {
    // Each case: a step whose record is written before it goes into the file and
    // the history; the copy dies after that, before its record is written again.
    struct Case {
        const char* name;
        bool clear;
        bool undoFirst;  // so the step drops one to redo from the history file
    };
    const Case cases[] = {
        {"a stroke's end", false, false},
        {"a stroke's end that dropped a step to redo", false, true},
        {"a Clear", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(L"dead");
        std::vector<BYTE> one = Stroke(10, 10, 90, 40);
        std::vector<BYTE> two = Stroke(20, 100, 150, 60);
        Stroke(40, 20, 120, 120);
        if (c.undoFirst) window->Command(CMD_UNDO);
        const std::vector<BYTE> before = ReadFileBytes(app.folder.snapshotPath);
        std::vector<BYTE> record;
        if (c.clear) {
            SaveDrawingRecord(kStepOpen);  // as the command writes it, before the blank
            record = RecordValue(L"dead:drawing");
            window->Command(CMD_CLEAR);
        } else {
            window->Send(WM_LBUTTONDOWN, 100, 30);
            record = RecordValue(L"dead:drawing");
            window->Send(WM_MOUSEMOVE, 150, 40);
            window->Send(WM_MOUSEMOVE, 60, 140);
            window->Send(WM_LBUTTONUP, 60, 140);
        }
        const std::vector<BYTE> after = ReadFileBytes(app.folder.snapshotPath);
        ASSERT_NE(before, after);
        SetRecordValue(L"dead:drawing", REG_BINARY, record);
        Die();

        Start(L"next");
        ASSERT_TRUE(offered);
        EXPECT_EQ(after, ReadFileBytes(app.folder.snapshotPath));
        window->Command(CMD_UNDO);
        EXPECT_EQ(before, ReadFileBytes(app.folder.snapshotPath)) << "the step taken back";
        window->Command(CMD_UNDO);
        EXPECT_EQ(c.undoFirst ? one : two, ReadFileBytes(app.folder.snapshotPath)) << "and the one before";
        window->Command(CMD_REDO);
        window->Command(CMD_REDO);
        window->Command(CMD_REDO);
        EXPECT_EQ(after, ReadFileBytes(app.folder.snapshotPath)) << "nothing to redo past it";
        Exit();
        EXPECT_FALSE(Exists(kDir));
        ForgetAllRecords();
    }
}

namespace {

// A file as the disk holds it: its bytes and its stamp.
struct OnDisk {
    std::wstring path;
    std::vector<BYTE> bytes;
    FILETIME lastWrite;
};

OnDisk Keep(const std::wstring& path) {
    OnDisk d = {path, ReadFileBytes(path), {}};
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return d;
    GetFileTime(file, nullptr, nullptr, &d.lastWrite);
    CloseHandle(file);
    return d;
}

void PutBack(const OnDisk& d, const FILETIME* stamp = nullptr) {
    ASSERT_TRUE(WriteFileBytes(d.path, d.bytes)) << "put back";
    HANDLE file = CreateFileW(d.path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;  // the write above has failed the test then
    SetFileTime(file, nullptr, nullptr, stamp ? stamp : &d.lastWrite);
    CloseHandle(file);
}

}  // namespace

TEST_F(Recovery, APowerCutGivesBackWhatWasFlushedAndNotTheNewestRecord) {
    // What a cut leaves: the files as at the last flush, and a newest record,
    // written before the system started again, that names steps past them.
    Start(L"first");
    const std::vector<BYTE> blank = ReadFileBytes(app.folder.snapshotPath);
    const std::vector<BYTE> one = Stroke(10, 10, 90, 40);
    FinishFlushes();
    ASSERT_EQ(ReadFileBytes(RecordFile(L"first")), ReadFileBytes(FlushedFile(L"first")))
        << "the flushed record is the newest once the flush is done";
    std::vector<OnDisk> flushed = {Keep(app.folder.snapshotPath), Keep(FlushedFile(L"first"))};
    for (const HistoryFile& f : app.history.files) flushed.push_back(Keep(f.path));
    Stroke(20, 100, 150, 60);
    Stroke(40, 20, 120, 120);
    const std::wstring newest = RecordFile(L"first");
    Die();
    for (const OnDisk& d : flushed) PutBack(d);
    const FILETIME longAgo = {0, 0x01000000};  // 1829: before any start of the system
    PutBack(Keep(newest), &longAgo);

    Start(L"second");
    ASSERT_TRUE(offered);
    EXPECT_EQ(one, ReadFileBytes(app.folder.snapshotPath));
    EXPECT_EQ(one, Shown());
    window->Command(CMD_UNDO);
    EXPECT_EQ(blank, ReadFileBytes(app.folder.snapshotPath)) << "its history came with it";
    Exit();
    EXPECT_FALSE(Exists(FlushedFile(L"first")));
    EXPECT_FALSE(Exists(FlushedFile(L"second"))) << "nothing of the records is left after an exit";
}

TEST_F(Recovery, AStartGoesByTheNewestRecordUnlessTheSystemStartedSinceOrItIsDamaged) {
    const std::vector<BYTE> newest = {1, 2, 3}, flushedOne = {4, 5, 6};
    const FILETIME longAgo = {0, 0x01000000};
    struct Case {
        const char* name;
        bool record, beforeBoot, damaged, flushed;
        const std::vector<BYTE>* want;
    };
    const Case cases[] = {
        {"written in this run of the system", true, false, false, true, &newest},
        {"written before the system started", true, true, false, true, &flushedOne},
        {"damaged", true, false, true, true, &flushedOne},
        {"before the start, with nothing flushed", true, true, false, false, &newest},
        {"only the flushed one", false, false, false, true, &flushedOne},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetAllRecords();
        SetRecordHalf(L"dead", true, newest);
        if (c.damaged) WriteFileBytes(RecordFile(L"dead"), {9, 9});
        if (c.beforeBoot) PutBack(Keep(RecordFile(L"dead")), &longAgo);
        if (!c.record) DeleteFileW(RecordFile(L"dead").c_str());
        if (c.flushed) {
            SetRecordHalf(L"flushed", true, flushedOne);
            ASSERT_TRUE(MoveFileW(RecordFile(L"flushed").c_str(), FlushedFile(L"dead").c_str()));
        }
        std::vector<std::wstring> names;
        for (const CopyRecord& r : ReadOtherRecords()) names.push_back(r.name);
        EXPECT_EQ(std::vector<std::wstring>{L"dead"}, names);
        CopyRecord r;
        ASSERT_TRUE(ReadCopyRecord(L"dead", &r));
        EXPECT_EQ(*c.want, r.drawing);
        ForgetCopyRecord(L"dead");
        EXPECT_FALSE(Exists(RecordFile(L"dead")));
        EXPECT_FALSE(Exists(FlushedFile(L"dead")));
    }
}

TEST_F(Recovery, AnUndoOrRedoOfAStepKeptInMemoryLeavesAWholePictureWhereverAKillComes) {
    // Each case: the step no history file could take (a full disk), undone or
    // redone once the files take it again, or while they still do not; and
    // whether the copy is killed as the picture begins to reach the file, or
    // once the command is done.
    struct Case {
        const char* name;
        bool undo;
        bool filesBack;
        bool killed;
        int undoneAfter;  // what the first Ctrl+Z after the restart gives: 1, 2 or 3, the strokes' pictures
    };
    const Case cases[] = {
        {"an undo, the files taking the step now", true, true, true, 1},
        {"a redo, the files taking the step now", false, true, true, 2},
        {"an undo, no file taking it yet", true, false, false, 1},
        // Nothing on file leads back from the picture the step left.
        {"a redo, no file taking it yet", false, false, false, 3},
        {"an undo, no file taking it yet, killed as the fresh file takes the name", true, false, true, 2},
    };
    static bool (*through)(const wchar_t*, const BYTE*, DWORD);
    static bool dead, inPlace;
    static std::vector<BYTE> from, mixed;
    static std::wstring snapshot;
    through = writeRecordFile;
    bool (*realWrite)(HANDLE, ULONGLONG, const BYTE*, DWORD) = historyWrite;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(L"dead");
        const std::vector<BYTE> one = Stroke(10, 10, 90, 40);
        const std::vector<BYTE> two = Stroke(20, 100, 150, 60);
        historyWrite = [](HANDLE, ULONGLONG, const BYTE*, DWORD) {
            SetLastError(ERROR_DISK_FULL);
            return false;
        };
        const std::vector<BYTE> three = Stroke(40, 20, 120, 120);
        ASSERT_FALSE(app.history.steps.back().unwritten.empty()) << "the step is kept in memory";
        if (!c.undo) window->Command(CMD_UNDO);  // something to redo
        from = c.undo ? three : two;
        const std::vector<BYTE>& to = c.undo ? two : three;
        ASSERT_EQ(from, ReadFileBytes(app.folder.snapshotPath));
        if (c.filesBack) historyWrite = realWrite;
        snapshot = app.folder.snapshotPath;
        const FileId before = IdOfPath(snapshot);
        // Killed once the step's pixels have begun to reach the file: put in
        // place, half of them may be there; and no record is written after.
        mixed = from;
        const size_t half = 54 + (to.size() - 54) / 2;
        std::copy(to.begin() + 54, to.begin() + static_cast<std::ptrdiff_t>(half), mixed.begin() + 54);
        dead = false;
        inPlace = c.filesBack;
        if (c.killed)
            writeRecordFile = [](const wchar_t* path, const BYTE* data, DWORD size) {
                if (!dead && ReadFileBytes(snapshot) != from) {
                    if (inPlace) WriteFileBytes(snapshot, mixed);
                    dead = true;
                }
                return !dead && through(path, data, size);
            };
        window->Command(c.undo ? CMD_UNDO : CMD_REDO);
        writeRecordFile = through;
        historyWrite = realWrite;
        if (c.killed) {
            ASSERT_TRUE(dead) << "the step went into the file";
        } else {
            // Never into the file in place: a kill at any moment leaves the old file whole, or the new one.
            EXPECT_EQ(to, ReadFileBytes(snapshot));
            EXPECT_FALSE(SameFile(before, IdOfPath(snapshot))) << "the picture went through a fresh file";
        }
        Die();

        Start(L"next");
        ASSERT_TRUE(offered);
        EXPECT_EQ(to, ReadFileBytes(app.folder.snapshotPath)) << "one picture whole, not a mix";
        window->Command(CMD_UNDO);
        const std::vector<BYTE>* pictures[] = {nullptr, &one, &two, &three};
        EXPECT_EQ(*pictures[c.undoneAfter], ReadFileBytes(app.folder.snapshotPath)) << "undone";
        window->Command(CMD_REDO);
        EXPECT_EQ(to, ReadFileBytes(app.folder.snapshotPath)) << "and redone";
        Exit();
        RemoveTree(kDir);
        ForgetAllRecords();
    }
}

TEST_F(Recovery, ADeadCopysDamagedRecordLeavesNothingOfItsBehind) {
    // Each case damages what the dead copy "dead" left. Where its drawing's
    // record still proves its files, it is offered, and after Yes or No and the
    // next copy's exit nothing of the dead copy's is left; a record no copy's
    // own goes by itself. The user's files are never touched, those beside the
    // dead copy's under names like its own included.
    const std::wstring notes = kOutside + L"\\notes.txt";
    const std::vector<std::wstring> strangers = {L"temp.bmp.900.stroke", L"temp.bmp.901.history"};
    const std::string text = "longer than a log's head, and the user's";
    const std::vector<BYTE> theirs(text.begin(), text.end());
    const std::wstring records = RecordFile(L"x").substr(0, RecordFile(L"x").rfind(L'\\'));
    const std::wstring longName = records + L"\\" + std::wstring(200, L'a') + L".record";
    const std::wstring longFlushed = records + L"\\" + std::wstring(200, L'a') + L".flushed";
    auto scrambled = [](std::vector<BYTE> bytes) {
        unsigned seed = 12345;
        for (BYTE& b : bytes) b = static_cast<BYTE>((seed = seed * 1103515245u + 12345u) >> 16);
        return bytes;
    };
    struct Case {
        const char* name;
        std::function<void()> damage;
        bool offered;  // its drawing's record proves the drawing its own
        int kept;      // of its snapshot, history file and stroke log, the first `kept` are not proven its own
    };
    const std::vector<BYTE> another = OwnPicture(200, 150, 7);
    const Case cases[] = {
        {"a list cut short", [&] {
             std::vector<BYTE> list = RecordValue(L"dead");
             list.pop_back();
             SetRecordValue(L"dead", REG_BINARY, list);
         }, true, 0},
        {"a list of random bytes", [&] { SetRecordValue(L"dead", REG_BINARY, scrambled(RecordValue(L"dead"))); },
         true, 0},
        {"a list of the wrong type", [&] { SetRecordValue(L"dead", REG_SZ, RecordValue(L"dead")); }, true, 0},
        {"a list deleted", [&] { SetRecordValue(L"dead", REG_BINARY, {}); }, true, 0},
        // Written since its record: no longer at the stamp that proved it.
        {"a list deleted, its snapshot rewritten", [&] {
             SetRecordValue(L"dead", REG_BINARY, {});
             WriteFileBytes(kDir + L"\\temp.bmp", another);
         }, false, 1},
        // Nothing proves whose files those were: only the record goes.
        {"a record of random bytes", [&] {
             WriteFileBytes(RecordFile(L"dead"), scrambled(ReadFileBytes(RecordFile(L"dead"))));
             DeleteFileW(FlushedFile(L"dead").c_str());
         }, false, 3},
        // Under a name of its own, its drawing is offered as any other.
        {"a record under a 200-character name", [&] {
             ASSERT_TRUE(MoveFileW(RecordFile(L"dead").c_str(), longName.c_str()));
             DeleteFileW(FlushedFile(L"dead").c_str());
         }, true, 0},
        {"a flushed record alone under a 200-character name", [&] {
             WriteFileBytes(longFlushed, ReadFileBytes(RecordFile(L"dead")));
             DeleteFileW(RecordFile(L"dead").c_str());
             DeleteFileW(FlushedFile(L"dead").c_str());
         }, true, 0},
    };
    for (const Case& c : cases)
        for (const bool yes : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (yes ? ", Yes" : ", No"));
            RemoveTree(kOutside);
            CreateDirectoryW(kOutside.c_str(), nullptr);
            WriteFileBytes(notes, {'m', 'i', 'n', 'e'});
            CreateDirectoryW(kDir.c_str(), nullptr);
            for (const std::wstring& name : strangers) WriteFileBytes(kDir + L"\\" + name, theirs);
            Start(L"dead");
            const std::vector<BYTE> first = Stroke(10, 10, 90, 40);
            const std::vector<BYTE> drawn = Stroke(20, 100, 150, 60);
            const std::wstring snapshot = app.folder.snapshotPath;
            ASSERT_EQ(1u, app.history.files.size());
            const std::vector<std::wstring> made = {snapshot, app.history.files[0].path, app.history.log.path};
            ASSERT_EQ(kDir + L"\\temp.bmp", snapshot);
            Die();
            c.damage();
            Start(L"next", yes);
            EXPECT_EQ(c.offered, offered);
            if (c.offered && yes) {
                EXPECT_EQ(drawn, ReadFileBytes(app.folder.snapshotPath));
                window->Command(CMD_UNDO);
                EXPECT_EQ(first, ReadFileBytes(app.folder.snapshotPath)) << "its history comes with it";
            }
            Exit();
            EXPECT_EQ((std::vector<BYTE>{'m', 'i', 'n', 'e'}), ReadFileBytes(notes));
            for (const std::wstring& name : strangers)
                EXPECT_EQ(theirs, ReadFileBytes(kDir + L"\\" + name));
            EXPECT_FALSE(Recorded(L"dead"));
            EXPECT_FALSE(Exists(longName));
            EXPECT_FALSE(Exists(longFlushed));
            EXPECT_FALSE(Exists(records)) << "no record is left";
            for (size_t i = 0; i < made.size(); ++i) EXPECT_EQ(i < static_cast<size_t>(c.kept), Exists(made[i]));
            if (c.kept == 1) {
                EXPECT_EQ(another, ReadFileBytes(snapshot));
            }
            if (c.kept < 3) {
                std::vector<std::wstring> names = strangers;
                if (c.kept) names.insert(names.begin(), L"temp.bmp");
                EXPECT_EQ(names, FolderNames(kDir));
            }
            RemoveTree(kDir);
            RemoveTree(kOutside);
            ForgetAllRecords();
        }
}

TEST_F(Recovery, AListMadeAgainTakesNoFileAnotherCopyLists) {
    Start(L"dead");
    Stroke(10, 10, 90, 40);
    const std::vector<BYTE> drawn = Stroke(20, 100, 150, 60);
    const std::wstring history = app.history.files.at(0).path;
    Die();
    const std::vector<BYTE> kept = ReadFileBytes(history);
    SetRecordValue(L"dead", REG_BINARY, {});
    HANDLE running = MakeCopyMutex(L"other");
    SetRecordValue(L"other", REG_BINARY, FilesValue({Entry(history)}));
    Start(L"next");
    EXPECT_TRUE(offered);
    EXPECT_EQ(drawn, ReadFileBytes(app.folder.snapshotPath));
    window->Command(CMD_UNDO);
    EXPECT_EQ(drawn, ReadFileBytes(app.folder.snapshotPath)) << "the history file is the other copy's";
    Exit();
    EXPECT_EQ(kept, ReadFileBytes(history));
    CloseHandle(running);
}

namespace {

// A full disk: a write within what a file already holds goes in, one that
// would make it longer fails.
bool FitsInFile(HANDLE file, ULONGLONG at, DWORD size) {
    LARGE_INTEGER now;
    if (GetFileSizeEx(file, &now) && at + size <= static_cast<ULONGLONG>(now.QuadPart)) return true;
    SetLastError(ERROR_DISK_FULL);
    return false;
}

bool WriteOnFullDisk(HANDLE file, ULONGLONG at, const BYTE* data, DWORD size) {
    return FitsInFile(file, at, size) && WriteAt(file, at, data, size);
}

bool TransferOnFullDisk(HANDLE file, ULONGLONG at, BYTE* data, DWORD size, bool write) {
    return write ? WriteOnFullDisk(file, at, data, size) : ReadAt(file, at, data, size);
}

// While it lives the snapshot's and the history's writes meet a full disk.
struct FullDisk {
    FullDisk() {
        snapshotWrite = WriteOnFullDisk;
        snapshotTransfer = TransferOnFullDisk;
        historyWrite = WriteOnFullDisk;
    }
    ~FullDisk() {
        snapshotWrite = write;
        snapshotTransfer = transfer;
        historyWrite = history;
    }
    bool (*write)(HANDLE, ULONGLONG, const BYTE*, DWORD) = snapshotWrite;
    bool (*transfer)(HANDLE, ULONGLONG, BYTE*, DWORD, bool) = snapshotTransfer;
    bool (*history)(HANDLE, ULONGLONG, const BYTE*, DWORD) = historyWrite;
};

}  // namespace

// Undos and redos on a full disk are held in memory; the copy is killed once
// the disk has room again, before anything writes them. The next start gives
// back the picture in the file with every step, so Ctrl+Z and Ctrl+Y reach the
// picture that was on screen, byte for byte.
TEST_F(Recovery, AStepHeldInMemoryWhenKilledIsReachedThroughTheHistoryAtTheNextStart) {
    struct Case {
        const char* name;
        SIZE drawn, cleared;  // the canvas for the strokes, then for what follows
        int strokes;
        const char* roomy;  // C Clear, Z undo, Y redo, with room on the disk
        const char* full;   // then with the disk full
        size_t unfiled;     // the newest steps, which no history file could take: lost
    };
    const Case cases[] = {
        {"nothing held, the Clear at a smaller canvas", {200, 150}, {120, 90}, 1, "C", "", 0},
        {"an undo of a Clear at a smaller canvas", {200, 150}, {120, 90}, 1, "C", "Z", 0},
        {"two undos, the first of a Clear at a smaller canvas", {200, 150}, {120, 90}, 2, "C", "ZZ", 0},
        {"a redo of a Clear at a larger canvas", {120, 90}, {200, 150}, 1, "CZ", "Y", 0},
        {"a Clear at a larger canvas", {120, 90}, {200, 150}, 2, "", "C", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoxAnswerer boxes;
        Start(L"dead");
        // An activation blanks the clean canvas at its size, so the strokes go in place.
        window->SetClientSize(c.drawn.cx, c.drawn.cy);
        SendMessageW(window->hwnd, WM_ACTIVATE, WA_INACTIVE, 0);
        SendMessageW(window->hwnd, WM_ACTIVATE, WA_ACTIVE, 0);
        // pictures[k]: the picture k steps lead to
        std::vector<std::vector<BYTE>> pictures = {ReadFileBytes(app.folder.snapshotPath)};
        for (int i = 0; i < c.strokes; ++i) pictures.push_back(Stroke(10 + 20 * i, 10, 90, 40 + 20 * i));
        window->SetClientSize(c.cleared.cx, c.cleared.cy);
        size_t done = pictures.size() - 1;
        // The picture a key leads to: in the file, or held in memory on the full disk.
        auto press = [&](char key, bool full) {
            window->Command(key == 'C' ? CMD_CLEAR : key == 'Z' ? CMD_UNDO : CMD_REDO);
            std::vector<BYTE> now = full ? app.snapshot.heldPicture : ReadFileBytes(app.folder.snapshotPath);
            if (key == 'C') {
                pictures.resize(done + 1);
                pictures.push_back(now);
            }
            done = key == 'Z' ? done - 1 : done + 1;
            return now;
        };
        for (const char* k = c.roomy; *k; ++k) ASSERT_EQ(pictures[done], press(*k, false));
        const size_t inFile = done;
        {
            FullDisk disk;
            for (const char* k = c.full; *k; ++k) {
                std::vector<BYTE> held = press(*k, true);
                ASSERT_FALSE(held.empty()) << "held in memory";
                ASSERT_EQ(pictures[done], held);
            }
        }
        EXPECT_EQ(*c.full ? std::vector<std::wstring>{L"Failed to store image"} : std::vector<std::wstring>{},
                  boxes.Texts());
        ASSERT_EQ(pictures[inFile], ReadFileBytes(app.folder.snapshotPath)) << "the file as it was";
        Die();

        Start(L"next");
        ASSERT_TRUE(offered);
        EXPECT_EQ(pictures[inFile], ReadFileBytes(app.folder.snapshotPath)) << "the picture in the file";
        for (size_t k = inFile; k > 0; --k) {
            window->Command(CMD_UNDO);
            EXPECT_EQ(pictures[k - 1], ReadFileBytes(app.folder.snapshotPath)) << "undone to " << k - 1;
        }
        for (size_t k = 1; k < pictures.size() - c.unfiled; ++k) {
            window->Command(CMD_REDO);
            EXPECT_EQ(pictures[k], ReadFileBytes(app.folder.snapshotPath)) << "redone to " << k;
        }
        Exit();
        RemoveTree(kDir);
        ForgetAllRecords();
    }
}
