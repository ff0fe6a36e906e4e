#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "app/app_state.h"
#include "res/resource.h"
#include "storage/snapshot.h"
#include "storage/workfiles.h"
#include "support.h"

namespace {

// What a copy that died would have left in the registry: the files it made.
void RecordDeadCopy(DWORD pid, const std::wstring& path, const FileId& id) {
    WorkFile files[kMaxWorkFiles] = {};
    wcscpy_s(files[0].path, MAX_PATH, path.c_str());
    files[0].id = id;
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kRecordKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             KEY_SET_VALUE, nullptr, &key, nullptr));
    std::wstring name = std::to_wstring(pid);
    RegSetValueExW(key, name.c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(files), sizeof files);
    RegCloseKey(key);
}

class WorkFolder : public ::testing::Test {
protected:
    void SetUp() override {
        ResetApp();
        RemoveTree(L"C:\\NUBTEMP");
        RegDeleteTreeW(HKEY_CURRENT_USER, kRecordKey);
    }
    void TearDown() override {
        if (app.instanceMutex) CloseHandle(app.instanceMutex);
        if (app.copyMutex) CloseHandle(app.copyMutex);
        RemoveTree(L"C:\\NUBTEMP");
        RegDeleteTreeW(HKEY_CURRENT_USER, kRecordKey);
    }
};

}  // namespace

TEST_F(WorkFolder, APlainFileInTheFoldersPlaceGivesAPrivateFolderThatExitRemoves) {
    ASSERT_TRUE(WriteFileBytes(L"C:\\NUBTEMP", {'m', 'i', 'n', 'e'}));
    PrepareWorkFolder();
    std::wstring dir = app.workDir;
    EXPECT_STRNE(L"C:\\NUBTEMP", dir.c_str());
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    EXPECT_EQ(0, _wcsnicmp(dir.c_str(), temp, wcslen(temp))) << dir;
    EXPECT_EQ(dir + L"\\temp.bmp", std::wstring(app.snapshotPath));

    HDC screen = GetDC(nullptr);
    app.drawDc = screen;
    RECT area = {0, 0, 7, 5};
    SaveCanvasSnapshot(area);
    app.drawDc = nullptr;
    ReleaseDC(nullptr, screen);
    EXPECT_EQ(54u + 24 * 5, ReadFileBytes(app.snapshotPath).size());

    RemoveWorkFolder();
    EXPECT_FALSE(Exists(dir));
    EXPECT_EQ((std::vector<BYTE>{'m', 'i', 'n', 'e'}), ReadFileBytes(L"C:\\NUBTEMP"));
}

TEST_F(WorkFolder, ExitRemovesWhatDeadCopiesMadeAndNothingThatChangedSince) {
    CreateDirectoryW(L"C:\\NUBTEMP", nullptr);
    const std::wstring left = L"C:\\NUBTEMP\\temp-4000001.bmp";
    const std::wstring swapped = L"C:\\NUBTEMP\\temp-4000002.bmp";
    const std::wstring notes = L"C:\\NUBTEMP\\notes.txt";
    ASSERT_TRUE(WriteFileBytes(left, {1}));
    RecordDeadCopy(4000001, left, IdOfPath(left));
    // A file the dead copy made, since replaced by someone else's under the same name.
    ASSERT_TRUE(WriteFileBytes(L"C:\\NUBTEMP\\made", {2}));
    FileId made = IdOfPath(L"C:\\NUBTEMP\\made");
    ASSERT_TRUE(WriteFileBytes(swapped, {3}));
    RecordDeadCopy(4000002, swapped, made);
    ASSERT_TRUE(WriteFileBytes(notes, {4}));

    PrepareWorkFolder();
    RemoveWorkFolder();
    EXPECT_FALSE(Exists(left));
    EXPECT_EQ(std::vector<BYTE>{3}, ReadFileBytes(swapped));
    EXPECT_EQ(std::vector<BYTE>{4}, ReadFileBytes(notes));
    EXPECT_TRUE(Exists(L"C:\\NUBTEMP\\made"));
    EXPECT_FALSE(Recorded(L"4000001"));
    EXPECT_FALSE(Recorded(L"4000002"));
    EXPECT_FALSE(Recorded(app.copyName));
}

TEST_F(WorkFolder, ARunningCopysFilesAreLeftAlone) {
    CreateDirectoryW(L"C:\\NUBTEMP", nullptr);
    const std::wstring theirs = L"C:\\NUBTEMP\\temp-4000003.bmp";
    ASSERT_TRUE(WriteFileBytes(theirs, {5}));
    RecordDeadCopy(4000003, theirs, IdOfPath(theirs));
    HANDLE alive = CreateMutexW(nullptr, FALSE, L"Global\\Nubrel.Copy.4000003");

    PrepareWorkFolder();
    RemoveWorkFolder();
    EXPECT_EQ(std::vector<BYTE>{5}, ReadFileBytes(theirs));
    EXPECT_TRUE(Recorded(L"4000003"));

    CloseHandle(alive);
    PrepareWorkFolder();
    RemoveWorkFolder();
    EXPECT_FALSE(Exists(theirs));
    EXPECT_FALSE(Exists(L"C:\\NUBTEMP")) << "the last one out removes the empty folder";
}

TEST_F(WorkFolder, OnlyTheFileThisCopyMadeIsOpenedOrDeleted) {
    CreateDirectoryW(L"C:\\NUBTEMP", nullptr);
    PrepareWorkFolder();
    wchar_t made[MAX_PATH];
    HANDLE file = CreateWorkFile(app.snapshotPath, L".new", made);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    CloseHandle(file);
    file = OpenWorkFile(made, GENERIC_READ, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, file);
    CloseHandle(file);

    // Someone else's file moved in under the same name.
    std::wstring other = std::wstring(app.workDir) + L"\\other";
    ASSERT_TRUE(WriteFileBytes(other, {6}));
    ASSERT_TRUE(MoveFileExW(other.c_str(), made, MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenWorkFile(made, GENERIC_READ, nullptr));
    DeleteWorkFile(made);
    EXPECT_EQ(std::vector<BYTE>{6}, ReadFileBytes(made));
    RemoveWorkFolder();
    EXPECT_EQ(std::vector<BYTE>{6}, ReadFileBytes(made)) << "exit leaves it too";
}

// Copies that crashed mid-write leave names behind, as many as they tried.
TEST(FreshFile, FiftyLeftoversPastTheNextFreeNameStillGiveAFileAndStay) {
    const std::wstring stem = ScratchDir() + L"\\left.bmp";
    wchar_t made[MAX_PATH];
    FileId id;
    HANDLE file = CreateFreshFile(stem.c_str(), L".new", made, MAX_PATH, &id);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    DeleteOpenFile(file);
    CloseHandle(file);
    const unsigned next = wcstoul(made + stem.size() + 1, nullptr, 10) + 1;
    auto name = [&](unsigned n) { return stem + L"." + std::to_wstring(n) + L".new"; };
    for (unsigned n = next; n < next + 50; ++n) ASSERT_TRUE(WriteFileBytes(name(n), {7}));

    file = CreateFreshFile(stem.c_str(), L".new", made, MAX_PATH, &id);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    EXPECT_EQ(name(next + 50), made);
    DeleteOpenFile(file);
    CloseHandle(file);
    for (unsigned n = next; n < next + 50; ++n) EXPECT_EQ(std::vector<BYTE>{7}, ReadFileBytes(name(n)));
}

namespace {

// Strokes through the window's own handlers, with the snapshot file in a scratch folder.
class Storage : public ::testing::Test {
protected:
    Storage() { w.SetClientSize(211, 143); }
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

bool failReads(HANDLE, ULONGLONG, BYTE*, DWORD, bool write) { return write; }
bool failWrites(HANDLE file, ULONGLONG at, BYTE* data, DWORD size, bool write) {
    if (!write) return ReadAt(file, at, data, size);
    WriteAt(file, at, data, size / 2);  // half the span lands before the failure, as on a disk that fills up
    return false;
}

}  // namespace

TEST_F(Storage, AFailedPatchFallsBackToTheWholeWrite) {
    w.Command(CMD_TOOL_FREEHAND);
    Stroke(10, 10, 50, 30);
    ASSERT_EQ(CaptureClient(w.hwnd), ReadFileBytes(app.snapshotPath));
    for (auto fault : {failReads, failWrites}) {
        snapshotTransfer = fault;
        w.Send(WM_LBUTTONDOWN, 20, 100);
        w.Send(WM_MOUSEMOVE, 120, 60);
        snapshotTransfer = realTransfer;
        EXPECT_EQ(CaptureClient(w.hwnd), ReadFileBytes(app.snapshotPath));
        EXPECT_TRUE(app.heldPicture.empty());
        w.Send(WM_LBUTTONUP, 120, 60);
    }
}

TEST_F(Storage, ASnapshotHeldOpenByAnotherProgramStillTakesEveryStroke) {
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
        HANDLE viewer = CreateFileW(app.snapshotPath, GENERIC_READ, mode.share, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, viewer);
        Stroke(5, y + 20, 200, y + 30);  // the first segment after a resize would do too: a whole write
        w.Command(CMD_CLEAR);
        Stroke(30, y + 40, 180, y + 10);
        std::vector<BYTE> shown = CaptureClient(w.hwnd);
        EXPECT_EQ(shown, Repainted()) << "the stroke survives a repaint";
        bool writable = (mode.share & FILE_SHARE_WRITE) != 0;
        if (writable) {
            EXPECT_EQ(shown, ReadFileBytes(app.snapshotPath)) << "written into the held file";
            EXPECT_TRUE(app.heldPicture.empty());
        } else {
            EXPECT_EQ(shown, app.heldPicture);
        }
        CloseHandle(viewer);
        w.Send(WM_LBUTTONDOWN, 60, 60);
        w.Send(WM_MOUSEMOVE, 70, 90);
        EXPECT_EQ(CaptureClient(w.hwnd), ReadFileBytes(app.snapshotPath)) << "caught up once let go";
        EXPECT_TRUE(app.heldPicture.empty());
        w.Send(WM_LBUTTONUP, 70, 90);
        std::vector<std::wstring> texts = boxes.Texts();
        EXPECT_EQ(writable ? 0u : 1u, texts.size());
        for (const std::wstring& text : texts) EXPECT_EQ(L"Failed to store image", text);
        y += 40;
    }
}

TEST_F(Storage, TheFailureBoxComesBackOnlyAfterAWriteSucceeded) {
    BoxAnswerer boxes;
    w.Command(CMD_TOOL_FREEHAND);
    auto fail = [&](int x) {
        HANDLE viewer = CreateFileW(app.snapshotPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        Stroke(x, 10, x + 20, 100);
        Stroke(x + 5, 10, x + 25, 100);
        CloseHandle(viewer);
    };
    Stroke(1, 1, 2, 2);
    fail(10);
    EXPECT_EQ(1u, boxes.Texts().size());
    fail(60);
    EXPECT_EQ(1u, boxes.Texts().size()) << "nothing succeeded in between: the held picture was still behind";
    Stroke(100, 10, 120, 40);  // lands
    fail(140);
    EXPECT_EQ(2u, boxes.Texts().size());
}
