/*
 * Checks the resources linked into the test program itself and the behaviour of a real main
 * window. The resource tests read strings, accelerators, icons, manifest and version block from
 * the running module and compare them with written-out values. The window tests reset the app
 * state and then make a TestWindow, whose constructor shows the window and handles its messages,
 * so app and the snapshot file are already filled in when the checks begin. Later messages are
 * sent straight to the window or its procedure, with no waiting on the queue.
 */
#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "app/window.h"
#include "res/resource.h"
#include "storage/picture/snapshot.h"
#include "support.h"

namespace {

class MainWindow : public ::testing::Test {
protected:
    void SetUp() override { ResetApp(); }
};

// Returns an empty string when there is no item at that position, so a missing item shows up as a
// failed comparison.
std::wstring MenuText(HMENU menu, UINT position) {
    wchar_t text[128] = {};
    GetMenuStringW(menu, position, text, 128, MF_BYPOSITION);
    return text;
}

}  // namespace

TEST(Resources, StringsAndTitle) {
    ResetApp();
    EXPECT_STREQ(L"Nubrel", app.title);
    EXPECT_STREQ(L"NUBREL", app.windowClassName);
}

TEST(Resources, AcceleratorTableInOrder) {
    HACCEL table = LoadAcceleratorsW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAIN));
    ASSERT_NE(nullptr, table);
    // Has more room than the ten entries expected, so an added entry shows in the count instead of
    // being cut off.
    ACCEL got[16];
    int count = CopyAcceleratorTableW(table, got, 16);
    // Entries with FVIRTKEY hold virtual key codes, which for letters equal the capital letter.
    // The two for the about box hold characters, so they follow what is typed and not which key
    // gives it.
    const ACCEL want[] = {
        {FVIRTKEY | FCONTROL | FNOINVERT, 'S', CMD_SAVE},
        {FVIRTKEY | FNOINVERT, 'B', CMD_TOOL_FREEHAND},
        {FVIRTKEY | FALT | FNOINVERT, 'B', CMD_TOOL_RAYS},
        {FVIRTKEY | FNOINVERT, 'V', CMD_TOOL_NONE},
        {FALT | FNOINVERT, '/', CMD_ABOUT},
        {FALT | FNOINVERT, '?', CMD_ABOUT},
        {FVIRTKEY | FCONTROL | FNOINVERT, 'E', CMD_CLEAR},
        {FVIRTKEY | FCONTROL | FNOINVERT, 'Z', CMD_UNDO},
        {FVIRTKEY | FCONTROL | FNOINVERT, 'Y', CMD_REDO},
        {FVIRTKEY | FCONTROL | FSHIFT | FNOINVERT, 'Z', CMD_REDO},
    };
    ASSERT_EQ(10, count);
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i + 1);
        // The mask drops the top bit, which in a table resource marks the last entry and isn't
        // part of the key's flags.
        EXPECT_EQ(want[i].fVirt, got[i].fVirt & 0x7F);
        EXPECT_EQ(want[i].key, got[i].key);
        EXPECT_EQ(want[i].cmd, got[i].cmd);
    }
    DestroyAcceleratorTable(table);
}

TEST(Resources, IconGroupHoldsNineImages) {
    HMODULE self = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(self, MAKEINTRESOURCEW(IDI_APP), RT_GROUP_ICON);
    ASSERT_NE(nullptr, found);
    const BYTE* dir = static_cast<const BYTE*>(LockResource(LoadResource(self, found)));
    // The group starts with three WORDs, the last of them the image count; the entries of 14 bytes
    // each follow at offset 6.
    ASSERT_EQ(9, *reinterpret_cast<const WORD*>(dir + 4));
    const struct { int size, bits; } want[] = {{16, 8}, {32, 8}, {48, 8}, {16, 32}, {32, 32},
                                               {48, 32}, {64, 32}, {256, 8}, {256, 32}};
    for (int i = 0; i < 9; ++i) {
        const BYTE* entry = dir + 6 + 14 * i;  // GRPICONDIRENTRY
        // The width is a single byte, so 256 doesn't fit and is stored as 0.
        int size = entry[0] ? entry[0] : 256;
        EXPECT_EQ(want[i].size, size) << "image " << i;
        // The colour depth is the WORD at offset 6 of an entry.
        EXPECT_EQ(want[i].bits, *reinterpret_cast<const WORD*>(entry + 6)) << "image " << i;
    }
}

TEST(Resources, ManifestNamesThisBuildsArchitecture) {
    HMODULE self = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(self, MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(nullptr, found);
    // The resource has no terminating null, so the string is built with its length.
    std::string text(static_cast<const char*>(LockResource(LoadResource(self, found))),
                     SizeofResource(self, found));
    // The pointer size tells which build is running, and with it which architecture the manifest
    // has to name.
    std::string arch = sizeof(void*) == 8 ? "processorArchitecture=\"amd64\"" : "processorArchitecture=\"x86\"";
    EXPECT_NE(std::string::npos, text.find(arch));
    EXPECT_NE(std::string::npos, text.find("Microsoft.Windows.Common-Controls"));
    EXPECT_NE(std::string::npos, text.find("level=\"asInvoker\" uiAccess=\"false\""));
    EXPECT_EQ(std::string::npos, text.find("dpiAware"));
}

// The version block carries the project version given to CMake, as numbers and as text.
TEST(Resources, VersionBlock) {
    wchar_t path[MAX_PATH];
    ASSERT_NE(0u, GetModuleFileNameW(nullptr, path, MAX_PATH));
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    ASSERT_NE(0u, size);
    // VerQueryValueW hands out pointers into this block, so it has to outlive every value read
    // below.
    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, block.data()));

    const wchar_t* version = NUBREL_PROJECT_VERSION;
    DWORD parts[4] = {};
    const wchar_t* at = version;
    // Reads up to four numbers with dots between them. At the end of the text wcstoul reads
    // nothing and returns 0, so "1.2.3" gives 1, 2, 3 and 0.
    for (DWORD& part : parts) {
        wchar_t* end = nullptr;
        part = std::wcstoul(at, &end, 10);
        at = *end == L'.' ? end + 1 : end;
    }
    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &length));
    ASSERT_EQ(sizeof(VS_FIXEDFILEINFO), length);
    const VS_FIXEDFILEINFO* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(0xFEEF04BDu, fixed->dwSignature);
    // MAKELONG takes the low word first, so the major number goes second: version 1.2 gives
    // 0x00010002.
    EXPECT_EQ(MAKELONG(parts[1], parts[0]), fixed->dwFileVersionMS);
    EXPECT_EQ(MAKELONG(parts[3], parts[2]), fixed->dwFileVersionLS);
    EXPECT_EQ(fixed->dwFileVersionMS, fixed->dwProductVersionMS);
    EXPECT_EQ(fixed->dwFileVersionLS, fixed->dwProductVersionLS);
    EXPECT_EQ(0x3Fu, fixed->dwFileFlagsMask);
    EXPECT_EQ(0u, fixed->dwFileFlags);
    EXPECT_EQ(static_cast<DWORD>(VOS_NT_WINDOWS32), fixed->dwFileOS);
    EXPECT_EQ(static_cast<DWORD>(VFT_APP), fixed->dwFileType);
    EXPECT_EQ(0u, fixed->dwFileSubtype);

    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length));
    ASSERT_EQ(4u, length);
    // The language is US English and the code page 1200, which is Unicode. In hex the pair reads
    // 0409 and 04b0, the name of the string table used below.
    EXPECT_EQ(0x0409, static_cast<const WORD*>(value)[0]);
    EXPECT_EQ(1200, static_cast<const WORD*>(value)[1]);

    // A null text marks an entry that is only searched for the company name and not compared as a
    // whole.
    const struct { const wchar_t* name; const wchar_t* text; } strings[] = {
        {L"CompanyName", L"Corvanta"},      {L"FileDescription", L"Nubrel"},
        {L"FileVersion", version},          {L"InternalName", L"nubrel.exe"},
        {L"OriginalFilename", L"nubrel.exe"}, {L"ProductName", L"Nubrel"},
        {L"ProductVersion", version},       {L"LegalCopyright", nullptr},
    };
    for (const auto& s : strings) {
        SCOPED_TRACE(testing::Message() << s.name);
        std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + s.name;
        ASSERT_TRUE(VerQueryValueW(block.data(), key.c_str(), &value, &length));
        const wchar_t* got = static_cast<const wchar_t*>(value);
        if (s.text)
            EXPECT_STREQ(s.text, got);
        else
            EXPECT_NE(std::wstring::npos, std::wstring(got).find(L"Corvanta"));
    }
}

TEST_F(MainWindow, OuterSizeTitleAndMenu) {
    TestWindow w;
    RECT outer;
    GetWindowRect(w.hwnd, &outer);
    EXPECT_EQ(640, outer.right - outer.left);
    EXPECT_EQ(640, outer.bottom - outer.top);
    wchar_t title[64];
    GetWindowTextW(w.hwnd, title, 64);
    EXPECT_STREQ(L"Nubrel", title);
    // The low 16 bits of a style belong to the window class and are masked off. Windows adds
    // WS_CLIPSIBLINGS to such a window by itself.
    EXPECT_EQ(static_cast<LONG_PTR>(WS_OVERLAPPEDWINDOW | WS_VISIBLE | WS_CLIPSIBLINGS),
              GetWindowLongPtrW(w.hwnd, GWL_STYLE) & ~static_cast<LONG_PTR>(0xFFFF));

    HMENU bar = GetMenu(w.hwnd);
    ASSERT_EQ(2, GetMenuItemCount(bar));
    EXPECT_EQ(L"&File", MenuText(bar, 0));
    EXPECT_EQ(L"&Help", MenuText(bar, 1));
    HMENU file = GetSubMenu(bar, 0), help = GetSubMenu(bar, 1);
    ASSERT_EQ(2, GetMenuItemCount(file));
    // What follows the tab is only the label of the shortcut; the key itself comes from the
    // accelerator table.
    EXPECT_EQ(L"&Save\tCtrl+S", MenuText(file, 0));
    EXPECT_EQ(CMD_SAVE, static_cast<int>(GetMenuItemID(file, 0)));
    EXPECT_EQ(L"E&xit", MenuText(file, 1));
    EXPECT_EQ(CMD_EXIT, static_cast<int>(GetMenuItemID(file, 1)));
    ASSERT_EQ(1, GetMenuItemCount(help));
    EXPECT_EQ(L"&About Nubrel\tAlt+?", MenuText(help, 0));
    EXPECT_EQ(CMD_ABOUT, static_cast<int>(GetMenuItemID(help, 0)));
}

TEST_F(MainWindow, FirstShowWritesABlankSnapshotOfTheClientArea) {
    TestWindow w;
    RECT client;
    GetClientRect(w.hwnd, &client);
    // No save is asked for here: the file was written while the constructor showed the window.
    std::vector<BYTE> file = ReadFileBytes(app.folder.snapshotPath);
    ASSERT_EQ(54 + SnapshotRowBytes(client.right) * client.bottom, file.size());
    // Compares the file with what the window really shows, so the blank picture and the painted
    // client area have to agree.
    EXPECT_EQ(file, CaptureClient(w.hwnd));
    COLORREF window = GetSysColor(COLOR_WINDOW);
    // The first pixel in the file is the bottom-left one, stored with blue first.
    EXPECT_EQ(GetBValue(window), file[54]);
    EXPECT_EQ(GetGValue(window), file[55]);
    EXPECT_EQ(GetRValue(window), file[56]);
}

TEST_F(MainWindow, ResizeChangesOnlyTheCanvasRect) {
    TestWindow w;
    app.canvasDirty = 1;  // a drawn canvas: activation no longer blanks it
    // Read before the resize, so that a snapshot written because of it would show as a difference.
    std::vector<BYTE> before = ReadFileBytes(app.folder.snapshotPath);
    w.SetClientSize(301, 203);
    EXPECT_EQ(301, app.clientRect.right);
    EXPECT_EQ(203, app.clientRect.bottom);
    EXPECT_EQ(before, ReadFileBytes(app.folder.snapshotPath));
}

TEST_F(MainWindow, ActivationOfACleanCanvasSnapshotsTheCurrentSize) {
    TestWindow w;
    w.SetClientSize(121, 77);
    // Sent by hand with the inactive state: with a clean canvas, losing activation writes the
    // snapshot as well.
    SendMessageW(w.hwnd, WM_ACTIVATE, WA_INACTIVE, 0);
    std::vector<BYTE> file = ReadFileBytes(app.folder.snapshotPath);
    // Width 121 takes 363 bytes, rounded up to 364, so the file has 54 + 364 * 77 = 28082 bytes.
    EXPECT_EQ(54 + SnapshotRowBytes(121) * 77, file.size());
}

TEST_F(MainWindow, HandledMessagesReturnZeroAndUnknownCommandsGoToTheDefault) {
    TestWindow w;
    // A high word of 1 marks a command that comes from an accelerator, and 0 one from a menu; both
    // forms have to be handled.
    const struct { UINT message; WPARAM wParam; } handled[] = {
        {WM_SIZE, 0}, {WM_ACTIVATE, WA_ACTIVE}, {WM_MOUSEMOVE, 0}, {WM_LBUTTONDOWN, 0}, {WM_LBUTTONUP, 0},
        {WM_COMMAND, CMD_TOOL_NONE}, {WM_COMMAND, MAKEWPARAM(CMD_TOOL_NONE, 1)},
        {WM_COMMAND, CMD_UNDO}, {WM_COMMAND, MAKEWPARAM(CMD_REDO, 1)}};
    for (const auto& m : handled)
        EXPECT_EQ(0, MainWndProc(w.hwnd, m.message, m.wParam, 0)) << m.message;
    // For ids that are no command, the result has to equal what the default procedure returns for
    // the same message.
    for (WPARAM id : {WPARAM(0), WPARAM(106), WPARAM(1000), WPARAM(2006), WPARAM(0xFFFF)})
        EXPECT_EQ(DefWindowProcW(w.hwnd, WM_COMMAND, id, 0), MainWndProc(w.hwnd, WM_COMMAND, id, 0)) << id;
}
