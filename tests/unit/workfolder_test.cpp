#include <gtest/gtest.h>

#include <cwchar>
#include <map>
#include <string>

#include "core/app_state.h"
#include "res/resource.h"
#include "storage/history/history_writes.h"
#include "storage/recovery.h"
#include "storage/files/record.h"
#include "storage/files/record_format.h"
#include "storage/files/workfiles.h"
#include "storage/files/workfolder.h"
#include "support.h"

namespace {

// What a copy that died would have left in the registry: the files it made.
void RecordDeadCopy(DWORD pid, const std::wstring& path, const FileId& id) {
    // One slot is filled and the rest stay zero, so their paths are empty. The whole array goes
    // into a single binary value named by the process number.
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

// Whether each file the records named existed when a record first named it.
std::map<std::wstring, bool> existedWhenNamed;
std::vector<WorkFile> lastNamed;
bool (*throughRecord)(const wchar_t*, const BYTE*, DWORD);

bool WatchRecord(const wchar_t* path, const BYTE* data, DWORD size) {
    std::vector<BYTE> files, drawing;
    if (ParseRecord(std::vector<BYTE>(data, data + size), &files, &drawing)) {
        lastNamed = OwnFiles(files);
        for (const WorkFile& f : lastNamed) existedWhenNamed.emplace(f.path, Exists(f.path));
    }
    return throughRecord(path, data, size);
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
    // With a file holding the name, no directory can be made there, which forces the start to
    // choose another place.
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
    // A 24-bit row of 7 pixels is 21 bytes, padded to 24 for the four-byte alignment of BMP rows;
    // five rows and 54 bytes of headers make 174.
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
    // This file stays on disk while `swapped` is written, so the two exist together and cannot
    // share an ID. The record below therefore has the right path with an ID that does not fit the
    // file there.
    FileId made = IdOfPath(L"C:\\NUBTEMP\\made");
    ASSERT_TRUE(WriteFileBytes(swapped, {3}));
    RecordDeadCopy(4000002, swapped, made);
    ASSERT_TRUE(WriteFileBytes(notes, {4}));

    PrepareWorkFolder();
    RemoveWorkFolder();
    EXPECT_FALSE(Exists(left));
    EXPECT_EQ(std::vector<BYTE>{3}, ReadFileBytes(swapped));
    EXPECT_EQ(std::vector<BYTE>{4}, ReadFileBytes(notes));
    // The recorded ID is this file's but the recorded path is not, so a match on the ID alone must
    // not delete it.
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
    // The open mutex named after the number is what makes copy 4000003 count as running.
    HANDLE alive = CreateMutexW(nullptr, FALSE, L"Global\\Nubrel.Copy.4000003");

    PrepareWorkFolder();
    RemoveWorkFolder();
    EXPECT_EQ(std::vector<BYTE>{5}, ReadFileBytes(theirs));
    EXPECT_TRUE(Recorded(L"4000003"));

    // Closing the last handle destroys the mutex, so the second round meets the same record as a
    // dead copy's and may remove the file.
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
    // The rename carries the ID of `other` along, so `made` now names a file that this copy did
    // not create.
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
    // A named mutex lasts until its last handle is closed, so none may be left open when the next
    // start tries to become the owner.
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
    // The first call left the folder because notes.txt was in it; with that file gone the folder
    // is empty, and a repeated call can remove it.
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
        // Names that start with a dot add 0, which leaves out the . and .. entries; other names
        // add 1.
        do count += found.cFileName[0] != L'.'; while (FindNextFileW(search, &found));
        FindClose(search);
    }
    EXPECT_EQ(1, count) << "only their file";

    RemoveWorkFolder();
    EXPECT_EQ(theirs, ReadFileBytes(kSnapshotPath));
    DeleteFileW(kSnapshotPath);
    RemoveDirectoryW(kWorkDir);
    // SetUp clears C:\NUBTEMP alone, so the renamed folder and the first snapshot inside it have
    // to be removed here.
    DeleteFileW((moved + L"\\temp.bmp").c_str());
    RemoveDirectoryW(moved.c_str());
    CloseHandle(app.folder.instanceMutex);
    CloseHandle(app.folder.copyMutex);
}

// A copy that dies between making a file and putting it on record (its whole
// session with it, the Wine server included) would leave that file on no
// record for good: the name goes on record first, even past leftovers in the way.
TEST_F(WorkFolder, AFilesNameIsOnRecordBeforeTheFileExists) {
    PrepareWorkFolder();
    wchar_t made[MAX_PATH];
    HANDLE file = CreateWorkFile(app.folder.snapshotPath, L".history", made);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    DeleteOpenFile(file);
    CloseHandle(file);
    DeleteWorkFile(made);
    const std::wstring stem = std::wstring(app.folder.snapshotPath) + L".";
    const unsigned next = wcstoul(made + stem.size(), nullptr, 10) + 1;
    auto name = [&](unsigned n) { return stem + std::to_wstring(n) + L".history"; };
    for (unsigned n = next; n < next + 3; ++n) ASSERT_TRUE(WriteFileBytes(name(n), {7}));

    existedWhenNamed.clear();
    throughRecord = writeRecordFile;
    writeRecordFile = WatchRecord;
    file = CreateWorkFile(app.folder.snapshotPath, L".history", made);
    writeRecordFile = throughRecord;
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    CloseHandle(file);
    EXPECT_EQ(name(next + 3), made);
    ASSERT_EQ(1u, existedWhenNamed.count(made));
    EXPECT_FALSE(existedWhenNamed[made]) << "named first once it existed";
    HANDLE again = OpenWorkFile(made, GENERIC_READ, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, again) << "on record as the very file made";
    if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
    for (const WorkFile& f : lastNamed) EXPECT_FALSE(Unmade(f)) << f.path << " left on record";
    for (unsigned n = next; n < next + 3; ++n) EXPECT_EQ(std::vector<BYTE>{7}, ReadFileBytes(name(n)));
    for (unsigned n = next; n < next + 3; ++n) DeleteFileW(name(n).c_str());
    RemoveWorkFolder();
    EXPECT_FALSE(Exists(L"C:\\NUBTEMP"));
}

// What a copy that died between the two leaves: its name on record with no
// identity, and maybe the file. It goes only as the copy left it, an empty
// plain file.
TEST_F(WorkFolder, AFileADeadCopyMadeButNeverRecordedGoesOnlyAsItLeftIt) {
    const std::wstring path = L"C:\\NUBTEMP\\temp-4000005.bmp.3.history";
    const struct {
        const char* what;
        int content;  // -1: no file, -2: a folder, else that many bytes
        bool goes;
    } cases[] = {
        {"an empty file, as made", 0, true},
        {"no file: it died before making it", -1, true},
        {"bytes in it: not as it was left", 3, false},
        {"a folder under the name", -2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResetApp();
        RemoveTree(L"C:\\NUBTEMP");
        ForgetAllRecords();
        CreateDirectoryW(L"C:\\NUBTEMP", nullptr);
        if (c.content == -2) {
            ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
        } else if (c.content >= 0) {
            ASSERT_TRUE(WriteFileBytes(path, std::vector<BYTE>(c.content, 9)));
        }
        RecordDeadCopy(4000005, path, FileId{});

        PrepareWorkFolder();
        RemoveWorkFolder();
        EXPECT_EQ(!c.goes, Exists(path));
        EXPECT_FALSE(Recorded(L"4000005")) << "its record goes either way";
        CloseHandle(app.folder.instanceMutex);
        CloseHandle(app.folder.copyMutex);
        if (c.content == -2) RemoveDirectoryW(path.c_str());
        DeleteFileW(path.c_str());
    }
}

// Each copy counts its fresh names from 0: the name a dead copy meant to take
// may be this copy's own file now, still empty.
TEST_F(WorkFolder, ANameADeadCopyMeantToTakeIsLeftToTheCopyThatMadeItSince) {
    PrepareWorkFolder();
    wchar_t made[MAX_PATH];
    HANDLE file = CreateWorkFile(app.folder.snapshotPath, L".history", made);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    CloseHandle(file);
    RecordDeadCopy(4000007, made, FileId{});

    RecoverDeadDrawing();  // a start: a dead copy with no drawing, its files gone
    EXPECT_FALSE(Recorded(L"4000007"));
    file = OpenWorkFile(made, GENERIC_READ, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, file) << "this copy's file is gone";
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    RemoveWorkFolder();
    EXPECT_FALSE(Exists(made));
}
