// The fresh file a save writes beside the user's: on this copy's record while it
// is ours, so that whatever stops the save, nothing of ours stays there for good.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "storage/recovery.h"
#include "storage/picture/save.h"
#include "storage/picture/snapshot.h"
#include "storage/files/workfiles.h"
#include "storage/files/workfolder.h"
#include "support.h"

namespace {

struct Killed {};

bool (*const realWrite)(HANDLE, const void*, DWORD) = writeSaveFile;
bool (*const realReplace)(const wchar_t*, const wchar_t*) = replaceTarget;
HANDLE held = INVALID_HANDLE_VALUE;

// The copy dies part way through the picture: its handle closes with it, and
// nothing after the write runs.
bool HalfThenKilled(HANDLE file, const void* data, DWORD size) {
    WriteAll(file, data, size / 2);
    CloseHandle(file);
    throw Killed{};
}
// Or dies the moment the new picture has taken the user's file's name.
bool ReplaceThenKilled(const wchar_t* target, const wchar_t* replacement) {
    if (realReplace(target, replacement)) throw Killed{};
    return false;
}
// Another program opens the fresh file, not sharing deletion, and the replace
// fails before it has touched anything.
bool HeldThenFails(const wchar_t*, const wchar_t* replacement) {
    held = CreateFileW(replacement, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
}
// The old file gone from its name and a folder in its place, so that ours can't take it.
bool FailsAfterTakingTheOldAway(const wchar_t* target, const wchar_t*) {
    DeleteFileW(target);
    CreateDirectoryW(target, nullptr);
    SetLastError(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
    return false;
}

// Copies one after another in this process, each with its record and mutex,
// saving into a folder of the user's.
class SaveLeftover : public ::testing::Test {
protected:
    void SetUp() override {
        askRestore = [] { return IDNO; };
        Clean();
        CreateDirectoryW(dir.c_str(), nullptr);
    }
    void TearDown() override {
        writeSaveFile = realWrite;
        replaceTarget = realReplace;
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
        held = INVALID_HANDLE_VALUE;
        EndMutexes();
        Clean();
        askRestore = realAsk;
    }
    void Clean() {
        ResetApp();
        RemoveTree(dir);
        RemoveTree(L"C:\\NUBTEMP");
        RegDeleteTreeW(HKEY_CURRENT_USER, kRecordKey);
    }
    void EndMutexes() {
        if (app.folder.instanceMutex) CloseHandle(app.folder.instanceMutex);
        if (app.folder.copyMutex) CloseHandle(app.folder.copyMutex);
        app.folder.instanceMutex = app.folder.copyMutex = nullptr;
    }
    // A start, which removes what dead copies left, and a working copy drawn.
    void Start(const wchar_t* name) {
        ResetApp();
        wcscpy_s(app.folder.copyName, 64, name);
        PrepareWorkFolder();
        RecoverDeadDrawing();
        ASSERT_TRUE(ReplaceSnapshotBytes(snapshot));
        app.clientRect = {0, 0, 5, 3};
    }
    // Killed: nothing of its own runs after this, its files and record stay.
    void Die() {
        EndMutexes();
        ResetApp();
    }
    void Exit() {
        RemoveWorkFolder();
        EndMutexes();
        ResetApp();
    }
    std::vector<std::wstring> Names() const { return FolderNames(dir); }
    // This copy's list of files, as it would write it.
    std::vector<std::wstring> Listed() const {
        std::vector<std::wstring> paths;
        for (const WorkFile& f : app.folder.workFiles)
            if (f.path[0]) paths.push_back(f.path);
        return paths;
    }
    const std::wstring dir = ScratchDir() + L"\\pictures";
    const std::wstring target = dir + L"\\art.bmp";
    const std::vector<BYTE> snapshot = OwnPicture(5, 3, 1);
    const std::vector<BYTE> theirs = std::vector<BYTE>(5000, 7);
    int (*realAsk)() = askRestore;
};

}  // namespace

TEST_F(SaveLeftover, ASaveKilledPartWayLeavesNothingPastTheNextStart) {
    const struct {
        const char* name;
        bool (*write)(HANDLE, const void*, DWORD);
        bool (*replace)(const wchar_t*, const wchar_t*);
        bool saved;  // the new picture had taken the name
    } cases[] = {
        {"while it writes", HalfThenKilled, realReplace, false},
        {"right after the replace", realWrite, ReplaceThenKilled, true},
    };
    // A file of the user's that only bears the name of one of ours.
    const std::wstring stray = dir + L"\\~nubrel-99.0.tmp";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(dir);
        CreateDirectoryW(dir.c_str(), nullptr);
        ASSERT_TRUE(WriteFileBytes(target, theirs));
        ASSERT_TRUE(WriteFileBytes(stray, {'m', 'i', 'n', 'e'}));
        Start(L"saver");
        writeSaveFile = c.write;
        replaceTarget = c.replace;
        EXPECT_THROW(CopySnapshotTo(target.c_str()), Killed);
        writeSaveFile = realWrite;
        replaceTarget = realReplace;
        if (!c.saved) {
            EXPECT_EQ(3u, Names().size()) << "the half-written file is left";
        }
        Die();

        Start(L"later");
        EXPECT_EQ((std::vector<std::wstring>{L"art.bmp", L"~nubrel-99.0.tmp"}), Names());
        EXPECT_EQ(c.saved ? snapshot : theirs, ReadFileBytes(target));
        EXPECT_EQ((std::vector<BYTE>{'m', 'i', 'n', 'e'}), ReadFileBytes(stray));
        EXPECT_FALSE(Recorded(L"saver"));
        Exit();
        EXPECT_EQ(c.saved ? snapshot : theirs, ReadFileBytes(target));
    }
}

// One another program holds as the save deletes it stays on record: this
// copy's exit removes it, or, should this copy die first, a later copy.
TEST_F(SaveLeftover, AFreshFileThatCannotGoAtOnceGoesLater) {
    for (bool dies : {false, true}) {
        SCOPED_TRACE(dies ? "a later copy, this one dead" : "this copy's exit");
        RemoveTree(dir);
        CreateDirectoryW(dir.c_str(), nullptr);
        ASSERT_TRUE(WriteFileBytes(target, theirs));
        Start(L"saver");
        replaceTarget = HeldThenFails;
        EXPECT_FALSE(CopySnapshotTo(target.c_str()));
        replaceTarget = realReplace;
        ASSERT_NE(INVALID_HANDLE_VALUE, held);
        CloseHandle(held);
        held = INVALID_HANDLE_VALUE;
        EXPECT_EQ(2u, Names().size()) << "held, it could not go at once";
        if (dies) {
            Die();
            Start(L"later");
        }
        Exit();
        EXPECT_EQ(std::vector<std::wstring>{L"art.bmp"}, Names());
        EXPECT_EQ(theirs, ReadFileBytes(target));
    }
}

// Where the old file has gone from its name and ours could not take it, ours is
// the user's picture now: no exit and no later copy may remove it.
TEST_F(SaveLeftover, APictureKeptBesideTheUsersFileIsNeverRemoved) {
    for (bool dies : {false, true}) {
        SCOPED_TRACE(dies ? "a later copy, this one dead" : "this copy's exit");
        RemoveTree(target);
        ASSERT_TRUE(WriteFileBytes(target, theirs));
        Start(L"saver");
        replaceTarget = FailsAfterTakingTheOldAway;
        std::wstring kept;
        EXPECT_FALSE(CopySnapshotTo(target.c_str(), &kept));
        replaceTarget = realReplace;
        ASSERT_NE(L"", kept);
        for (const std::wstring& path : Listed()) EXPECT_NE(kept, path);
        if (dies) {
            Die();
            Start(L"later");
        }
        Exit();
        EXPECT_EQ(snapshot, ReadFileBytes(kept));
        DeleteFileW(kept.c_str());
    }
}

// Each save takes its fresh file off the list once it has the target's name,
// or is gone: the list, of a fixed size, does not fill up.
TEST_F(SaveLeftover, SavesOneAfterAnotherLeaveTheListAsItWas) {
    Start(L"saver");
    const std::vector<std::wstring> before = Listed();
    for (int n = 0; n < 2 * kMaxWorkFiles; ++n) {
        const std::wstring name = dir + L"\\art" + std::to_wstring(n % 3) + L".bmp";
        EXPECT_TRUE(CopySnapshotTo(name.c_str())) << n;
        EXPECT_EQ(before, Listed()) << n;
    }
    replaceTarget = [](const wchar_t*, const wchar_t*) { return false; };
    EXPECT_FALSE(CopySnapshotTo((dir + L"\\art0.bmp").c_str()));
    EXPECT_EQ(before, Listed()) << "a failed save's file, gone, is off the list too";
    EXPECT_EQ((std::vector<std::wstring>{L"art0.bmp", L"art1.bmp", L"art2.bmp"}), Names());
    Exit();
}
