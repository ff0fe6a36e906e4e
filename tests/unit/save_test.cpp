/*
 * Checks saving of the picture against real files on disk. A typical test plants some state under
 * a path in the fixture's folder, calls CopySnapshotTo, then compares bytes and counts the
 * folder's entries, so a leftover temporary file shows as a wrong count even where the content is
 * right. The tests that go through SaveArtwork expect a message box, which holds up the calling
 * thread, so a second thread has to be looking for it beforehand. A replace that fails midway is
 * staged by swapping the replaceTarget function pointer for the length of a block.
 */
#include <gtest/gtest.h>

#include <cwctype>
#include <string>

#include "core/app_state.h"
#include "storage/picture/save.h"
#include "storage/picture/snapshot.h"
#include "storage/files/workfiles.h"
#include "save_fixture.h"
#include "support.h"

namespace {

class Save : public SaveFixture {};

// Looks 200 times, 20 ms apart, so it gives up by itself after about four seconds, inside the five
// seconds its caller waits. The exit code is the result: 0 when a box was found and answered, 1
// when none came.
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
    std::wstring path = app.folder.snapshotPath;
    std::wstring upper = path;
    for (auto& c : upper) c = towupper(c);
    std::wstring slashes = path;
    for (auto& c : slashes) if (c == L'\\') c = L'/';
    // Climbs from dir to its parent, so this names the snapshot as long as dir is a direct child
    // of the snapshot's folder.
    std::wstring dotted = dir + L"\\..\\snapshot.bmp";
    for (const std::wstring& spelling : {path, upper, slashes, dotted}) {
        EXPECT_FALSE(CopySnapshotTo(spelling.c_str())) << spelling.c_str();
        // Read back after each refusal, because a copy that opened its own source as the target
        // could have emptied it.
        EXPECT_EQ(snapshot, ReadFileBytes(app.folder.snapshotPath));
    }
}

TEST_F(Save, AnUnwritableTargetKeepsItsContentAndLeavesNoTemporaryFile) {
    const std::vector<BYTE> theirs(100, 9);
    ASSERT_TRUE(WriteFileBytes(target(), theirs));
    SetFileAttributesW(target().c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(CopySnapshotTo(target().c_str()));
    EXPECT_EQ(theirs, ReadFileBytes(target()));
    EXPECT_EQ(1, FilesInFolder());

    // DeleteFileW refuses a read-only file, so the attribute goes first; the name must then be
    // free before a folder can take it.
    SetFileAttributesW(target().c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(target().c_str());
    CreateDirectoryW(target().c_str(), nullptr);  // a folder of that name
    EXPECT_FALSE(CopySnapshotTo(target().c_str()));
    EXPECT_EQ(1, FilesInFolder());
}

TEST_F(Save, MissingSnapshotOrFolderFails) {
    std::wstring elsewhere = dir + L"\\no-such-folder\\art.bmp";
    EXPECT_FALSE(CopySnapshotTo(elsewhere.c_str()));
    // Deleted only after the first check, so that the missing folder alone explains the first
    // failure and the missing snapshot alone the second.
    DeleteFileW(app.folder.snapshotPath);
    EXPECT_FALSE(CopySnapshotTo(target().c_str()));
    EXPECT_EQ(0, FilesInFolder());
}

// Under Wine the save refuses device names further on anyway, so a name
// missing from the check shows only when the check is asked itself.
TEST_F(Save, EveryDeviceNameInAnySpellingAndEveryNameTheFileSystemTrimsIsRefused) {
    std::vector<std::wstring> devices = {L"CON", L"PRN", L"AUX", L"NUL"};
    for (wchar_t n = L'1'; n <= L'9'; ++n) {
        devices.push_back(std::wstring(L"COM") + n);
        devices.push_back(std::wstring(L"LPT") + n);
    }
    // Windows drops trailing dots and spaces from a file name, so "art.bmp." would end up as
    // "art.bmp", a name other than the one asked for.
    std::vector<std::wstring> names = {L"art.", L"art ", L"art.bmp.", L"art.bmp ", L"art. . "};
    for (const std::wstring& device : devices) {
        std::wstring lower = device, mixed = device;
        for (auto& c : lower) c = towlower(c);
        // Lowers the second letter alone: CON becomes CoN.
        mixed[1] = towlower(mixed[1]);
        // The 22 devices, in 3 spellings with 7 tails, give 462 names; with the 5 trimmed ones
        // above, 467 are tried.
        for (const std::wstring& stem : {device, lower, mixed})
            for (const wchar_t* tail : {L"", L".bmp", L".txt.bmp", L" .bmp", L"  ", L".", L". ."})
                names.push_back(stem + tail);
    }
    for (const std::wstring& name : names) {
        const std::wstring path = dir + L"\\" + name;
        EXPECT_TRUE(IsReservedName(path.c_str())) << '"' << name.c_str() << '"';
        EXPECT_FALSE(CopySnapshotTo(path.c_str())) << '"' << name.c_str() << '"';
        EXPECT_EQ(0, FilesInFolder()) << '"' << name.c_str() << '"';
    }
}

TEST_F(Save, NamesThatOnlyLookLikeDevicesSave) {
    // Near misses: a longer word, a digit outside 1 to 9, a second digit, a digit after a name
    // that takes none, text after the space, or the device word as the extension.
    for (const wchar_t* name : {L"CONSOLE.bmp", L"NULL.bmp", L"COM0.bmp", L"LPT10.bmp", L"AUX1", L"con art.bmp",
                                L"art.con", L"PRN-2.bmp"}) {
        const std::wstring path = dir + L"\\" + name;
        EXPECT_FALSE(IsReservedName(path.c_str())) << name;
        EXPECT_TRUE(CopySnapshotTo(path.c_str())) << name;
        EXPECT_EQ(snapshot, ReadFileBytes(path)) << name;
        DeleteFileW(path.c_str());
    }
}

TEST_F(Save, LongestNameTheDialogReturnsStillSaves) {
    std::wstring name = dir + L"\\";
    // MAX_PATH is 260 with the terminator, which leaves 259 characters. If the folder and its
    // backslash take 60, then 259 - 60 - 4 = 195 letters are added, and ".bmp" fills the last
    // four. The subtraction is unsigned, so the folder part must stay within 255.
    name.append(MAX_PATH - 1 - name.size() - 4, L'n');
    name += L".bmp";
    ASSERT_EQ(size_t(MAX_PATH - 1), name.size());
    EXPECT_TRUE(CopySnapshotTo(name.c_str()));
    EXPECT_EQ(snapshot, ReadFileBytes(name));
    DeleteFileW(name.c_str());
}

TEST_F(Save, AFailedSaveToTheRememberedFileForgetsIt) {
    wcscpy_s(app.savePath, MAX_PATH, target().c_str());
    // A folder under the remembered name makes the save fail.
    CreateDirectoryW(target().c_str(), nullptr);
    // SaveArtwork shows "Cannot save artwork"; answer the box from a helper thread.
    HANDLE closer = CreateThread(nullptr, 0, AnswerTheBox, nullptr, 0, nullptr);
    SaveArtwork(nullptr);
    WaitForSingleObject(closer, 5000);
    // Starts as 1 so that a failed query counts as no box seen; a thread still running would
    // report 259 and fail the check too.
    DWORD boxSeen = 1;
    GetExitCodeThread(closer, &boxSeen);
    CloseHandle(closer);
    EXPECT_EQ(0u, boxSeen) << "the failure is shown";
    EXPECT_EQ(L'\0', app.savePath[0]);
}

// Every file this copy keeps is refused, by whatever name it is reached.
TEST_F(Save, RefusesEveryFileOfTheProgramsOwn) {
    const wchar_t* const suffixes[] = {L".history", L".new"};
    for (const wchar_t* suffix : suffixes) {
        wchar_t made[MAX_PATH];
        HANDLE file = CreateWorkFile(app.folder.snapshotPath, suffix, made);
        ASSERT_NE(INVALID_HANDLE_VALUE, file);
        const std::vector<BYTE> ours(300, 5);
        ASSERT_TRUE(WriteAll(file, ours.data(), static_cast<DWORD>(ours.size())));
        // Closed before the copies, so that a refusal cannot come from this handle's sharing mode.
        CloseHandle(file);
        std::wstring upper = made;
        for (auto& c : upper) c = towupper(c);
        for (const std::wstring& spelling : {std::wstring(made), upper}) {
            EXPECT_FALSE(CopySnapshotTo(spelling.c_str())) << spelling.c_str();
            EXPECT_EQ(ours, ReadFileBytes(made));
        }
        DeleteWorkFile(made);
    }
}

// A file that may be written but not deleted is written over, as a plain copy would.
TEST_F(Save, ATargetThatMayNotBeDeletedIsWrittenOver) {
    ASSERT_TRUE(WriteFileBytes(target(), std::vector<BYTE>(5000, 7)));
    // Leaving out FILE_SHARE_DELETE blocks deleting and renaming while this handle is open, yet
    // FILE_SHARE_WRITE still lets the content be written.
    HANDLE held = CreateFileW(target().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    EXPECT_TRUE(CopySnapshotTo(target().c_str()));
    CloseHandle(held);
    EXPECT_EQ(snapshot, ReadFileBytes(target()));
    EXPECT_EQ(1, FilesInFolder());
}

namespace {

// A replace that fails: as Wine's does once it has taken the old file away and
// cannot rename the new one (here a folder now holds the name, so the move
// back fails too); or before it has touched anything.
bool FailAfterTakingTheOldAway(const wchar_t* target, const wchar_t*) {
    DeleteFileW(target);
    CreateDirectoryW(target, nullptr);
    SetLastError(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
    return false;
}
bool FailUntouched(const wchar_t*, const wchar_t*) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
}

// Swaps the global function pointer for one scope. The initializer saves the old pointer before
// the body overwrites it, and the destructor puts it back even when an ASSERT leaves the test
// early.
struct ReplaceStandIn {
    explicit ReplaceStandIn(bool (*f)(const wchar_t*, const wchar_t*)) : real(replaceTarget) { replaceTarget = f; }
    ~ReplaceStandIn() { replaceTarget = real; }
    bool (*real)(const wchar_t*, const wchar_t*);
};

}  // namespace

// One of the two pictures always stays, under the target's name or beside it.
TEST_F(Save, AFailedReplaceLeavesOnePictureAndSaysWhere) {
    const std::vector<BYTE> theirs(100, 9);
    {
        ASSERT_TRUE(WriteFileBytes(target(), theirs));
        ReplaceStandIn standIn(FailUntouched);
        // Not empty at the start, so the check below proves that the copy cleared it.
        std::wstring kept = L"x";
        EXPECT_FALSE(CopySnapshotTo(target().c_str(), &kept));
        EXPECT_EQ(L"", kept);
        EXPECT_EQ(theirs, ReadFileBytes(target()));
        EXPECT_EQ(1, FilesInFolder());
    }
    {
        ReplaceStandIn standIn(FailAfterTakingTheOldAway);
        std::wstring kept;
        EXPECT_FALSE(CopySnapshotTo(target().c_str(), &kept));
        ASSERT_NE(L"", kept);
        EXPECT_EQ(snapshot, ReadFileBytes(kept));
        // Both the kept picture and the planted folder must go before target() can be written as a
        // file again.
        DeleteFileW(kept.c_str());
        RemoveDirectoryW(target().c_str());

        // The remembered target: the box names the file that holds the picture.
        ASSERT_TRUE(WriteFileBytes(target(), theirs));
        wcscpy_s(app.savePath, MAX_PATH, target().c_str());
        BoxAnswerer boxes;
        SaveArtwork(nullptr);
        // The answerer stores a text before it posts OK, so once SaveArtwork has returned the text
        // is in the list.
        std::vector<std::wstring> texts = boxes.Texts();
        ASSERT_EQ(1u, texts.size());
        EXPECT_EQ(0u, texts[0].find(L"Cannot save artwork")) << texts[0].c_str();
        size_t at = texts[0].find(dir + L"\\~nubrel-");
        ASSERT_NE(std::wstring::npos, at) << texts[0].c_str();
        // Takes everything from the path to the end of the text, so the message has to end with
        // the file name.
        std::wstring named = texts[0].substr(at);
        EXPECT_EQ(snapshot, ReadFileBytes(named));
        DeleteFileW(named.c_str());
    }
}
