// What a save takes as the picture to write: only the one the canvas shows.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/app_state.h"
#include "storage/picture/save.h"
#include "storage/picture/snapshot.h"
#include "storage/files/workfiles.h"
#include "save_fixture.h"
#include "support.h"

namespace {

class SaveSource : public SaveFixture {};

// The working copy's last-write time put back to the stamp this copy gave it.
void PutStampBack(const wchar_t* path) {
    HANDLE file = CreateFileW(path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    const ULONGLONG stamp = app.snapshot.file.lastWrite;
    FILETIME when = {static_cast<DWORD>(stamp), static_cast<DWORD>(stamp >> 32)};
    SetFileTime(file, nullptr, nullptr, &when);
    CloseHandle(file);
}

// Bytes written into the file in place, at `at`.
void WriteInPlace(const wchar_t* path, DWORD at, const std::vector<BYTE>& bytes) {
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
    WriteAt(file, at, bytes.data(), static_cast<DWORD>(bytes.size()));
    CloseHandle(file);
}

}  // namespace

// The canvas shows what this copy last wrote: a working copy that anyone else
// has changed since, damaged or still a picture, never goes over the user's file.
TEST_F(SaveSource, AWorkingCopyChangedSinceThisCopyWroteItIsNotSaved) {
    const std::wstring path = app.folder.snapshotPath;
    const struct {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"seven bytes that are no picture", [&] { WriteFileBytes(path, {'B', 'M', 1, 2, 3, 4, 5}); }},
        {"another picture of the same size", [&] { WriteFileBytes(path, OwnPicture(5, 3, 9)); }},
        {"another picture in a new file", [&] {
             DeleteFileW(path.c_str());
             WriteFileBytes(path, OwnPicture(5, 3, 9));
         }},
        {"a picture of another size", [&] { WriteFileBytes(path, OwnPicture(6, 3, 1)); }},
        {"its header no picture's, the stamp put back", [&] {
             WriteInPlace(path.c_str(), 0, {'X'});
             PutStampBack(path.c_str());
         }},
        {"1 by 12 in its header, of the same length, the stamp put back", [&] {
             const LONG size[2] = {1, 12};
             std::vector<BYTE> bytes(sizeof size);
             std::memcpy(bytes.data(), size, sizeof size);
             WriteInPlace(path.c_str(), 18, bytes);
             PutStampBack(path.c_str());
         }},
        {"gone", [&] { DeleteFileW(path.c_str()); }},
        {"not known to this copy", [&] { app.snapshot.file.known = false; }},
    };
    const std::vector<BYTE> theirs(5000, 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ReplaceSnapshotBytes(snapshot));
        ASSERT_TRUE(WriteFileBytes(target(), theirs));
        c.change();
        EXPECT_FALSE(CopySnapshotTo(target().c_str()));
        EXPECT_EQ(theirs, ReadFileBytes(target()));

        wcscpy_s(app.savePath, MAX_PATH, target().c_str());
        {
            BoxAnswerer boxes;
            SaveArtwork(nullptr);
            EXPECT_EQ(std::vector<std::wstring>{L"Cannot save artwork"}, boxes.Texts());
        }
        EXPECT_EQ(theirs, ReadFileBytes(target()));
        EXPECT_EQ(1, FilesInFolder());
    }
}

// What the canvas shows is saved as it is: the working copy as this copy left
// it, even on a canvas resized since (a resize alone writes nothing), or the
// picture held in memory while the file is behind it.
TEST_F(SaveSource, WhatTheCanvasShowsIsSavedByteForByte) {
    const std::vector<BYTE> held = OwnPicture(4, 2, 5);
    const struct {
        const char* name;
        std::function<void()> set;
        const std::vector<BYTE>& saved;
    } cases[] = {
        {"the working copy, the canvas grown since", [] { app.clientRect = {0, 0, 640, 480}; }, snapshot},
        {"the working copy, the canvas shrunk since", [] { app.clientRect = {0, 0, 2, 1}; }, snapshot},
        {"the held picture, the file damaged behind it", [&] {
             app.snapshot.heldPicture = held;
             WriteFileBytes(app.folder.snapshotPath, {'B', 'M', 1, 2, 3, 4, 5});
         }, held},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ReplaceSnapshotBytes(snapshot));
        ASSERT_TRUE(WriteFileBytes(target(), std::vector<BYTE>(5000, 7)));
        c.set();
        EXPECT_TRUE(CopySnapshotTo(target().c_str()));
        EXPECT_EQ(c.saved, ReadFileBytes(target()));
        EXPECT_EQ(1, FilesInFolder());
        app.snapshot.heldPicture.clear();
    }
}
