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

// What the picture's writes and repaints alone keep: the file as last written,
// the picture a write could not store, and whether the user was told.
struct SnapshotState {
    SnapshotFileState file;
    // The newest picture, as the whole BMP file, while the snapshot file could not
    // take it (disk full, file held); empty whenever the file is up to date.
    std::vector<BYTE> heldPicture;
    int storeFailed;           // the newest picture is held in memory only
    // While a picture is held: the file is still, untouched, the one `file` names.
    int fileWhole;
    int storeFailureReported;  // "Failed to store image" shown, and no write has succeeded since
    int loadFailureReported;   // "Failed to load image" shown, and nothing has loaded or been written since
    // The file's pixels kept mapped through a stroke, through a handle that
    // keeps its name on it.
    HANDLE viewFile, viewMapping;
    BYTE* view;
    int spansWithoutView;  // small patches read and written whole since a view was let go
};

// A file's identity: its volume and its index on that volume. All zero: none.
struct FileId {
    DWORD volume, indexHigh, indexLow;
};

// One file or folder this copy made, recorded so that it can be removed, by a
// later copy if this one dies.
struct WorkFile {
    WCHAR path[MAX_PATH];
    FileId id;
    DWORD folder;  // 1 for a folder: removed after the files, and only when empty
};

// The snapshot, its fresh replacement, a private folder, the history files and
// a save's fresh file.
enum : int { kMaxWorkFiles = 16 };

// What the file rules alone keep: where this copy works, its name, the files
// it made, and the mutexes it holds for the whole run.
struct WorkFolderState {
    WCHAR workDir[MAX_PATH];       // kWorkDir, or a private folder when that is not a real directory
    FileId workDirId;              // the folder as it was at start, so exit removes no other
    WCHAR snapshotPath[MAX_PATH];  // temp.bmp in workDir, or a file of its own when another copy runs
    WCHAR copyName[64];            // this copy's name in the record and in its mutex's name
    WorkFile workFiles[kMaxWorkFiles];
    WCHAR recordDir[MAX_PATH];     // where the copies' records are, once looked up
    HANDLE instanceMutex;          // tells later copies that one runs
    HANDLE copyMutex;              // tells others this copy's files are in use
};

// One file of the undo history, as this copy last left it.
struct HistoryFile {
    WCHAR path[MAX_PATH];
    unsigned serial;
    ULONGLONG size;
    ULONGLONG lastWrite;  // the stamp this copy gave it
};

// Where one step's records lie. A Clear's picture after it is kept here, not in
// the file, as it is blank: its size and colour.
struct HistoryStep {
    unsigned file;  // the serial of its HistoryFile
    ULONGLONG offset, length;
    bool whole;     // one whole record: the pictures before and after
    bool clear;
    LONG clearWidth, clearHeight;
    COLORREF clearColour;
    std::vector<BYTE> unwritten;  // its records while no history file could take them
};

// The open stroke's records, written ahead of its pixels: a copy killed
// mid-stroke leaves in it what takes the picture back to the stroke's start.
struct StrokeLog {
    WCHAR path[MAX_PATH];
    HANDLE file;           // made and held at the first stroke, to the end of the run; null before
    ULONGLONG size;
    bool writing;          // every change of the stroke so far is in it
};

// No number of steps done leads to the picture in the file.
const size_t kFileOffHistory = static_cast<size_t>(-1);

// The undo history: an index in memory, the pixels in files next to the snapshot.
struct HistoryState {
    std::vector<HistoryFile> files;
    std::vector<HistoryStep> steps;
    size_t done;             // steps[0, done) can be undone, the rest redone
    bool recording;          // a stroke's step is open
    bool strokeLost;         // dropped mid-stroke: the rest of that stroke is not recorded
    bool held;               // the picture the history left is app.snapshot.heldPicture, not the file
    size_t fileDone;         // while held: the steps done in the picture the file holds, or kFileOffHistory
    HistoryStep open;        // the step being recorded; once `whole`, its after is taken at its end
    std::vector<BYTE> buffer;    // its records
    std::vector<BYTE> readBack;  // a step read from its file to be undone or redone
    ULONGLONG stamp;         // snapshot.file.lastWrite as the history left it
    unsigned nextSerial;
    StrokeLog log;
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
    POINT strokeReach;  // the stroke's latest pointer position: where a missed release ends it
    WCHAR savePath[MAX_PATH];
    HCURSOR clientCursor;
    HBRUSH aboutBrush;
    COLORREF aboutColour;  // the open box's background, also the colour its links paint with

    int boxesOpen;                 // message boxes of ours open now, counted by ShowErrorBox alone
    WorkFolderState folder;
    SnapshotState snapshot;
    HistoryState history;
};

extern AppState app;
