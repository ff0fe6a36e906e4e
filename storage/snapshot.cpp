#include "storage/snapshot.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "app/app_state.h"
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

// Writes only the pixels of `box` into the snapshot file, in place. False when
// the file is not known to hold this run's canvas at the current size, or the
// patch failed, so the caller must write it whole.
bool PatchSnapshotFile(RECT box) {
    SnapshotFileState& known = app.snapshotFile;
    LONG width = app.clientRect.right - app.clientRect.left;
    LONG height = app.clientRect.bottom - app.clientRect.top;
    if (!known.known || known.width != width || known.height != height) return false;
    if (!IntersectRect(&box, &box, &app.clientRect)) return true;  // nothing on the canvas changed

    BY_HANDLE_FILE_INFORMATION info;
    HANDLE file = OpenWorkFile(app.snapshotPath, GENERIC_WRITE | GENERIC_READ, &info);
    Capture cap;
    bool ok = file != INVALID_HANDLE_VALUE && StillAsWeLeftIt(info, known) &&
              BeginCapture(app.drawDc, box, &cap);
    if (ok) {
        // Both are bottom-up, so capture row i is file row (height - box.bottom + i). The rows
        // between the box's edges are read and written back as one span: one read and one
        // write cost far less than a call for every row.
        const DWORD fileRow = SnapshotRowBytes(width);
        const DWORD capRow = SnapshotRowBytes(box.right - box.left);
        const DWORD rows = static_cast<DWORD>(box.bottom - box.top);
        const ULONGLONG at = 54 + static_cast<ULONGLONG>(height - box.bottom) * fileRow;
        std::vector<BYTE> span(static_cast<size_t>(rows) * fileRow);
        ok = snapshotTransfer(file, at, span.data(), static_cast<DWORD>(span.size()), false);
        if (ok) RecordPatch(width, height, box, span.data(), fileRow, cap.bits, capRow);
        for (DWORD i = 0; ok && i < rows; ++i)
            memcpy(&span[i * fileRow + 3 * box.left], static_cast<const BYTE*>(cap.bits) + i * capRow,
                   3 * static_cast<size_t>(box.right - box.left));
        EndCapture(&cap);
        ok = ok && snapshotTransfer(file, at, span.data(), static_cast<DWORD>(span.size()), true) &&
             StampWrittenFile(file, known.size, &known);
    }
    if (file != INVALID_HANDLE_VALUE) ok = CloseHandle(file) && ok;
    if (!ok) known.known = false;
    SnapshotPatched(ok);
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

static void WriteWholeSnapshot(RECT area, bool blank) {
    Capture cap;
    if (!BeginCapture(app.drawDc, area, &cap, blank)) return;  // nothing to write: keep the old picture
    BeforeWholeSnapshot(blank, cap.info);
    bool stored = ReplaceSnapshotFile(cap);
    AfterWholeSnapshot(blank, stored, cap.file, cap.info, cap.bits);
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
    MessageBoxW(nullptr, L"Failed to store image", app.title, MB_ICONERROR);
}
