/*
 * Gives the unit tests a fresh application state, a real main window to drive, and helpers for the
 * files and records the program keeps. ResetApp has to run before a TestWindow is made, because
 * the window is created from the instance and class name it loads into the global app. Messages
 * are sent straight to the window procedure, and PumpMessages then handles what was posted.
 * Message boxes are answered by a polling thread, and theme calls are caught by swapping the
 * global themeCalls table. Helpers that change or delete records finish pending flushes first, so
 * that a late flush does not touch the files afterwards.
 */
#include "support.h"

#include <shlobj.h>

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "core/app_state.h"
#include "core/theme.h"
#include "app/window.h"
#include "res/resource.h"
#include "storage/history/history.h"
#include "storage/history/stroke_log.h"
#include "storage/picture/capture.h"
#include "storage/picture/snapshot.h"
#include "storage/files/flusher.h"
#include "storage/files/workfiles.h"

// The old state is wound down before app is overwritten, and the snapshot's view is released
// before its file is deleted, since a file still held open can refuse deletion. Title and class
// name come from the string table again because the assignment wiped them.
void ResetApp() {
    FinishFlushes();  // the copy before's, as if its thread had kept up
    DropHistory();  // the history files of the test before
    ReleaseSnapshotView();
    ReleaseStrokeLog();
    app = AppState{};
    app.clientCursor = LoadCursorW(nullptr, IDC_ARROW);
    app.instance = GetModuleHandleW(nullptr);
    LoadStringW(app.instance, IDS_TITLE, app.title, 256);
    LoadStringW(app.instance, IDS_CLASS, app.windowClassName, 256);
    std::wstring snap = ScratchDir() + L"\\snapshot.bmp";
    DeleteFileW(snap.c_str());
    wcscpy_s(app.folder.snapshotPath, MAX_PATH, snap.c_str());
}

// Wine hands out process ids again, and an earlier test run in the same prefix
// leaves its files behind: each process takes a folder nobody has made yet.
std::wstring ScratchDir() {
    static std::wstring dir;
    if (!dir.empty()) return dir;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    for (unsigned n = 0;; ++n) {
        wchar_t made[MAX_PATH];
        // GetTempPathW ends its result with a backslash, so the format puts none before the folder
        // name.
        swprintf(made, MAX_PATH, L"%lsnubrel-unit-%lu-%u", temp, GetCurrentProcessId(), n);
        // Creating the folder tests the name and claims it in one step. If the name ending in -0
        // is taken, the error is ERROR_ALREADY_EXISTS and -1 is tried next.
        if (CreateDirectoryW(made, nullptr)) {
            dir = made;
            return dir;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) return made;  // the test then fails on its own files
    }
}

// A window class may be registered once per process, hence the static flag. The size given here is
// the outer one, frame included, and a zero in either number keeps the size the window was created
// with.
TestWindow::TestWindow(int width, int height) {
    static bool registered = false;
    if (!registered) {
        RegisterMainClass(app.instance);
        registered = true;
    }
    hwnd = CreateMainWindow(app.instance);
    if (width && height) SetWindowPos(hwnd, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER);
    ShowWindow(hwnd, SW_SHOWNORMAL);
    SetForegroundWindow(hwnd);
    UpdateWindow(hwnd);
    PumpMessages();
}

TestWindow::~TestWindow() {
    DestroyWithoutShutdown(hwnd);
    PumpMessages();
}

// With DefWindowProcW in place, the messages sent during destruction no longer reach the program's
// own procedure, so nothing it does on closing takes place. It must run on the thread that created
// the window.
void DestroyWithoutShutdown(HWND window) {
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DefWindowProcW));
    DestroyWindow(window);
}

PictureDc::PictureDc(int width, int height, COLORREF colour) {
    HDC screen = GetDC(nullptr);
    dc = CreateCompatibleDC(screen);
    // Made from the screen's DC, because a new memory DC holds a monochrome bitmap and would yield
    // a monochrome one.
    bitmap = CreateCompatibleBitmap(screen, width, height);
    ReleaseDC(nullptr, screen);
    old = SelectObject(dc, bitmap);
    RECT all = {0, 0, width, height};
    HBRUSH brush = CreateSolidBrush(colour);
    FillRect(dc, &all, brush);
    DeleteObject(brush);
}

// The first bitmap goes back in before the deletions, as a bitmap still selected into a DC cannot
// be deleted.
PictureDc::~PictureDc() {
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
}

// Returns once the window procedure has handled the message. Coordinates are packed into 16 bits:
// -5 travels as 0xFFFB and reads back as -5 when taken as signed, so points off the canvas can be
// sent.
void TestWindow::Send(UINT message, int x, int y) const {
    SendMessageW(hwnd, message, MK_LBUTTON, MAKELPARAM(x, y));
}

void TestWindow::Command(int id) const { SendMessageW(hwnd, WM_COMMAND, id, 0); }

void TestWindow::SetClientSize(int width, int height) {
    RECT outer, inner;
    GetWindowRect(hwnd, &outer);
    GetClientRect(hwnd, &inner);
    // The client rectangle starts at 0,0, so its right and bottom are its size, and the difference
    // is the frame. With an outer width of 516 and an inner one of 500, dx is 16, and asking for
    // 333 sets an outer width of 349.
    int dx = (outer.right - outer.left) - inner.right;
    int dy = (outer.bottom - outer.top) - inner.bottom;
    SetWindowPos(hwnd, nullptr, 0, 0, width + dx, height + dy, SWP_NOMOVE | SWP_NOZORDER);
    PumpMessages();
}

void PumpMessages() {
    MSG msg;
    // Three rounds with a short sleep after each also catch messages that arrive slightly later,
    // from other threads or as a result of earlier ones.
    for (int round = 0; round < 3; ++round) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(10);
    }
}

// A file that is missing or cannot be opened gives the same empty result as an empty file. Sharing
// for writing lets it read a file the program still has open for writing.
std::vector<BYTE> ReadFileBytes(const std::wstring& path) {
    std::vector<BYTE> bytes;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    LARGE_INTEGER size;
    GetFileSizeEx(file, &size);
    bytes.resize(static_cast<size_t>(size.QuadPart));
    DWORD read = 0;
    if (!bytes.empty()) ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
    // Cut to what was really read, so a failed read yields no bytes instead of zeros.
    bytes.resize(read);
    CloseHandle(file);
    return bytes;
}

bool WriteFileBytes(const std::wstring& path, const std::vector<BYTE>& bytes) {
    // Opened without sharing, so this fails while another handle has the file open for reading or
    // writing.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == bytes.size();
}

std::vector<BYTE> OwnPicture(LONG width, LONG height, BYTE seed) {
    BITMAPFILEHEADER file;
    BITMAPINFOHEADER info;
    FillSnapshotHeaders(width, height, &file, &info);
    std::vector<BYTE> bytes(file.bfSize);
    // A pattern that differs from byte to byte, pad bytes included; at offset 54 with seed 1 it is
    // 379, stored as 123. Different seeds give different bytes at each offset after the headers.
    for (size_t i = kSnapshotHeaderBytes; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(i * 7 + seed);
    std::memcpy(bytes.data(), &file, sizeof file);
    std::memcpy(bytes.data() + sizeof file, &info, sizeof info);
    return bytes;
}

std::vector<BYTE> CaptureClient(HWND window) {
    RECT client;
    GetClientRect(window, &client);
    HDC dc = GetDC(window);
    std::vector<BYTE> bytes;
    CaptureSnapshotBytes(dc, client, &bytes);
    ReleaseDC(window, dc);
    return bytes;
}

BoxAnswerer::BoxAnswerer() {
    InitializeCriticalSection(&lock_);
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Started last, because Run uses the lock and the event as soon as it begins.
    thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
}

// The thread must have ended before the event and lock it uses are destroyed.
BoxAnswerer::~BoxAnswerer() {
    SetEvent(stop_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    CloseHandle(stop_);
    DeleteCriticalSection(&lock_);
}

std::vector<std::wstring> BoxAnswerer::Texts() {
    EnterCriticalSection(&lock_);
    std::vector<std::wstring> texts = texts_;
    LeaveCriticalSection(&lock_);
    return texts;
}

DWORD WINAPI BoxAnswerer::Run(LPVOID self) {
    BoxAnswerer* me = static_cast<BoxAnswerer*>(self);
    std::vector<HWND> answered;
    // The wait is both the pause between searches and the check for the end: a timeout means go
    // on, a set event ends the loop.
    while (WaitForSingleObject(me->stop_, 10) == WAIT_TIMEOUT) {
        for (HWND box = nullptr; (box = FindWindowExW(nullptr, box, L"#32770", nullptr));) {
            DWORD pid = 0;
            GetWindowThreadProcessId(box, &pid);
            if (pid != GetCurrentProcessId() || !IsWindowVisible(box)) continue;
            // A box can still be there on the next search, after its OK was posted; remembering
            // its handle keeps its text from being stored twice.
            bool seen = false;
            for (HWND h : answered) seen = seen || h == box;
            if (seen) continue;
            answered.push_back(box);
            wchar_t text[256] = {};
            GetDlgItemTextW(box, 0xFFFF, text, 256);  // a message box's text has this id
            EnterCriticalSection(&me->lock_);
            me->texts_.push_back(text);
            LeaveCriticalSection(&me->lock_);
            PostMessageW(box, WM_COMMAND, IDOK, 0);
        }
    }
    return 0;
}

namespace {

std::vector<ThemeCallRecorder::Call> recordedThemeCalls;
ThemeCalls realThemeCalls;

// A null argument is written as NULL: "Explorer" with no id list gives "SetWindowTheme Explorer
// NULL". Visibility is noted at the moment of the call, so a test can tell whether it came before
// the window was shown.
HRESULT WINAPI RecordSetWindowTheme(HWND window, LPCWSTR subAppName, LPCWSTR subIdList) {
    std::wstring text = L"SetWindowTheme ";
    text += subAppName ? subAppName : L"NULL";
    text += subIdList ? std::wstring(L" ") + subIdList : std::wstring(L" NULL");
    recordedThemeCalls.push_back({window, text, IsWindowVisible(window) != FALSE});
    return S_OK;
}

HRESULT WINAPI RecordSetWindowAttribute(HWND window, DWORD attribute, LPCVOID value, DWORD size) {
    DWORD number = 0;
    // A value is read only when it is four bytes long; otherwise 0 is recorded. Attribute 20 with
    // value 1 gives "DwmSetWindowAttribute 20 1 4".
    if (value && size == sizeof number) memcpy(&number, value, sizeof number);
    std::wstring text = L"DwmSetWindowAttribute " + std::to_wstring(attribute) + L" " +
                        std::to_wstring(number) + L" " + std::to_wstring(size);
    recordedThemeCalls.push_back({window, text, IsWindowVisible(window) != FALSE});
    return S_OK;
}

}  // namespace

ThemeCallRecorder::ThemeCallRecorder() {
    recordedThemeCalls.clear();
    realThemeCalls = themeCalls;
    themeCalls = {RecordSetWindowTheme, RecordSetWindowAttribute};
}

ThemeCallRecorder::~ThemeCallRecorder() { themeCalls = realThemeCalls; }

// Refers to the shared list itself, so it grows with later calls and is emptied by the next
// recorder.
const std::vector<ThemeCallRecorder::Call>& ThemeCallRecorder::Calls() const { return recordedThemeCalls; }

std::vector<std::wstring> ThemeCallRecorder::Texts() const {
    std::vector<std::wstring> texts;
    for (const Call& call : recordedThemeCalls) texts.push_back(call.text);
    return texts;
}

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Gives an all-zero id on failure, so two missing paths compare as equal. The backup flag is what
// allows a folder to be opened as well.
FileId IdOfPath(const std::wstring& path) {
    FileId id = {};
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    if (file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info))
        id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return id;
}

void RemoveTree(const std::wstring& path) {
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    // DeleteFileW fails on a folder, which leads to the branch that empties it first, since
    // RemoveDirectoryW takes only empty folders. The test on the first character keeps "." and
    // ".." out, without which the recursion would not end.
    if (!DeleteFileW(path.c_str())) {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do
                if (found.cFileName[0] != L'.') RemoveTree(path + L"\\" + found.cFileName);
            while (FindNextFileW(search, &found));
            FindClose(search);
        }
        RemoveDirectoryW(path.c_str());
    }
}

std::vector<std::wstring> FolderNames(const std::wstring& dir) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do
        if (found.cFileName[0] != L'.') names.push_back(found.cFileName);
    while (FindNextFileW(search, &found));
    FindClose(search);
    // The order of a search depends on the file system, so the names are sorted for comparison.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

std::wstring RecordRoot() {
    wchar_t base[MAX_PATH];
    if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, base) != S_OK) return L"";
    return std::wstring(base) + L"\\Nubrel";
}

}  // namespace

std::wstring RecordFile(const std::wstring& copy) { return RecordRoot() + L"\\Copies\\" + copy + L".record"; }

std::wstring FlushedFile(const std::wstring& copy) { return RecordRoot() + L"\\Copies\\" + copy + L".flushed"; }

void DeleteRecord(const std::wstring& copy) {
    FinishFlushes();
    DeleteFileW(FlushedFile(copy).c_str());
    DeleteFileW(RecordFile(copy).c_str());
}

// A record is three DWORDs, then the files half, then the drawing half; head[1] and head[2] are
// their sizes. With sizes 20 and 300 the file must be 12 + 20 + 300 = 332 bytes long, and the
// drawing starts at 32. Any other length gives an empty result.
std::vector<BYTE> RecordHalf(const std::wstring& copy, bool drawing) {
    std::vector<BYTE> bytes = ReadFileBytes(RecordFile(copy));
    DWORD head[3];
    if (bytes.size() < sizeof head) return {};
    memcpy(head, bytes.data(), sizeof head);
    if (bytes.size() != sizeof head + static_cast<size_t>(head[1]) + head[2]) return {};
    const BYTE* from = bytes.data() + sizeof head + (drawing ? head[1] : 0);
    return std::vector<BYTE>(from, from + (drawing ? head[2] : head[1]));
}

// Replaces one half and carries the other over from the present record; without a usable record
// the other half is empty.
void SetRecordHalf(const std::wstring& copy, bool drawing, const std::vector<BYTE>& half) {
    std::vector<BYTE> files = drawing ? RecordHalf(copy, false) : half;
    std::vector<BYTE> picture = drawing ? half : RecordHalf(copy, true);
    const DWORD head[3] = {0x4352424E, static_cast<DWORD>(files.size()), static_cast<DWORD>(picture.size())};
    std::vector<BYTE> bytes(sizeof head);
    memcpy(bytes.data(), head, sizeof head);
    bytes.insert(bytes.end(), files.begin(), files.end());
    bytes.insert(bytes.end(), picture.begin(), picture.end());
    // CreateDirectoryW makes one level at a time, so the root comes first; a folder already there
    // does no harm.
    CreateDirectoryW(RecordRoot().c_str(), nullptr);
    CreateDirectoryW((RecordRoot() + L"\\Copies").c_str(), nullptr);
    FinishFlushes();
    WriteFileBytes(RecordFile(copy), bytes);
    DeleteFileW(FlushedFile(copy).c_str());  // the record is what the test made it
}

// In a name with a colon, the part before it picks the record and the answer is whether its
// drawing half holds bytes. Without one, a record file or a registry value of that name is enough.
bool Recorded(const std::wstring& name) {
    const size_t colon = name.find(L':');
    if (colon != std::wstring::npos) return !RecordHalf(name.substr(0, colon), true).empty();
    if (Exists(RecordFile(name))) return true;
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRecordKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    bool found = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return found;
}

void ForgetAllRecords() {
    FinishFlushes();
    RegDeleteTreeW(HKEY_CURRENT_USER, kRecordKey);
    RemoveTree(RecordRoot());
}
