// The one process-wide record of the program's state.
#pragma once
#include <windows.h>

#include <vector>

enum : int { TOOL_NONE = 0, TOOL_FREEHAND = 1, TOOL_RAYS = 2 };

// What this process last wrote to its snapshot file, so a segment may patch the
// file in place instead of rewriting it; valid only while `known` is set.
struct SnapshotFileState {
    bool known;
    LONG width, height;
    ULONGLONG size;
    ULONGLONG lastWrite;  // the stamp this process gave the file, in FILETIME units
};

struct AppState {
    HINSTANCE instance;
    WCHAR title[256];
    WCHAR windowClassName[256];
    RECT clientRect;
    HDC drawDc;
    int tool;
    int strokeActive;
    int canvasDirty;
    POINT lastPoint;
    WCHAR savePath[MAX_PATH];
    HCURSOR clientCursor;
    HBRUSH aboutBrush;
    COLORREF aboutColour;  // the open box's background, so its brush can be made again

    WCHAR snapshotPath[MAX_PATH];  // kSnapshotPath, or a file of its own when another copy runs
    HANDLE instanceMutex;          // held for the whole run: tells later copies that one runs
    int loadFailureReported;       // "Failed to load image" shown, and nothing has loaded or been written since
    SnapshotFileState snapshotFile;
    // The newest picture, as the whole BMP file, while the snapshot file could not
    // take it (disk full, file held); empty whenever the file is up to date.
    std::vector<BYTE> heldPicture;
};

extern AppState app;
