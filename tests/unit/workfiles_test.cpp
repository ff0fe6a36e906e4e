/*
 * Checks that CreateFreshFile passes over a run of taken numbered names to the first free one and
 * leaves the files holding them as they were.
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
    // The first file is made only to learn the number in use, which sits between the stem's dot
    // and the suffix: left.bmp.3.new gives next = 4, so the leftovers take 4 to 53 and 54 must
    // come out.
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
