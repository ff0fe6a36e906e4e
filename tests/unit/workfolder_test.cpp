#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "core/app_state.h"
#include "res/resource.h"
#include "storage/history/history_writes.h"
#include "storage/files/workfiles.h"
#include "storage/files/workfolder.h"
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

// A start as the only copy's: no working folder and no records, whatever an
// earlier test in this prefix (a unit test or a killed copy) left there.
class WorkDir : public ::testing::Test {
protected:
    void SetUp() override {
        ResetApp();
        RemoveTree(L"C:\\NUBTEMP");
        ForgetAllRecords();
    }
};

class WorkFolder : public WorkDir {
protected:
    void TearDown() override {
        if (app.folder.instanceMutex) CloseHandle(app.folder.instanceMutex);
        if (app.folder.copyMutex) CloseHandle(app.folder.copyMutex);
        RemoveTree(L"C:\\NUBTEMP");
        ForgetAllRecords();
    }
};

}  // namespace

TEST_F(WorkFolder, APlainFileInTheFoldersPlaceGivesAPrivateFolderThatExitRemoves) {
    ASSERT_TRUE(WriteFileBytes(L"C:\\NUBTEMP", {'m', 'i', 'n', 'e'}));
    PrepareWorkFolder();
    std::wstring dir = app.folder.workDir;
    EXPECT_STRNE(L"C:\\NUBTEMP", dir.c_str());
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    EXPECT_EQ(0, _wcsnicmp(dir.c_str(), temp, wcslen(temp))) << dir;
    EXPECT_EQ(dir + L"\\temp.bmp", std::wstring(app.folder.snapshotPath));

    HDC screen = GetDC(nullptr);
    app.drawDc = screen;
    RECT area = {0, 0, 7, 5};
    SaveCanvasSnapshot(area);
    app.drawDc = nullptr;
    ReleaseDC(nullptr, screen);
    EXPECT_EQ(54u + 24 * 5, ReadFileBytes(app.folder.snapshotPath).size());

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
    EXPECT_FALSE(Recorded(app.folder.copyName));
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
    HANDLE file = CreateWorkFile(app.folder.snapshotPath, L".new", made);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    CloseHandle(file);
    file = OpenWorkFile(made, GENERIC_READ, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, file);
    CloseHandle(file);

    // Someone else's file moved in under the same name.
    std::wstring other = std::wstring(app.folder.workDir) + L"\\other";
    ASSERT_TRUE(WriteFileBytes(other, {6}));
    ASSERT_TRUE(MoveFileExW(other.c_str(), made, MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenWorkFile(made, GENERIC_READ, nullptr));
    DeleteWorkFile(made);
    EXPECT_EQ(std::vector<BYTE>{6}, ReadFileBytes(made));
    RemoveWorkFolder();
    EXPECT_EQ(std::vector<BYTE>{6}, ReadFileBytes(made)) << "exit leaves it too";
}

TEST_F(WorkDir, SecondCopyGetsAFileOfItsOwn) {
    HANDLE first = CreateMutexW(nullptr, FALSE, L"Global\\Nubrel.SnapshotOwner");
    ASSERT_NE(nullptr, first);
    PrepareWorkFolder();
    EXPECT_STRNE(kSnapshotPath, app.folder.snapshotPath);
    EXPECT_EQ(0, _wcsnicmp(app.folder.snapshotPath, L"C:\\NUBTEMP\\", 11)) << app.folder.snapshotPath;
    CloseHandle(app.folder.instanceMutex);
    CloseHandle(first);

    ResetApp();
    PrepareWorkFolder();  // nobody else runs now
    EXPECT_STREQ(kSnapshotPath, app.folder.snapshotPath);
    CloseHandle(app.folder.instanceMutex);
    RemoveWorkFolder();
}

TEST_F(WorkDir, RemovalKeepsOtherPeoplesFiles) {
    PrepareWorkFolder();
    PictureDc picture;
    app.drawDc = picture.dc;
    RECT area = {0, 0, 5, 3};
    SaveCanvasSnapshot(area);
    ASSERT_EQ(102u, ReadFileBytes(app.folder.snapshotPath).size());
    ASSERT_TRUE(WriteFileBytes(L"C:\\NUBTEMP\\notes.txt", {4}));
    RemoveWorkFolder();
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(kSnapshotPath));
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(L"C:\\NUBTEMP\\notes.txt"));

    DeleteFileW(L"C:\\NUBTEMP\\notes.txt");
    RemoveWorkFolder();
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(L"C:\\NUBTEMP"));
    CloseHandle(app.folder.instanceMutex);
    CloseHandle(app.folder.copyMutex);
}

// The working folder's name given to another folder after start: every create
// and rename checks the folder again, so nothing of its own goes into that one,
// and a file of the same name there is never replaced.
TEST_F(WorkDir, AFolderPutInPlaceOfTheWorkingFolderIsLeftAlone) {
    PrepareWorkFolder();
    ASSERT_STREQ(kSnapshotPath, app.folder.snapshotPath);
    PictureDc picture;
    app.drawDc = picture.dc;
    RECT area = {0, 0, 5, 3};
    SaveCanvasSnapshot(area);
    ASSERT_EQ(102u, ReadFileBytes(kSnapshotPath).size());

    const std::wstring moved = L"C:\\NUBTEMP.moved";
    ASSERT_TRUE(MoveFileW(kWorkDir, moved.c_str()));
    ASSERT_TRUE(CreateDirectoryW(kWorkDir, nullptr));
    const std::vector<BYTE> theirs(77, 3);
    ASSERT_TRUE(WriteFileBytes(kSnapshotPath, theirs));
    SaveCanvasSnapshot(area);
    SaveBlankSnapshot(area);
    EXPECT_EQ(theirs, ReadFileBytes(kSnapshotPath));
    EXPECT_EQ(1, app.snapshot.storeFailed) << "the picture is held in memory";
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(L"C:\\NUBTEMP\\*", &found);
    int count = 0;
    if (search != INVALID_HANDLE_VALUE) {
        do count += found.cFileName[0] != L'.'; while (FindNextFileW(search, &found));
        FindClose(search);
    }
    EXPECT_EQ(1, count) << "only their file";

    RemoveWorkFolder();
    EXPECT_EQ(theirs, ReadFileBytes(kSnapshotPath));
    DeleteFileW(kSnapshotPath);
    RemoveDirectoryW(kWorkDir);
    DeleteFileW((moved + L"\\temp.bmp").c_str());
    RemoveDirectoryW(moved.c_str());
    CloseHandle(app.folder.instanceMutex);
    CloseHandle(app.folder.copyMutex);
}
