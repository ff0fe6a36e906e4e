// Helpers shared by the unit tests: a fresh AppState, a real main window, files.
#pragma once
#include <windows.h>

#include "core/app_state.h"

#include <string>
#include <vector>

// Resets AppState to its start-up values and points the snapshot at a scratch file.
void ResetApp();

// Declared before a TestWindow member, so the reset comes before the window.
struct AppReset {
    AppReset() { ResetApp(); }
};

// The scratch folder of this test process (created on first use).
std::wstring ScratchDir();

// A real main window of the program, shown and activated; destroyed with the object.
struct TestWindow {
    HWND hwnd = nullptr;
    // Outer size; the default is the program's own 640 by 640.
    explicit TestWindow(int width = 0, int height = 0);
    ~TestWindow();
    void SetClientSize(int width, int height);
    // Through the window's own handlers: a mouse message with the left button down, a command.
    void Send(UINT message, int x, int y) const;
    void Command(int id) const;
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;
};

// Takes a main window down without the program's shutdown, which would remove
// the working directory and post a quit message, so the tests keep their files.
void DestroyWithoutShutdown(HWND window);

// A memory DC holding a picture of one colour, standing in for the window's DC;
// white and 64 by 64 unless told.
struct PictureDc {
    HDC dc;
    HBITMAP bitmap;
    HGDIOBJ old;
    explicit PictureDc(int width = 64, int height = 64, COLORREF colour = RGB(255, 255, 255));
    ~PictureDc();
    PictureDc(const PictureDc&) = delete;
    PictureDc& operator=(const PictureDc&) = delete;
};

// Dispatches everything queued for this thread.
void PumpMessages();

std::vector<BYTE> ReadFileBytes(const std::wstring& path);
bool Exists(const std::wstring& path);
// The volume and index of a file or folder; all zero when there is none.
FileId IdOfPath(const std::wstring& path);
// Removes a file, or a folder with everything in it.
void RemoveTree(const std::wstring& path);
// The names in a folder, "." and ".." left out, sorted.
std::vector<std::wstring> FolderNames(const std::wstring& dir);

// Where earlier versions recorded the copies' files and drawings, still read.
constexpr wchar_t kRecordKey[] = L"Software\\Corvanta\\Nubrel\\Copies";
// A copy's record file, and whether "NAME" (its record) or "NAME:drawing" (its
// drawing's half of it) is there.
std::wstring RecordFile(const std::wstring& copy);
// The same record once flushed, which a start after a power cut goes by.
std::wstring FlushedFile(const std::wstring& copy);
// A copy's record gone, flushed one and all.
void DeleteRecord(const std::wstring& copy);
bool Recorded(const std::wstring& name);
// One half of a copy's record: its list of files, or its drawing's record.
std::vector<BYTE> RecordHalf(const std::wstring& copy, bool drawing);
void SetRecordHalf(const std::wstring& copy, bool drawing, const std::vector<BYTE>& bytes);
// Every copy's record gone, the files and an earlier version's key.
void ForgetAllRecords();
bool WriteFileBytes(const std::wstring& path, const std::vector<BYTE>& bytes);
// A picture in the program's own format, its pixel and pad bytes made from `seed`.
std::vector<BYTE> OwnPicture(LONG width, LONG height, BYTE seed);

// The whole-area capture of the window's client area, as the snapshot file should hold it.
std::vector<BYTE> CaptureClient(HWND window);

// Answers every message box this process shows while it lives (OK) and keeps
// their texts, so code that reports a failure can run in a test.
class BoxAnswerer {
public:
    BoxAnswerer();
    ~BoxAnswerer();
    // The texts of the boxes answered so far.
    std::vector<std::wstring> Texts();
    BoxAnswerer(const BoxAnswerer&) = delete;
    BoxAnswerer& operator=(const BoxAnswerer&) = delete;

private:
    static DWORD WINAPI Run(LPVOID self);
    HANDLE thread_ = nullptr;
    HANDLE stop_ = nullptr;
    CRITICAL_SECTION lock_;
    std::vector<std::wstring> texts_;
};

// While it lives, the dark look's two platform calls are recorded instead of made:
// one line each, with whether the window was visible at that moment.
struct ThemeCallRecorder {
    struct Call {
        HWND window;
        std::wstring text;  // "SetWindowTheme Explorer NULL" or "DwmSetWindowAttribute 20 1 4"
        bool visible;
    };
    ThemeCallRecorder();
    ~ThemeCallRecorder();
    const std::vector<Call>& Calls() const;
    std::vector<std::wstring> Texts() const;
    ThemeCallRecorder(const ThemeCallRecorder&) = delete;
    ThemeCallRecorder& operator=(const ThemeCallRecorder&) = delete;
};
