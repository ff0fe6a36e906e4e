#include "storage/paint.h"

#include <cstring>
#include <memory>
#include <new>

#include "app/app_state.h"

namespace {

const DWORD kHeaderBytes = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);

// A picture in the program's own format: its info header and its row length.
struct OwnPicture {
    BITMAPINFOHEADER info;
    ULONGLONG row;
};

// True when `header` holds the 54 bytes the program writes for a picture of
// positive size, and the sizes in it agree with each other and with `length`,
// the size of the whole file. Sizes are worked out in 64 bits: a stranger's
// width and height can make 32-bit products wrap round to a size that fits.
bool ReadOwnHeader(const BYTE* header, ULONGLONG length, OwnPicture* picture) {
    BITMAPFILEHEADER file;
    BITMAPINFOHEADER& info = picture->info;
    std::memcpy(&file, header, sizeof file);
    std::memcpy(&info, header + sizeof file, sizeof info);
    if (file.bfType != 0x4D42 || file.bfReserved1 != 0 || file.bfReserved2 != 0 ||
        file.bfOffBits != kHeaderBytes || info.biSize != sizeof info || info.biWidth <= 0 ||
        info.biHeight <= 0 || info.biPlanes != 1 || info.biBitCount != 24 ||
        info.biCompression != BI_RGB || info.biXPelsPerMeter != 0 || info.biYPelsPerMeter != 0 ||
        info.biClrUsed != 0 || info.biClrImportant != 0)
        return false;
    // Below 2^33 and 2^31: the product stays below 2^64.
    picture->row = (static_cast<ULONGLONG>(info.biWidth) * 24 + 31) / 32 * 4;
    const ULONGLONG pixels = picture->row * static_cast<ULONGLONG>(info.biHeight);
    return pixels == info.biSizeImage && file.bfSize == kHeaderBytes + pixels && length == file.bfSize;
}

// The part of `area` the picture covers; false when it covers none of it.
bool CoveredPart(const OwnPicture& picture, RECT area, RECT* part) {
    RECT all = {0, 0, picture.info.biWidth, picture.info.biHeight};
    return IntersectRect(part, &area, &all) != 0;
}

// Where the rows of `part` begin in the file: the rows are stored bottom-up,
// so they run from the file row of part.bottom - 1 to that of part.top.
ULONGLONG RowsOffset(const OwnPicture& picture, RECT part) {
    return kHeaderBytes + static_cast<ULONGLONG>(picture.info.biHeight - part.bottom) * picture.row;
}

// Draws `part` from `rows`, the picture's rows between its top and bottom
// edges, described as a bottom-up picture of just those rows.
void DrawRows(HDC dc, const OwnPicture& picture, RECT part, const BYTE* rows) {
    BITMAPINFOHEADER band = picture.info;
    band.biHeight = part.bottom - part.top;
    band.biSizeImage = static_cast<DWORD>(picture.row * static_cast<ULONGLONG>(band.biHeight));
    SetDIBitsToDevice(dc, part.left, part.top, static_cast<DWORD>(part.right - part.left),
                      static_cast<DWORD>(band.biHeight), part.left, 0, 0, static_cast<UINT>(band.biHeight),
                      rows, reinterpret_cast<const BITMAPINFO*>(&band), DIB_RGB_COLORS);
}

bool ReadAt(HANDLE file, ULONGLONG at, BYTE* data, DWORD size) {
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD done = 0;
    return ReadFile(file, data, size, &done, &where) && done == size;
}

// The held picture is the program's own, but its header is checked all the
// same, so that no row is ever read from outside it.
void DrawHeldPicture(HDC dc, RECT area) {
    const std::vector<BYTE>& held = app.heldPicture;
    OwnPicture picture;
    RECT part;
    if (held.size() < kHeaderBytes || !ReadOwnHeader(held.data(), held.size(), &picture) ||
        !CoveredPart(picture, area, &part))
        return;
    DrawRows(dc, picture, part, held.data() + RowsOffset(picture, part));
}

}  // namespace

bool DrawSnapshotRows(HDC dc, RECT area) {
    // Sharing everything, as LoadImageW does: a reader must never stop the
    // snapshot from being replaced.
    HANDLE file = CreateFileW(app.snapshotPath, GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BYTE header[kHeaderBytes];
    LARGE_INTEGER length;
    OwnPicture picture;
    bool ok = GetFileSizeEx(file, &length) && ReadAt(file, 0, header, kHeaderBytes) &&
              ReadOwnHeader(header, static_cast<ULONGLONG>(length.QuadPart), &picture);
    RECT part;
    if (ok && CoveredPart(picture, area, &part)) {
        // The whole span in one read: one call costs far less than one a row. Its
        // size is below 4 GB, as the checked sizes are; a file that has shrunk
        // since, or a span with no memory for it, is left to LoadImageW.
        const DWORD size = static_cast<DWORD>(picture.row * static_cast<ULONGLONG>(part.bottom - part.top));
        std::unique_ptr<BYTE[]> rows(new (std::nothrow) BYTE[size]);
        ok = rows && ReadAt(file, RowsOffset(picture, part), rows.get(), size);
        if (ok) DrawRows(dc, picture, part, rows.get());
    }
    CloseHandle(file);
    return ok;
}

void DrawLoadedSnapshot(HDC dc) {
    HBITMAP picture = static_cast<HBITMAP>(
        LoadImageW(nullptr, app.snapshotPath, IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
    if (!picture) {
        // Repaints go on while the box is open, and closing it reactivates the window,
        // which repaints: without this, a file that stays unloadable brings the box back forever.
        if (!app.loadFailureReported) {
            app.loadFailureReported = 1;
            MessageBoxW(nullptr, L"Failed to load image", app.title, MB_ICONERROR);
        }
        return;
    }
    app.loadFailureReported = 0;
    HDC memDc = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(memDc, picture);
    BITMAP info = {};
    GetObjectW(picture, sizeof info, &info);
    BitBlt(dc, 0, 0, info.bmWidth, info.bmHeight, memDc, 0, 0, SRCCOPY);
    SelectObject(memDc, old);
    DeleteDC(memDc);
    DeleteObject(picture);
}

void PaintFromSnapshot(HWND window) {
    PAINTSTRUCT ps;
    app.drawDc = BeginPaint(window, &ps);
    if (!app.heldPicture.empty()) {
        // The file is behind what was drawn: show what is held instead.
        DrawHeldPicture(app.drawDc, ps.rcPaint);
    } else if (DrawSnapshotRows(app.drawDc, ps.rcPaint)) {
        app.loadFailureReported = 0;
    } else {
        DrawLoadedSnapshot(app.drawDc);
    }
    EndPaint(window, &ps);
}
