#include <gtest/gtest.h>

#include <cwctype>
#include <string>

#include "app/app_state.h"
#include "storage/save.h"
#include "support.h"

namespace {

class Save : public ::testing::Test {
protected:
    void SetUp() override {
        ResetApp();
        snapshot = {'B', 'M', 1, 2, 3, 4, 5};
        ASSERT_TRUE(WriteFileBytes(app.snapshotPath, snapshot));
        dir = ScratchDir() + L"\\save";
        CreateDirectoryW(dir.c_str(), nullptr);
    }
    void TearDown() override {
        SetFileAttributesW(target().c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(target().c_str());
        RemoveDirectoryW(target().c_str());
        RemoveDirectoryW(dir.c_str());
    }
    std::wstring target() const { return dir + L"\\art.bmp"; }
    // Nothing but the target itself may be left in the folder.
    int FilesInFolder() const {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
        int count = 0;
        if (search == INVALID_HANDLE_VALUE) return 0;
        do count += found.cFileName[0] != L'.'; while (FindNextFileW(search, &found));
        FindClose(search);
        return count;
    }
    std::vector<BYTE> snapshot;
    std::wstring dir;
};

DWORD WINAPI AnswerTheBox(LPVOID) {
    for (int i = 0; i < 200; ++i) {
        HWND box = FindWindowW(L"#32770", L"Nubrel");
        if (box) {
            PostMessageW(box, WM_COMMAND, IDOK, 0);
            return 0;
        }
        Sleep(20);
    }
    return 1;
}

}  // namespace

TEST_F(Save, CopiesTheSnapshotByteForByteAndReplacesAnOlderFile) {
    ASSERT_TRUE(WriteFileBytes(target(), std::vector<BYTE>(5000, 7)));
    EXPECT_TRUE(CopySnapshotTo(target().c_str()));
    EXPECT_EQ(snapshot, ReadFileBytes(target()));
    EXPECT_EQ(1, FilesInFolder());
}

TEST_F(Save, RefusesTheSnapshotFileUnderAnySpelling) {
    std::wstring path = app.snapshotPath;
    std::wstring upper = path;
    for (auto& c : upper) c = towupper(c);
    std::wstring slashes = path;
    for (auto& c : slashes) if (c == L'\\') c = L'/';
    std::wstring dotted = dir + L"\\..\\snapshot.bmp";
    for (const std::wstring& spelling : {path, upper, slashes, dotted}) {
        EXPECT_FALSE(CopySnapshotTo(spelling.c_str())) << spelling.c_str();
        EXPECT_EQ(snapshot, ReadFileBytes(app.snapshotPath));
    }
}

TEST_F(Save, AnUnwritableTargetKeepsItsContentAndLeavesNoTemporaryFile) {
    const std::vector<BYTE> theirs(100, 9);
    ASSERT_TRUE(WriteFileBytes(target(), theirs));
    SetFileAttributesW(target().c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(CopySnapshotTo(target().c_str()));
    EXPECT_EQ(theirs, ReadFileBytes(target()));
    EXPECT_EQ(1, FilesInFolder());

    SetFileAttributesW(target().c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(target().c_str());
    CreateDirectoryW(target().c_str(), nullptr);  // a folder of that name
    EXPECT_FALSE(CopySnapshotTo(target().c_str()));
    EXPECT_EQ(1, FilesInFolder());
}

TEST_F(Save, MissingSnapshotOrFolderFails) {
    std::wstring elsewhere = dir + L"\\no-such-folder\\art.bmp";
    EXPECT_FALSE(CopySnapshotTo(elsewhere.c_str()));
    DeleteFileW(app.snapshotPath);
    EXPECT_FALSE(CopySnapshotTo(target().c_str()));
    EXPECT_EQ(0, FilesInFolder());
}

TEST_F(Save, LongestNameTheDialogReturnsStillSaves) {
    std::wstring name = dir + L"\\";
    name.append(MAX_PATH - 1 - name.size() - 4, L'n');
    name += L".bmp";
    ASSERT_EQ(size_t(MAX_PATH - 1), name.size());
    EXPECT_TRUE(CopySnapshotTo(name.c_str()));
    EXPECT_EQ(snapshot, ReadFileBytes(name));
    DeleteFileW(name.c_str());
}

TEST_F(Save, AFailedSaveToTheRememberedFileForgetsIt) {
    wcscpy_s(app.savePath, MAX_PATH, target().c_str());
    CreateDirectoryW(target().c_str(), nullptr);
    // SaveArtwork shows "Cannot save artwork"; answer the box from a helper thread.
    HANDLE closer = CreateThread(nullptr, 0, AnswerTheBox, nullptr, 0, nullptr);
    SaveArtwork(nullptr);
    WaitForSingleObject(closer, 5000);
    DWORD boxSeen = 1;
    GetExitCodeThread(closer, &boxSeen);
    CloseHandle(closer);
    EXPECT_EQ(0u, boxSeen) << "the failure is shown";
    EXPECT_EQ(L'\0', app.savePath[0]);
}
