/*
 * Checks the two ends of a work file's name: making one that nobody holds, and telling from a path
 * alone whether a name is the program's own. The first test works on real files in the scratch
 * folder and reads the running number out of the name it was given, so it holds wherever the count
 * stands. The second only passes strings to OwnWorkName, and needs none of the paths to exist.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/app_state.h"
#include "storage/files/workfiles.h"
#include "support.h"

// Copies that crashed mid-write leave names behind, as many as they tried.
TEST(FreshFile, FiftyLeftoversPastTheNextFreeNameStillGiveAFileAndStay) {
    const std::wstring stem = ScratchDir() + L"\\left.bmp";
    wchar_t made[MAX_PATH];
    FileId id;
    HANDLE file = CreateFreshFile(stem.c_str(), L".new", made, MAX_PATH, &id);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    DeleteOpenFile(file);
    CloseHandle(file);
    // Skips the stem and its dot; wcstoul stops at the dot of ".new". If the first file was number
    // 7, next is 8, the leftovers take 8 to 57 and the new file must be 58.
    const unsigned next = wcstoul(made + stem.size() + 1, nullptr, 10) + 1;
    auto name = [&](unsigned n) { return stem + L"." + std::to_wstring(n) + L".new"; };
    for (unsigned n = next; n < next + 50; ++n) ASSERT_TRUE(WriteFileBytes(name(n), {7}));

    file = CreateFreshFile(stem.c_str(), L".new", made, MAX_PATH, &id);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    EXPECT_EQ(name(next + 50), made);
    DeleteOpenFile(file);
    CloseHandle(file);
    // The single byte 7 would be gone had a leftover been emptied or replaced on the way.
    for (unsigned n = next; n < next + 50; ++n) EXPECT_EQ(std::vector<BYTE>{7}, ReadFileBytes(name(n)));
}

// A save's fresh file is the one name of ours outside the program's folders: a
// record may name it in any folder, in the very form the file system gives
// back for it, and nothing like it.
TEST(OwnNames, ASavesFreshFileIsOursInAnyFolderAndNothingLikeIt) {
    // 4294967295 is the largest 32-bit number, ten digits long; the refused 12345678901 has
    // eleven.
    const struct { const wchar_t* path; bool own; } cases[] = {
        {L"C:\\users\\me\\Pictures\\~nubrel-1234.0.tmp", true},
        {L"d:\\~NUBREL-4294967295.4294967295.TMP", true},
        {L"\\\\server\\share\\art\\~nubrel-12.3.tmp", true},
        {L"C:\\NUBTEMP\\~nubrel-12.3.tmp", true},
        {L"C:\\users\\me\\Pictures\\art.bmp", false},
        {L"C:\\users\\me\\~nubrel-12.3.tmp.bmp", false},
        {L"C:\\users\\me\\~nubrel-12.3.tmp:stream", false},
        {L"C:\\users\\me\\~nubrel-12.tmp", false},
        {L"C:\\users\\me\\~nubrel-.3.tmp", false},
        {L"C:\\users\\me\\~nubrel-12.x.tmp", false},
        {L"C:\\users\\me\\~nubrel-12345678901.3.tmp", false},
        {L"C:\\users\\me\\~probe-12.3.tmp", false},
        {L"C:\\users\\me\\x~nubrel-12.3.tmp", false},
        {L"~nubrel-12.3.tmp", false},
        {L"Pictures\\~nubrel-12.3.tmp", false},
        {L"C:~nubrel-12.3.tmp", false},
        {L"C:\\users\\me\\..\\~nubrel-12.3.tmp", false},
        {L"C:\\users\\.\\~nubrel-12.3.tmp", false},
        {L"C:\\users\\me.\\~nubrel-12.3.tmp", false},
        {L"C:\\users\\\\~nubrel-12.3.tmp", false},
        {L"C:/users/me/~nubrel-12.3.tmp", false},
        {L"C:\\users/me\\~nubrel-12.3.tmp", false},
        {L"C:\\users\\me:stream\\~nubrel-12.3.tmp", false},
        {L"\\\\?\\C:\\users\\~nubrel-12.3.tmp", false},
        {L"\\\\.\\C:\\users\\~nubrel-12.3.tmp", false},
        {L"\\\\server\\~nubrel-12.3.tmp", false},
        {L"\\\\?\\UNC\\server\\share\\~nubrel-12.3.tmp", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.own, OwnWorkName(c.path, false)) << c.path;
        EXPECT_FALSE(OwnWorkName(c.path, true)) << c.path << " as a folder";
    }
    // Grows from 3 characters by 2, ending at 261, so the folder alone passes MAX_PATH (260) and
    // length is the one thing wrong with the path.
    std::wstring deep = L"C:\\";
    while (deep.size() < MAX_PATH) deep += L"d\\";
    EXPECT_FALSE(OwnWorkName((deep + L"~nubrel-1.0.tmp").c_str(), false)) << "no end within MAX_PATH";
}
