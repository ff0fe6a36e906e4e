#include "storage/picture/snapshot_patch.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/app_state.h"
#include "storage/picture/capture.h"
#include "storage/files/workfiles.h"

namespace {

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

// Rows a page or more long go through a view of the file, so only the pages
// the line crosses are touched, kept for the rest of the stroke: a stroke
// pays for making it once. A small box is read and written whole, which costs
// less than making a view, but only once a stroke: a stroke that goes on is
// worth one.
bool MappedPatch(RECT box, LONG width) {
    const bool goesOn = app.strokeActive && app.snapshot.spansWithoutView > 0;
    return SnapshotRowBytes(width) >= 4096 && (goesOn || box.bottom - box.top > 32);
}

// Without a view: the rows of `box`, read from the file and written back as one span: one read
// and one write cost far less than a call for every row.
bool PatchSpan(HANDLE file, RECT box, LONG width, LONG height, const SnapshotReport& report, bool* wrote) {
    Capture cap;
    if (!BeginCapture(app.drawDc, box, &cap)) return false;
    // Both are bottom-up, so capture row i is file row (height - box.bottom + i).
    const DWORD fileRow = SnapshotRowBytes(width);
    const DWORD capRow = SnapshotRowBytes(box.right - box.left);
    const DWORD rows = static_cast<DWORD>(box.bottom - box.top);
    const ULONGLONG at = kSnapshotHeaderBytes + static_cast<ULONGLONG>(height - box.bottom) * fileRow;
    std::vector<BYTE> span(static_cast<size_t>(rows) * fileRow);
    bool ok = snapshotTransfer(file, at, span.data(), static_cast<DWORD>(span.size()), false);
    if (ok && report.piece)
        report.piece(report.context, width, height, box, span.data() + 3 * box.left, fileRow,
                     static_cast<const BYTE*>(cap.bits), capRow);
    for (DWORD i = 0; ok && i < rows; ++i)
        memcpy(&span[i * fileRow + 3 * static_cast<DWORD>(box.left)], static_cast<const BYTE*>(cap.bits) + i * capRow,
               3 * static_cast<size_t>(box.right - box.left));
    EndCapture(&cap);
    *wrote = ok;
    return ok && snapshotTransfer(file, at, span.data(), static_cast<DWORD>(span.size()), true);
}

// The pieces captured one after another into one bitmap and copied into the
// file's mapped pixels, row by row and only where a row changed. A piece that cannot be
// captured stops it there: the file then holds the pieces before it, each
// recorded, and the caller writes the rest whole.
bool PatchMapped(BYTE* pixels, const std::vector<RECT>& boxes, LONG width, LONG height,
                 const SnapshotReport& report, bool* wrote) {
    LONG most = 0, tallest = 0;
    for (const RECT& b : boxes) {
        most = std::max(most, b.right - b.left);
        tallest = std::max(tallest, b.bottom - b.top);
    }
    Capture cap;
    RECT whole = {0, 0, most, tallest};
    if (boxes.empty()) return true;
    if (!BeginCapture(app.drawDc, whole, &cap, true)) return false;  // the pieces are captured below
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
        if (report.piece) report.piece(report.context, width, height, b, before, fileRow, after, capRow);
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

bool CaptureAt(HDC to, int width, int height, HDC from, int x, int y) {
    return BitBlt(to, 0, 0, width, height, from, x, y, SRCCOPY) != 0;
}

}  // namespace

bool (*snapshotCapture)(HDC, int, int, HDC, int, int) = CaptureAt;
bool (*stampPatchedSnapshot)(HANDLE, ULONGLONG, SnapshotFileState*) = StampWrittenFile;

// In place, when the file holds this run's canvas at the current size; the
// file is then still known when all it holds of a failed patch is reported.
PatchOutcome PatchSnapshot(POINT from, POINT to, const SnapshotReport& report) {
    SnapshotFileState& known = app.snapshot.file;
    LONG width = app.clientRect.right - app.clientRect.left;
    LONG height = app.clientRect.bottom - app.clientRect.top;
    if (!known.known || known.width != width || known.height != height) return kPatchNotTried;
    RECT box;
    if (!LineBox(from, to, 1, &box)) return kPatchNothing;

    bool wrote = false;  // until then a failure leaves the file as it was
    HANDLE held = INVALID_HANDLE_VALUE;
    BYTE* view = KeptSnapshotView(&held);
    if (!view && MappedPatch(box, width)) view = KeepSnapshotView(&held);
    if (view) {
        bool ok = PatchMapped(view + kSnapshotHeaderBytes, PieceBoxes(from, to), width, height, report, &wrote);
        // Whatever went in is recorded: stamped, the file is known as it is.
        if (!ok && wrote && !stampPatchedSnapshot(held, known.size, &known)) known.known = false;
        ok = ok && stampPatchedSnapshot(held, known.size, &known);
        return ok ? kPatchDone : kPatchFailed;
    }

    BY_HANDLE_FILE_INFORMATION info;
    HANDLE file = OpenWorkFile(app.folder.snapshotPath, GENERIC_WRITE | GENERIC_READ, &info);
    const bool asLeft = file != INVALID_HANDLE_VALUE && StillAsWeLeftIt(info, known);
    bool ok = false;
    if (asLeft) {
        ++app.snapshot.spansWithoutView;
        ok = PatchSpan(file, box, width, height, report, &wrote);
        if (!ok && wrote) known.known = false;
        ok = ok && stampPatchedSnapshot(file, known.size, &known);
    }
    if (file != INVALID_HANDLE_VALUE) ok = CloseHandle(file) && ok;
    if (!ok && file != INVALID_HANDLE_VALUE && !asLeft) known.known = false;
    return ok ? kPatchDone : kPatchFailed;
}
