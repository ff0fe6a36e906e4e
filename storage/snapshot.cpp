#include "storage/snapshot.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "app/app_state.h"
#include "app/error_box.h"
#include "storage/history.h"
#include "storage/workfiles.h"

namespace {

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
    // Without a DC to copy into, the bitmap would be written as it was made: black.
    HDC memDc = CreateCompatibleDC(dc);
    if (!memDc) {
        DeleteObject(cap->bitmap);
        cap->bitmap = nullptr;
        return false;
    }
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

// Gives the file just written a last-write time of our own, later than any
// before it, so that a change by anyone else shows in the time or the size.
bool StampWrittenFile(HANDLE file, ULONGLONG size, SnapshotFileState* state) {
    if (!StampFile(file, &state->lastWrite)) return false;
    state->size = size;
    return true;
}

bool StillAsWeLeftIt(const BY_HANDLE_FILE_INFORMATION& info, const SnapshotFileState& state) {
    return FileSizeOf(info) == state.size && LastWriteOf(info) == state.lastWrite;
}

bool TransferAt(HANDLE file, ULONGLONG at, BYTE* data, DWORD size, bool write) {
    return write ? WriteAt(file, at, data, size) : ReadAt(file, at, data, size);
}

// The whole picture from the start of an open file, which it then ends.
bool WritePicture(HANDLE file, const Capture& cap, SnapshotFileState* state) {
    return WriteAll(file, &cap.file, sizeof cap.file) &&
           WriteAll(file, &cap.info, sizeof cap.info) &&
           WriteAll(file, cap.bits, cap.info.biSizeImage) && SetEndOfFile(file) &&
           StampWrittenFile(file, cap.file.bfSize, state);
}

void CaptureBytes(const Capture& cap, std::vector<BYTE>* bytes) {
    const BYTE* file = reinterpret_cast<const BYTE*>(&cap.file);
    const BYTE* info = reinterpret_cast<const BYTE*>(&cap.info);
    const BYTE* bits = static_cast<const BYTE*>(cap.bits);
    bytes->assign(file, file + sizeof cap.file);
    bytes->insert(bytes->end(), info, info + sizeof cap.info);
    if (bits) bytes->insert(bytes->end(), bits, bits + cap.info.biSizeImage);
}

// Writes the new picture into a fresh file that then takes the snapshot's name,
// so a failure at any step leaves the previous picture whole. Where another
// program holds the snapshot open, the name cannot be taken: the picture then
// goes into the snapshot file itself, which is ours. When neither works the
// picture is kept in memory, painted from there, and written by the next try.
bool ReplaceSnapshotFile(const Capture& cap) {
    SnapshotFileState state = app.snapshotFile;
    app.snapshotFile.known = false;
    bool stored = false;
    wchar_t fresh[MAX_PATH];
    HANDLE file = CreateWorkFile(app.snapshotPath, kNewSuffix, fresh);
    if (file != INVALID_HANDLE_VALUE) {
        // A rename keeps the file's times, so the stamp still holds.
        stored = WritePicture(file, cap, &state) && RenameWorkFile(file, fresh, app.snapshotPath);
        CloseHandle(file);
        if (!stored) DeleteWorkFile(fresh);
    }
    if (!stored) {
        HANDLE own = OpenWorkFile(app.snapshotPath, GENERIC_WRITE, nullptr);
        if (own != INVALID_HANDLE_VALUE) {
            stored = WritePicture(own, cap, &state);
            stored = CloseHandle(own) && stored;
        }
    }
    if (!stored) {
        CaptureBytes(cap, &app.heldPicture);
        app.storeFailed = 1;
        return false;
    }
    app.heldPicture.clear();
    app.storeFailed = 0;
    app.storeFailureReported = 0;  // a new failure deserves a new box
    app.loadFailureReported = 0;
    state.known = true;
    state.width = cap.info.biWidth;
    state.height = cap.info.biHeight;
    app.snapshotFile = state;
    return true;
}

// The box a line from `from` to `to` can paint in, widened by `margin` for the
// pen and for rounding, cut to the canvas; false when none of it is on the canvas.
bool LineBox(POINT from, POINT to, LONG margin, RECT* box) {
    RECT around = {std::min(from.x, to.x) - margin, std::min(from.y, to.y) - margin,
                   std::max(from.x, to.x) + margin + 1, std::max(from.y, to.y) + margin + 1};
    return IntersectRect(box, &around, &app.clientRect) != 0;
}

// The boxes a long line is patched in: a slanted line's box is mostly pixels it
// never touched, so the line is cut into pieces, each with a box of its own,
// about so many pixels in each at most, which capture and compare cost.
const LONG kPieceArea = 16384;

std::vector<RECT> PieceBoxes(POINT from, POINT to) {
    const LONG dx = std::labs(to.x - from.x), dy = std::labs(to.y - from.y);
    const LONG pieces = std::max(1L, static_cast<LONG>(std::ceil(std::sqrt(static_cast<double>(dx) * dy / kPieceArea))));
    std::vector<RECT> boxes;
    for (LONG i = 0; i < pieces; ++i) {
        // Each piece's ends are rounded to pixels, so its box has a pixel more round it.
        POINT a = {from.x + MulDiv(to.x - from.x, i, pieces), from.y + MulDiv(to.y - from.y, i, pieces)};
        POINT b = {from.x + MulDiv(to.x - from.x, i + 1, pieces), from.y + MulDiv(to.y - from.y, i + 1, pieces)};
        RECT box;
        if (LineBox(a, b, pieces > 1 ? 2 : 1, &box)) boxes.push_back(box);
    }
    return boxes;
}

// A box of many rows each a page or more long goes through a view of the
// file, so only the pages the line crosses are touched; smaller ones are read
// and written whole, which here costs less than making a view.
bool MappedPatch(RECT box, LONG width) {
    return box.bottom - box.top > 32 && SnapshotRowBytes(width) >= 4096;
}

// Without a view: the rows of `box`, read from the file and written back as one span: one read
// and one write cost far less than a call for every row.
bool PatchSpan(HANDLE file, RECT box, LONG width, LONG height, bool* wrote) {
    Capture cap;
    if (!BeginCapture(app.drawDc, box, &cap)) return false;
    // Both are bottom-up, so capture row i is file row (height - box.bottom + i).
    const DWORD fileRow = SnapshotRowBytes(width);
    const DWORD capRow = SnapshotRowBytes(box.right - box.left);
    const DWORD rows = static_cast<DWORD>(box.bottom - box.top);
    const ULONGLONG at = 54 + static_cast<ULONGLONG>(height - box.bottom) * fileRow;
    std::vector<BYTE> span(static_cast<size_t>(rows) * fileRow);
    bool ok = snapshotTransfer(file, at, span.data(), static_cast<DWORD>(span.size()), false);
    if (ok) RecordPatch(width, height, box, span.data() + 3 * box.left, fileRow,
                        static_cast<const BYTE*>(cap.bits), capRow);
    for (DWORD i = 0; ok && i < rows; ++i)
        memcpy(&span[i * fileRow + 3 * box.left], static_cast<const BYTE*>(cap.bits) + i * capRow,
               3 * static_cast<size_t>(box.right - box.left));
    EndCapture(&cap);
    *wrote = ok;
    return ok && snapshotTransfer(file, at, span.data(), static_cast<DWORD>(span.size()), true);
}

// The pieces captured one after another into one bitmap and copied into the
// file's mapped pixels, row by row and only where a row changed. A piece that cannot be
// captured stops it there: the file then holds the pieces before it, each
// recorded, and the caller writes the rest whole.
bool PatchMapped(BYTE* pixels, const std::vector<RECT>& boxes, LONG width, LONG height, bool* wrote) {
    LONG most = 0, tallest = 0;
    for (const RECT& b : boxes) {
        most = std::max(most, b.right - b.left);
        tallest = std::max(tallest, b.bottom - b.top);
    }
    Capture cap;
    RECT whole = {0, 0, most, tallest};
    if (boxes.empty()) return true;
    if (!BeginCapture(app.drawDc, whole, &cap)) return false;
    HDC memDc = CreateCompatibleDC(app.drawDc);
    HGDIOBJ old = SelectObject(memDc, cap.bitmap);
    const DWORD fileRow = SnapshotRowBytes(width);
    const DWORD capRow = SnapshotRowBytes(most);
    bool ok = true;
    for (size_t n = 0; ok && n < boxes.size(); ++n) {
        const RECT& b = boxes[n];
        const LONG cols = b.right - b.left, rows = b.bottom - b.top;
        ok = snapshotCapture(memDc, cols, rows, app.drawDc, b.left, b.top);
        if (!ok) break;
        // The piece fills the bitmap's top rows, which lie last in it.
        const BYTE* after = static_cast<const BYTE*>(cap.bits) + static_cast<size_t>(tallest - rows) * capRow;
        BYTE* before = pixels + static_cast<size_t>(height - b.bottom) * fileRow + 3 * static_cast<size_t>(b.left);
        RecordPatch(width, height, b, before, fileRow, after, capRow);
        for (LONG i = 0; i < rows; ++i) {
            BYTE* to = before + static_cast<size_t>(i) * fileRow;
            const BYTE* from = after + static_cast<size_t>(i) * capRow;
            if (memcmp(to, from, 3 * static_cast<size_t>(cols)) != 0) {
                memcpy(to, from, 3 * static_cast<size_t>(cols));
                *wrote = true;
            }
        }
    }
    SelectObject(memDc, old);
    DeleteDC(memDc);
    EndCapture(&cap);
    return ok;
}

// Writes only the pixels the segment may have changed into the snapshot file,
// in place. False when the file is not known to hold this run's canvas at the
// current size, or the patch failed, so the caller must write it whole; the
// file is then still known when all it holds of the patch is recorded.
bool PatchSnapshotFile(POINT from, POINT to) {
    SnapshotFileState& known = app.snapshotFile;
    LONG width = app.clientRect.right - app.clientRect.left;
    LONG height = app.clientRect.bottom - app.clientRect.top;
    if (!known.known || known.width != width || known.height != height) return false;
    RECT box;
    if (!LineBox(from, to, 1, &box)) return true;  // nothing on the canvas changed

    BY_HANDLE_FILE_INFORMATION info;
    HANDLE file = OpenWorkFile(app.snapshotPath, GENERIC_WRITE | GENERIC_READ, &info);
    const bool asLeft = file != INVALID_HANDLE_VALUE && StillAsWeLeftIt(info, known);
    bool wrote = false;  // until then a failure leaves the file as it was
    bool ok = false;
    if (asLeft) {
        HANDLE mapping = nullptr;
        BYTE* view = MappedPatch(box, width) ? MapSnapshot(file, &mapping) : nullptr;
        if (view) {
            ok = PatchMapped(view + 54, PieceBoxes(from, to), width, height, &wrote);
            UnmapSnapshot(view, mapping);
            // Whatever went in is recorded: stamped, the file is known as it is.
            if (!ok && wrote && !StampWrittenFile(file, known.size, &known)) known.known = false;
        } else {
            ok = PatchSpan(file, box, width, height, &wrote);
            if (!ok && wrote) known.known = false;
        }
        ok = ok && StampWrittenFile(file, known.size, &known);
    }
    if (file != INVALID_HANDLE_VALUE) ok = CloseHandle(file) && ok;
    if (!ok && file != INVALID_HANDLE_VALUE && !asLeft) known.known = false;
    SnapshotPatched(ok);
    return ok;
}

bool CaptureAt(HDC to, int width, int height, HDC from, int x, int y) {
    return BitBlt(to, 0, 0, width, height, from, x, y, SRCCOPY) != 0;
}

}  // namespace

// In 64 bits: width * 24 wraps round in 32 from a width of 178956971 up.
DWORD SnapshotRowBytes(LONG width) {
    return static_cast<DWORD>((static_cast<ULONGLONG>(static_cast<DWORD>(width)) * 24 + 31) / 32 * 4);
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

bool IsSnapshotImage(const BYTE* bytes, ULONGLONG size) {
    BITMAPFILEHEADER file, wantFile;
    BITMAPINFOHEADER info, wantInfo;
    const ULONGLONG headers = sizeof file + sizeof info;
    if (size < headers) return false;
    memcpy(&file, bytes, sizeof file);
    memcpy(&info, bytes + sizeof file, sizeof info);
    if (info.biWidth < 0 || info.biHeight < 0) return false;
    // In 64 bits: a stranger's width and height can make 32-bit products wrap
    // round to a size that fits.
    const ULONGLONG pixels = (static_cast<ULONGLONG>(info.biWidth) * 24 + 31) / 32 * 4 *
                             static_cast<ULONGLONG>(info.biHeight);
    if (pixels > MAXDWORD - headers || size != headers + pixels) return false;
    FillSnapshotHeaders(info.biWidth, info.biHeight, &wantFile, &wantInfo);
    return memcmp(&file, &wantFile, sizeof file) == 0 && memcmp(&info, &wantInfo, sizeof info) == 0;
}

bool CaptureSnapshotBytes(HDC dc, RECT area, std::vector<BYTE>* bytes) {
    Capture cap;
    if (!BeginCapture(dc, area, &cap)) return false;
    CaptureBytes(cap, bytes);
    EndCapture(&cap);
    return true;
}

bool (*snapshotTransfer)(HANDLE, ULONGLONG, BYTE*, DWORD, bool) = TransferAt;
bool (*snapshotCapture)(HDC, int, int, HDC, int, int) = CaptureAt;

static void WriteWholeSnapshot(RECT area, bool blank) {
    Capture cap;
    if (!BeginCapture(app.drawDc, area, &cap, blank)) return;  // nothing to write: keep the old picture
    BeforeWholeSnapshot(blank, cap.info);
    bool stored = ReplaceSnapshotFile(cap);
    AfterWholeSnapshot(blank, stored, cap.info, cap.bits);
    EndCapture(&cap);
}

void SaveCanvasSnapshot(RECT area) { WriteWholeSnapshot(area, false); }

void SaveBlankSnapshot(RECT area) { WriteWholeSnapshot(area, true); }

void SaveCanvasSegment(POINT from, POINT to) {
    if (!PatchSnapshotFile(from, to)) SaveCanvasSnapshot(app.clientRect);
}

HANDLE OpenSnapshotAsLeft(DWORD access) {
    if (!app.snapshotFile.known || !app.heldPicture.empty()) return INVALID_HANDLE_VALUE;
    BY_HANDLE_FILE_INFORMATION info;
    HANDLE file = OpenWorkFile(app.snapshotPath, access, &info);
    if (file != INVALID_HANDLE_VALUE && !StillAsWeLeftIt(info, app.snapshotFile)) {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

// A view is made and dropped for each change: one kept would hold the file
// open, and another program could then no longer open it as it can now.
BYTE* MapSnapshot(HANDLE file, HANDLE* mapping) {
    *mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    BYTE* view = *mapping ? static_cast<BYTE*>(MapViewOfFile(*mapping, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
    if (!view && *mapping) {
        CloseHandle(*mapping);
        *mapping = nullptr;
    }
    return view;
}

void UnmapSnapshot(BYTE* view, HANDLE mapping) {
    if (view) UnmapViewOfFile(view);
    if (mapping) CloseHandle(mapping);
}

bool StampSnapshotFile(HANDLE file) {
    if (StampWrittenFile(file, app.snapshotFile.size, &app.snapshotFile)) return true;
    app.snapshotFile.known = false;
    return false;
}

bool ReplaceSnapshotBytes(const std::vector<BYTE>& bytes) {
    Capture cap = {};
    if (bytes.size() < sizeof cap.file + sizeof cap.info) return false;
    memcpy(&cap.file, bytes.data(), sizeof cap.file);
    memcpy(&cap.info, bytes.data() + sizeof cap.file, sizeof cap.info);
    if (bytes.size() != sizeof cap.file + sizeof cap.info + static_cast<size_t>(cap.info.biSizeImage)) return false;
    cap.bits = const_cast<BYTE*>(bytes.data()) + sizeof cap.file + sizeof cap.info;
    return ReplaceSnapshotFile(cap);
}

void ReportStoreFailure() {
    if (!app.storeFailed || app.storeFailureReported) return;
    app.storeFailureReported = 1;
    ShowErrorBox(L"Failed to store image");
}
