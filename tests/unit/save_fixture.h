// The set-up the save tests share: a working copy as the program writes it, on
// a canvas of its size, and a folder to save into.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app_state.h"
#include "storage/picture/snapshot.h"
#include "support.h"

class SaveFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ResetApp();
        snapshot = OwnPicture(5, 3, 1);
        ASSERT_TRUE(ReplaceSnapshotBytes(snapshot));
        app.clientRect = {0, 0, 5, 3};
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
    int FilesInFolder() const { return static_cast<int>(FolderNames(dir).size()); }
    std::vector<BYTE> snapshot;
    std::wstring dir;
};
