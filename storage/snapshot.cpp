#include "storage/snapshot.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "app/app_state.h"

const wchar_t kWorkDir[] = L"C:\\NUBTEMP\0";
const wchar_t kSnapshotPath[] = L"C:\\NUBTEMP\\temp.bmp";

namespace {

const wchar_t kInstanceMutex[] = L"Local\\Nubrel.SnapshotOwner";
const wchar_t kNewSuffix[] = L".new";

// A capture of one area into a DIB section laid out exactly as the file's rows.
struct Capture {
    BITMAPFILEHEADER file;
    BITMAPINFOHEADER info;
    HBITMAP bitmap;
    void* bits;
};

// A blank capture is filled with the window colour instead of read back from
// `dc`: right after a restore the window is not yet on screen and reads black.
bool BeginCapture(HDC dc, RECT area, Capture* cap, bool blank = false) {
    LONG width = area.right - area.left;
    LONG height = area.bottom - area.top;
    FillSnapshotHeaders(width, height, &cap->file, &cap->info);
    cap->bitmap = nullptr;
    cap->bits = nullptr;
    if (cap->info.biSizeImage == 0) return true;  // an empty area: headers only

    cap->bitmap = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&cap->info), DIB_RGB_COLORS,
                                   &cap->bits, nullptr, 0);
    if (!cap->bitmap || !cap->bits) {
        if (cap->bitmap) DeleteObject(cap->bitmap);
        return false;
    }
    HDC memDc = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(memDc, cap->bitmap);
    if (blank) {
        RECT all = {0, 0, width, height};
        FillRect(memDc, &all, reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1));
    } else {
        BitBlt(memDc, 0, 0, width, height, dc, area.left, area.top, SRCCOPY);
    }
    SelectObject(memDc, old);
    DeleteDC(memDc);
    return true;
}

void EndCapture(Capture* cap) {
    if (cap->bitmap) DeleteObject(cap->bitmap);
}

bool WriteAll(HANDLE file, const void* data, DWORD size) {
    DWORD written = 0;
    return WriteFile(file, data, size, &written, nullptr) && written == size;
}

void PathWithSuffix(const wchar_t* path, const wchar_t* suffix, wchar_t* out, size_t room) {
    swprintf(out, room, L"%ls%ls", path, suffix);
}

// Gives the file just written a last-write time of our own, later than any
// before it, so that a change by anyone else shows in the time or the size.
bool StampWrittenFile(HANDLE file, ULONGLONG size, SnapshotFileState* state) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULONGLONG stamp = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    stamp = std::max(stamp, state->lastWrite + 1);
    FILETIME when = {static_cast<DWORD>(stamp), static_cast<DWORD>(stamp >> 32)};
    if (!SetFileTime(file, nullptr, nullptr, &when)) return false;
    state->size = size;
    state->lastWrite = stamp;
    return true;
}

bool StillAsWeLeftIt(HANDLE file, const SnapshotFileState& state) {
    FILE_BASIC_INFO basic;
    LARGE_INTEGER size;
    return GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) &&
           GetFileSizeEx(file, &size) && static_cast<ULONGLONG>(size.QuadPart) == state.size &&
           static_cast<ULONGLONG>(basic.LastWriteTime.QuadPart) == state.lastWrite;
}

bool TransferAt(HANDLE file, ULONGLONG at, BYTE* data, DWORD size, bool write) {
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD done = 0;
    BOOL ok = write ? WriteFile(file, data, size, &done, &where) : ReadFile(file, data, size, &done, &where);
    return ok && done == size;
}

// Writes the new picture beside the snapshot and then puts it in the snapshot's
// place, so a failure at any step leaves the previous picture whole.
bool ReplaceSnapshotFile(const Capture& cap) {
    SnapshotFileState state = app.snapshotFile;
    app.snapshotFile.known = false;
    wchar_t fresh[MAX_PATH + 8];
    PathWithSuffix(app.snapshotPath, kNewSuffix, fresh, MAX_PATH + 8);
    HANDLE file = CreateFileW(fresh, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = WriteAll(file, &cap.file, sizeof cap.file) &&
              WriteAll(file, &cap.info, sizeof cap.info) &&
              WriteAll(file, cap.bits, cap.info.biSizeImage) &&
              StampWrittenFile(file, cap.file.bfSize, &state);
    ok = CloseHandle(file) && ok;
    ok = ok && MoveFileExW(fresh, app.snapshotPath, MOVEFILE_REPLACE_EXISTING);
    if (!ok) {
        DeleteFileW(fresh);
        return false;
    }
    // A rename keeps the file's times, so the stamp still holds.
    app.loadFailureReported = 0;  // a new failure to load deserves a new box
    state.known = true;
    state.width = cap.info.biWidth;
    state.height = cap.info.biHeight;
    app.snapshotFile = state;
    return true;
}

// Writes only the pixels of `box` into the snapshot file, in place. False when
// the file is not known to hold this run's canvas at the current size, so the
// caller must write it whole.
bool PatchSnapshotFile(RECT box) {
    SnapshotFileState& known = app.snapshotFile;
    LONG width = app.clientRect.right - app.clientRect.left;
    LONG height = app.clientRect.bottom - app.clientRect.top;
    if (!known.known || known.width != width || known.height != height) return false;
    if (!IntersectRect(&box, &box, &app.clientRect)) return true;  // nothing on the canvas changed

    HANDLE file = CreateFileW(app.snapshotPath, GENERIC_WRITE | GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    Capture cap;
    if (file == INVALID_HANDLE_VALUE || !StillAsWeLeftIt(file, known) ||
        !BeginCapture(app.drawDc, box, &cap)) {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        known.known = false;
        return false;
    }
    // Both are bottom-up, so capture row i is file row (height - box.bottom + i). The rows
    // between the box's edges are read and written back as one span: one read and one
    // write cost far less than a call for every row.
    const DWORD fileRow = SnapshotRowBytes(width);
    const DWORD capRow = SnapshotRowBytes(box.right - box.left);
    const DWORD rows = static_cast<DWORD>(box.bottom - box.top);
    const ULONGLONG at = 54 + static_cast<ULONGLONG>(height - box.bottom) * fileRow;
    std::vector<BYTE> span(static_cast<size_t>(rows) * fileRow);
    bool ok = TransferAt(file, at, span.data(), static_cast<DWORD>(span.size()), false);
    for (DWORD i = 0; ok && i < rows; ++i)
        memcpy(&span[i * fileRow + 3 * box.left], static_cast<const BYTE*>(cap.bits) + i * capRow,
               3 * static_cast<size_t>(box.right - box.left));
    EndCapture(&cap);
    ok = ok && TransferAt(file, at, span.data(), static_cast<DWORD>(span.size()), true) &&
         StampWrittenFile(file, known.size, &known);
    ok = CloseHandle(file) && ok;
    // A failed patch leaves a valid file, at worst without part of this segment;
    // the next snapshot then writes it whole.
    if (!ok) known.known = false;
    return true;
}

}  // namespace

DWORD SnapshotRowBytes(LONG width) {
    return ((static_cast<DWORD>(width) * 24 + 31) / 32) * 4;
}

void FillSnapshotHeaders(LONG width, LONG height, BITMAPFILEHEADER* file, BITMAPINFOHEADER* info) {
    DWORD pixelBytes = SnapshotRowBytes(width) * static_cast<DWORD>(height);
    ZeroMemory(file, sizeof *file);
    file->bfType = 0x4D42;
    file->bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
    file->bfSize = file->bfOffBits + pixelBytes;
    ZeroMemory(info, sizeof *info);
    info->biSize = sizeof(BITMAPINFOHEADER);
    info->biWidth = width;
    info->biHeight = height;
    info->biPlanes = 1;
    info->biBitCount = 24;
    info->biCompression = BI_RGB;
    info->biSizeImage = pixelBytes;
}

bool CaptureSnapshotBytes(HDC dc, RECT area, std::vector<BYTE>* bytes) {
    Capture cap;
    if (!BeginCapture(dc, area, &cap)) return false;
    const BYTE* file = reinterpret_cast<const BYTE*>(&cap.file);
    const BYTE* info = reinterpret_cast<const BYTE*>(&cap.info);
    const BYTE* bits = static_cast<const BYTE*>(cap.bits);
    bytes->assign(file, file + sizeof cap.file);
    bytes->insert(bytes->end(), info, info + sizeof cap.info);
    if (bits) bytes->insert(bytes->end(), bits, bits + cap.info.biSizeImage);
    EndCapture(&cap);
    return true;
}

void PrepareWorkDir() {
    // The first copy owns the well-known snapshot path; a copy started while it
    // runs keeps a file of its own. The mutex dies with its process, so a
    // crashed copy never blocks the path.
    app.instanceMutex = CreateMutexW(nullptr, FALSE, kInstanceMutex);
    if (app.instanceMutex && GetLastError() == ERROR_ALREADY_EXISTS)
        swprintf(app.snapshotPath, MAX_PATH, L"%ls\\temp-%lu.bmp", kWorkDir, GetCurrentProcessId());
    else
        wcscpy_s(app.snapshotPath, MAX_PATH, kSnapshotPath);
    CreateDirectoryW(kWorkDir, nullptr);
}

void RemoveWorkDir() {
    wchar_t fresh[MAX_PATH + 8];
    PathWithSuffix(app.snapshotPath, kNewSuffix, fresh, MAX_PATH + 8);
    DeleteFileW(fresh);
    DeleteFileW(app.snapshotPath);
    RemoveDirectoryW(kWorkDir);  // fails, as it should, while anything else is inside
}

static void WriteWholeSnapshot(RECT area, bool blank) {
    Capture cap;
    if (!BeginCapture(app.drawDc, area, &cap, blank)) return;  // nothing to write: keep the old picture
    ReplaceSnapshotFile(cap);
    EndCapture(&cap);
}

void SaveCanvasSnapshot(RECT area) { WriteWholeSnapshot(area, false); }

void SaveBlankSnapshot(RECT area) { WriteWholeSnapshot(area, true); }

void SaveCanvasSegment(POINT from, POINT to) {
    // The box holds both end points, widened by one pixel for the pen.
    RECT box = {std::min(from.x, to.x) - 1, std::min(from.y, to.y) - 1,
                std::max(from.x, to.x) + 2, std::max(from.y, to.y) + 2};
    if (!PatchSnapshotFile(box)) SaveCanvasSnapshot(app.clientRect);
}
