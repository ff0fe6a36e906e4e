#include "storage/snapshot.h"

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

bool BeginCapture(HDC dc, RECT area, Capture* cap) {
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
    BitBlt(memDc, 0, 0, width, height, dc, area.left, area.top, SRCCOPY);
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

// Writes the new picture beside the snapshot and then puts it in the snapshot's
// place, so a failure at any step leaves the previous picture whole.
bool ReplaceSnapshotFile(const Capture& cap) {
    wchar_t fresh[MAX_PATH + 8];
    PathWithSuffix(app.snapshotPath, kNewSuffix, fresh, MAX_PATH + 8);
    HANDLE file = CreateFileW(fresh, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = WriteAll(file, &cap.file, sizeof cap.file) &&
              WriteAll(file, &cap.info, sizeof cap.info) &&
              WriteAll(file, cap.bits, cap.info.biSizeImage);
    ok = CloseHandle(file) && ok;
    ok = ok && MoveFileExW(fresh, app.snapshotPath, MOVEFILE_REPLACE_EXISTING);
    if (!ok) DeleteFileW(fresh);
    return ok;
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

void SaveCanvasSnapshot(RECT area) {
    Capture cap;
    if (!BeginCapture(app.drawDc, area, &cap)) return;  // nothing to write: keep the old picture
    ReplaceSnapshotFile(cap);
    EndCapture(&cap);
}

void PaintFromSnapshot(HWND window) {
    PAINTSTRUCT ps;
    app.drawDc = BeginPaint(window, &ps);
    HBITMAP picture = static_cast<HBITMAP>(
        LoadImageW(nullptr, app.snapshotPath, IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
    if (!picture) {
        // The box has no owner, so repaints go on while it is open: one box is enough.
        if (!app.loadErrorShown) {
            app.loadErrorShown = 1;
            MessageBoxW(nullptr, L"Failed to load image", app.title, MB_ICONERROR);
            app.loadErrorShown = 0;
        }
    } else {
        HDC memDc = CreateCompatibleDC(app.drawDc);
        HGDIOBJ old = SelectObject(memDc, picture);
        BITMAP info = {};
        GetObjectW(picture, sizeof info, &info);
        BitBlt(app.drawDc, 0, 0, info.bmWidth, info.bmHeight, memDc, 0, 0, SRCCOPY);
        SelectObject(memDc, old);
        DeleteDC(memDc);
        DeleteObject(picture);
    }
    EndPaint(window, &ps);
}
