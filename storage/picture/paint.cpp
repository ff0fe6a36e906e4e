#include "storage/picture/paint.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/app_state.h"
#include "core/error_box.h"
#include "storage/picture/snapshot_format.h"
#include "storage/files/workfiles.h"

namespace {

// A picture in the program's own format: its info header and its row length.
struct OwnPicture {
    BITMAPINFOHEADER info;
    ULONGLONG row;
};

// True when the header at `bytes`, of a file `length` bytes long, is that of a
// picture exactly as the program writes it. An empty one (a minimised window's)
// is the program's too: it covers nothing, so nothing is drawn.
bool ReadOwnHeader(const BYTE* bytes, ULONGLONG length, OwnPicture* picture) {
    if (!IsSnapshotImage(bytes, length)) return false;
    std::memcpy(&picture->info, bytes + sizeof(BITMAPFILEHEADER), sizeof picture->info);
    picture->row = SnapshotRowBytes(picture->info.biWidth);
    return true;
}

// The part of `area` the picture covers; false when it covers none of it.
bool CoveredPart(const OwnPicture& picture, RECT area, RECT* part) {
    RECT all = {0, 0, picture.info.biWidth, picture.info.biHeight};
    return IntersectRect(part, &area, &all) != 0;
}

// Four 24-bit pixels are three little-endian words; each becomes one 32-bit pixel.
void WidenRow(const BYTE* from, DWORD* to, LONG count) {
    LONG x = 0;
    for (; x + 4 <= count; x += 4, from += 12) {
        DWORD a, b, c;
        std::memcpy(&a, from, 4);
        std::memcpy(&b, from + 4, 4);
        std::memcpy(&c, from + 8, 4);
        to[x] = a & 0xFFFFFF;
        to[x + 1] = (a >> 24) | ((b & 0xFFFF) << 8);
        to[x + 2] = (b >> 16) | ((c & 0xFF) << 16);
        to[x + 3] = c >> 8;
    }
    for (; x < count; ++x, from += 3) to[x] = from[0] | (from[1] << 8) | (from[2] << 16);
}

// Where the rows come from: the held picture in memory, or the snapshot file,
// read a band at a time into a buffer small enough for the heap to keep.
struct RowSource {
    const BYTE* memory;
    HANDLE file;
    std::vector<BYTE> buffer;
};

// The `want` bytes of each of `rows` pixel rows, the first at `offset` into the
// pixels; `*stride` is set to the distance from one to the next. A band of
// mostly wanted bytes is read in one go, a narrow one row by row. Null when the
// file came short.
const BYTE* BandBytes(RowSource* source, ULONGLONG offset, LONG rows, ULONGLONG row, size_t want,
                      size_t* stride) {
    if (source->memory) {
        *stride = static_cast<size_t>(row);
        return source->memory + offset;
    }
    const ULONGLONG at = kSnapshotHeaderBytes + offset;
    std::vector<BYTE>& buffer = source->buffer;
    if (2 * want >= row) {
        *stride = static_cast<size_t>(row);
        buffer.resize(static_cast<size_t>(static_cast<ULONGLONG>(rows - 1) * row) + want);
        return ReadAt(source->file, at, buffer.data(), buffer.size()) ? buffer.data() : nullptr;
    }
    *stride = want;
    buffer.resize(static_cast<size_t>(rows) * want);
    for (LONG i = 0; i < rows; ++i)
        if (!ReadAt(source->file, at + static_cast<ULONGLONG>(i) * row, &buffer[static_cast<size_t>(i) * want], want))
            return nullptr;
    return buffer.data();
}

// Draws `part` of the picture. The rows go out in bands of 32-bit pixels, the
// screen's own format, which SetDIBitsToDevice only copies: handed 24-bit pixels,
// Wine takes about twice as long to convert them itself in a 64-bit process and
// five times in a 32-bit one. A band of 128 KB stays in the cache, in memory the
// heap already has. False when the file came short.
bool DrawRows(HDC dc, const OwnPicture& picture, RECT part, RowSource* source) {
    const LONG width = part.right - part.left;
    const LONG bandRows = std::min(std::max(32768 / width, 1L), part.bottom - part.top);
    std::vector<DWORD> band(static_cast<size_t>(width) * static_cast<size_t>(bandRows));
    BITMAPINFOHEADER info = {};
    info.biSize = sizeof info;
    info.biWidth = width;
    info.biPlanes = 1;
    info.biBitCount = 32;
    info.biCompression = BI_RGB;
    for (LONG top = part.top; top < part.bottom; top += bandRows) {
        const LONG rows = std::min(bandRows, part.bottom - top);
        // The band is bottom-up, as the file is: its first row is picture row
        // top + rows - 1, and each next one is the next in the file.
        const ULONGLONG first = static_cast<ULONGLONG>(picture.info.biHeight - top - rows) * picture.row +
                                3 * static_cast<ULONGLONG>(part.left);
        size_t stride;
        const BYTE* from = BandBytes(source, first, rows, picture.row, 3 * static_cast<size_t>(width), &stride);
        if (!from) return false;
        for (LONG i = 0; i < rows; ++i)
            WidenRow(from + static_cast<size_t>(i) * stride, &band[static_cast<size_t>(i) * static_cast<size_t>(width)], width);
        info.biHeight = rows;
        SetDIBitsToDevice(dc, part.left, top, static_cast<DWORD>(width), static_cast<DWORD>(rows), 0, 0, 0,
                          static_cast<UINT>(rows), band.data(), reinterpret_cast<const BITMAPINFO*>(&info),
                          DIB_RGB_COLORS);
    }
    return true;
}

// The held picture is the program's own, but its header is checked all the
// same, so that no row is ever read from outside it.
void DrawHeldPicture(HDC dc, RECT area) {
    const std::vector<BYTE>& held = app.snapshot.heldPicture;
    OwnPicture picture;
    RECT part;
    if (!ReadOwnHeader(held.data(), held.size(), &picture) || !CoveredPart(picture, area, &part)) return;
    RowSource source = {held.data() + kSnapshotHeaderBytes, nullptr, {}};
    DrawRows(dc, picture, part, &source);
}

}  // namespace

bool DrawSnapshotRows(HDC dc, RECT area) {
    HANDLE file = OpenForReading(app.folder.snapshotPath);
    if (file == INVALID_HANDLE_VALUE) return false;
    // Reads, not a mapped view: making and dropping a view takes more trips to
    // the Wine server than a small exposure takes to draw. The header is checked
    // against the length found first, and every read after it stays inside that
    // length, so a file cut shorter meanwhile just comes short.
    LARGE_INTEGER length;
    BYTE header[kSnapshotHeaderBytes];
    OwnPicture picture;
    bool ok = GetFileSizeEx(file, &length) && length.QuadPart >= kSnapshotHeaderBytes &&
              ReadAt(file, 0, header, kSnapshotHeaderBytes) &&
              ReadOwnHeader(header, static_cast<ULONGLONG>(length.QuadPart), &picture);
    RECT part;
    if (ok && CoveredPart(picture, area, &part)) {
        RowSource source = {nullptr, file, {}};
        ok = DrawRows(dc, picture, part, &source);
    }
    CloseHandle(file);
    return ok;
}

void DrawLoadedSnapshot(HDC dc) {
    // An exception to the file rules: this must read the file as Windows itself does.
    HBITMAP picture = static_cast<HBITMAP>(
        LoadImageW(nullptr, app.folder.snapshotPath, IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
    if (!picture) {
        // Repaints go on while the box is open, and closing it reactivates the window,
        // which repaints: without this, a file that stays unloadable brings the box back forever.
        if (!app.snapshot.loadFailureReported) {
            app.snapshot.loadFailureReported = 1;
            ShowErrorBox(L"Failed to load image");
        }
        return;
    }
    app.snapshot.loadFailureReported = 0;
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
    if (!app.snapshot.heldPicture.empty()) {
        // The file is behind what was drawn: show what is held instead.
        DrawHeldPicture(app.drawDc, ps.rcPaint);
    } else if (DrawSnapshotRows(app.drawDc, ps.rcPaint)) {
        app.snapshot.loadFailureReported = 0;
    } else {
        DrawLoadedSnapshot(app.drawDc);
    }
    EndPaint(window, &ps);
}
