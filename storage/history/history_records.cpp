/*
 * Turns pixel changes and whole pictures into history records, and turns those records back into
 * pixels of a snapshot image. On the way in, a stroke's changes become runs of pixels with both
 * sides coded, while a whole picture is coded first, put in as a step's before, and may get its
 * after later. On the way back, ParseStep splits a step's bytes into records that point into those
 * same bytes, and the decoding functions run the code once without output before they write from
 * it. Sizes read from a record are checked before they are used for allocation or addressing.
 * Nothing is shared between calls except the buffers the caller passes.
 */
#include "storage/history/history_records.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "storage/history/row_code.h"
#include "storage/picture/snapshot_format.h"

namespace {

// `bytes` in `v`, or false and `v` as it was: a size a file gives may be more
// than this process can have.
bool Resize(std::vector<BYTE>* v, ULONGLONG bytes) {
    // Checked first because resize throws length_error past max_size, which the handler below does
    // not catch, and because the cast to size_t could cut the number short in a 32-bit process.
    if (bytes > v->max_size()) return false;
    try {
        v->resize(static_cast<size_t>(bytes));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Offset of the first byte where `a` and `b` differ within `size`, or `size`.
size_t FirstDifference(const BYTE* a, const BYTE* b, size_t size) {
    // Eight bytes at a time while they match, then single bytes to find the exact place; the
    // second loop also covers the last bytes, too few for a Load8.
    size_t i = 0;
    while (i + 8 <= size && Load8(a + i) == Load8(b + i)) i += 8;
    while (i < size && a[i] == b[i]) ++i;
    return i;
}

// `data` must not point into `out` itself, since the insert may move the vector's storage.
void PutBytes(std::vector<BYTE>* out, const void* data, size_t size) {
    const BYTE* bytes = static_cast<const BYTE*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

// The runs as PutChangeRecord writes them: each in the picture and after the
// one before it, row by row, so together they hold at most the picture's
// pixels, whose three bytes each fit in 32 bits.
bool ValidRuns(const Record& r, ULONGLONG* pixels) {
    const RecordHead& head = r.head;
    // PictureFits accepts a zero width or height, but no run can lie in such a picture, so both
    // are refused here.
    if (!head.count || head.width <= 0 || head.height <= 0 || !PictureFits(head.width, head.height)) return false;
    *pixels = 0;
    ULONGLONG next = 0;  // the first pixel, counted along the rows, the next run may start at
    for (DWORD i = 0; i < head.count; ++i) {
        ChangeRun run;
        memcpy(&run, r.runs + static_cast<size_t>(i) * sizeof run, sizeof run);
        const ULONGLONG start = ULONGLONG{run.row} * static_cast<ULONGLONG>(head.width) + run.x;
        // A run may start right where the last one ended, as when one reaches the end of a row and
        // the next begins the row above. With width 10, a run at row 2, x 3, count 4 starts at 23
        // and sets `next` to 27, so a following start of 26 is refused and 27 is taken. Without
        // overlap, the order of runs inside one record cannot change the result.
        if (!run.count || run.row >= head.height || run.x + run.count > head.width || start < next) return false;
        next = start + run.count;
        *pixels += run.count;
    }
    return *pixels <= MAXDWORD / 3;
}

const BYTE* CodeOf(const Record& r, bool after) { return after ? r.after : r.before; }
DWORD CodeSize(const Record& r, bool after) { return after ? r.head.afterSize : r.head.beforeSize; }

// A change record whose runs and code on that side make the same `pixels`.
bool ValidChange(const Record& r, bool after, ULONGLONG* pixels) {
    if (!ValidRuns(r, pixels)) return false;
    const size_t n = static_cast<size_t>(*pixels);
    // The pixels of all the runs are coded as one row without pad bytes; with no output given,
    // DecodeRows only tells whether the code makes exactly `n` of them and ends there.
    return DecodeRows(CodeOf(r, after), CodeSize(r, after), n, 1, 3 * n, nullptr);
}

}  // namespace

// The sides are held to 16 bits because a ChangeRun keeps its row and column in WORDs, and this is
// tested before the sizes are multiplied. The product needs 64 bits: 65535 by 65535 passes the
// first tests but is over 12 billion bytes, so it is refused. Zero sizes pass.
bool PictureFits(LONG width, LONG height) {
    return width >= 0 && height >= 0 && width <= 0xFFFF && height <= 0xFFFF &&
           static_cast<ULONGLONG>(SnapshotRowBytes(width)) * static_cast<ULONGLONG>(height) <=
               MAXDWORD - kSnapshotHeaderBytes;
}

bool EncodePicture(const BYTE* file, size_t size, CodedPicture* coded) {
    if (!IsSnapshotImage(file, size)) return false;
    BITMAPINFOHEADER info;
    memcpy(&info, file + sizeof(BITMAPFILEHEADER), sizeof info);
    // Negative sizes are refused here, before the casts to size_t would make them huge.
    if (!PictureFits(info.biWidth, info.biHeight)) return false;
    coded->width = info.biWidth;
    coded->height = info.biHeight;
    // EncodeRows appends, so code left from an earlier use has to go first.
    coded->code.clear();
    EncodeRows(file + kSnapshotHeaderBytes, static_cast<size_t>(info.biWidth), static_cast<size_t>(info.biHeight),
               SnapshotRowBytes(info.biWidth), &coded->code);
    return true;
}

bool PutChangeRecord(std::vector<BYTE>* out, LONG width, LONG height, LONG left, LONG firstRow,
                     LONG cols, LONG rows, const BYTE* before, size_t beforeStride, const BYTE* after,
                     size_t afterStride) {
    // Past this the WORD fields of a run would wrap.
    if (width > 0xFFFF || height > 0xFFFF) return false;
    std::vector<ChangeRun> runs;
    std::vector<BYTE> was, now;
    const size_t bytes = 3 * static_cast<size_t>(cols);
    for (LONG i = 0; i < rows; ++i) {
        const BYTE* b = before + static_cast<size_t>(i) * beforeStride;
        const BYTE* a = after + static_cast<size_t>(i) * afterStride;
        size_t at = 0;
        for (;;) {
            at += FirstDifference(b + at, a + at, bytes - at);
            if (at == bytes) break;
            at -= at % 3;  // back to the start of that pixel
            size_t end = at + 3;
            while (end < bytes && memcmp(b + end, a + end, 3) != 0) end += 3;
            // The box's column and row are added to give places in the picture. With `left` 10 and
            // the first unlike byte at 7, `at` goes back to 6, so the run starts at x 12; if the
            // pixel at byte 9 is alike again, its count is 1.
            ChangeRun run = {static_cast<WORD>(firstRow + i), static_cast<WORD>(static_cast<size_t>(left) + at / 3),
                             static_cast<WORD>((end - at) / 3)};
            runs.push_back(run);
            was.insert(was.end(), b + at, b + end);
            now.insert(now.end(), a + at, a + end);
            at = end;
        }
    }
    // No record at all rather than an empty one, which ValidRuns would refuse when it is read
    // back.
    if (runs.empty()) return true;
    const size_t pixels = was.size() / 3;
    std::vector<BYTE> codedWas, codedNow;
    // The runs' pixels are coded end to end as a single row, so one stretch or run of the code may
    // span several ChangeRuns.
    EncodeRows(was.data(), pixels, 1, was.size(), &codedWas);
    EncodeRows(now.data(), pixels, 1, now.size(), &codedNow);
    RecordHead head = {kChangeRecord, static_cast<DWORD>(codedWas.size()), static_cast<DWORD>(codedNow.size()),
                       width, height, 0, 0, static_cast<DWORD>(runs.size())};
    PutBytes(out, &head, sizeof head);
    PutBytes(out, runs.data(), runs.size() * sizeof runs[0]);
    PutBytes(out, codedWas.data(), codedWas.size());
    PutBytes(out, codedNow.data(), codedNow.size());
    return true;
}

void PutWholeRecord(std::vector<BYTE>* out, const CodedPicture& before) {
    // A count of 1 says that only the before is there; AddWholeAfter raises it to 2.
    RecordHead head = {kWholeRecord, static_cast<DWORD>(before.code.size()), 0, before.width, before.height,
                       0, 0, 1};
    PutBytes(out, &head, sizeof head);
    PutBytes(out, before.code.data(), before.code.size());
}

void AddWholeAfter(std::vector<BYTE>* out, size_t at, const CodedPicture& after) {
    RecordHead head;
    // Copied out and back, as a record may start at an address not aligned for its head. The head
    // goes back before the append, which may move the buffer. The record must be the last one in
    // `out`, because its after has to follow its before directly.
    memcpy(&head, out->data() + at, sizeof head);
    head.afterSize = static_cast<DWORD>(after.code.size());
    head.afterWidth = after.width;
    head.afterHeight = after.height;
    head.count = 2;
    memcpy(out->data() + at, &head, sizeof head);
    PutBytes(out, after.code.data(), after.code.size());
}

size_t RecordLength(const BYTE* bytes, size_t size, RecordHead* head) {
    if (size < sizeof *head) return 0;
    memcpy(head, bytes, sizeof *head);
    // Summed in 64 bits, so sizes from a damaged head cannot wrap round to a small total. Two
    // one-pixel runs take 12 bytes and 7 of code for each side: with the 32-byte head that is 58,
    // and 57 bytes at hand give 0.
    const ULONGLONG runBytes = head->kind == kChangeRecord ? ULONGLONG{head->count} * sizeof(ChangeRun) : 0;
    const ULONGLONG body = runBytes + head->beforeSize + head->afterSize;
    return body <= size - sizeof *head ? sizeof *head + static_cast<size_t>(body) : 0;
}

// `records` must come in empty, and `bytes` must outlive them, since they point into it. The code
// itself is not decoded here, only the layout, sizes and runs are checked. On false, records split
// off before the bad one may remain in the list.
bool ParseStep(const HistoryStep& step, const BYTE* bytes, size_t size, std::vector<Record>* records) {
    size_t at = 0;
    while (at < size) {
        Record r = {};
        const size_t length = RecordLength(bytes + at, size - at, &r.head);
        if (!length) return false;
        at += sizeof r.head;
        const ULONGLONG runBytes = r.head.kind == kChangeRecord ? ULONGLONG{r.head.count} * sizeof(ChangeRun) : 0;
        const size_t body = length - sizeof r.head;
        r.runs = bytes + at;
        r.before = bytes + at + runBytes;
        r.after = r.before + r.head.beforeSize;
        if (r.head.kind == kChangeRecord) {
            ULONGLONG pixels;
            if (step.whole || !ValidRuns(r, &pixels)) return false;
        } else if (r.head.kind == kWholeRecord) {
            bool hasAfter = r.head.count == 2;
            // A whole record must be the step's only one and fill all its bytes. Its after may be
            // missing only in a Clear, whose blank is then given by the step's own size, which
            // must fit as well.
            if (!step.whole || !records->empty() || at + body != size ||
                !PictureFits(r.head.width, r.head.height) || (r.head.count != 1 && !hasAfter) ||
                (hasAfter ? !PictureFits(r.head.afterWidth, r.head.afterHeight) : !step.clear) ||
                (step.clear && !PictureFits(step.clearWidth, step.clearHeight)))
                return false;
        } else {
            return false;
        }
        records->push_back(r);
        at += body;
    }
    return !records->empty();
}

bool DecodeWholePicture(const Record& r, bool after, std::vector<BYTE>* file) {
    if (after && r.head.count != 2) return false;
    const LONG width = after ? r.head.afterWidth : r.head.width;
    const LONG height = after ? r.head.afterHeight : r.head.height;
    if (!PictureFits(width, height)) return false;
    const size_t pixels = static_cast<size_t>(width), rows = static_cast<size_t>(height);
    const size_t stride = SnapshotRowBytes(width);
    // A run without output first, so that a wrong code is found before memory is taken for the
    // picture and `file` stays as it was.
    if (!DecodeRows(CodeOf(r, after), CodeSize(r, after), pixels, rows, stride, nullptr)) return false;
    BITMAPFILEHEADER fileHeader;
    BITMAPINFOHEADER info;
    // The headers are not kept in the record but built anew from its width and height.
    FillSnapshotHeaders(width, height, &fileHeader, &info);
    if (!Resize(file, ULONGLONG{kSnapshotHeaderBytes} + info.biSizeImage)) return false;
    memcpy(file->data(), &fileHeader, sizeof fileHeader);
    memcpy(file->data() + sizeof fileHeader, &info, sizeof info);
    return DecodeRows(CodeOf(r, after), CodeSize(r, after), pixels, rows, stride, file->data() + kSnapshotHeaderBytes);
}

bool DecodeChange(const Record& r, bool after, std::vector<BYTE>* pixels) {
    ULONGLONG count;
    if (!ValidChange(r, after, &count) || !Resize(pixels, 3 * count)) return false;
    const size_t n = static_cast<size_t>(count);
    return DecodeRows(CodeOf(r, after), CodeSize(r, after), n, 1, 3 * n, pixels->data());
}

// Checks nothing itself: the runs must have passed ValidRuns, and `pixels` must hold as many as
// they count. With rows of 32 bytes and `firstRow` 4, a run at row 5, x 3 goes to offset 32 + 9 =
// 41.
void PutRuns(const Record& r, const BYTE* pixels, BYTE* base, LONG firstRow, DWORD fileRow) {
    for (DWORD i = 0; i < r.head.count; ++i) {
        ChangeRun run;
        memcpy(&run, r.runs + i * sizeof run, sizeof run);
        memcpy(base + static_cast<size_t>(run.row - firstRow) * fileRow + 3 * static_cast<size_t>(run.x), pixels,
               3 * static_cast<size_t>(run.count));
        pixels += 3 * static_cast<size_t>(run.count);
    }
}

bool ApplyChanges(const std::vector<Record>& records, bool after, std::vector<BYTE>* file) {
    if (!IsSnapshotImage(file->data(), file->size())) return false;
    LONG width, height;
    SnapshotSize(file->data(), &width, &height);
    // All of them checked before the first goes in: a bad one changes no pixel.
    std::vector<ULONGLONG> counts(records.size());
    ULONGLONG most = 0;
    for (size_t k = 0; k < records.size(); ++k) {
        const Record& r = records[k];
        // A size unlike the file's is refused, because the runs were checked only against the size
        // in their own head.
        if (r.head.kind != kChangeRecord || r.head.width != width || r.head.height != height ||
            !ValidChange(r, after, &counts[k]))
            return false;
        most = std::max(most, counts[k]);
    }
    std::vector<BYTE> pixels;
    // One buffer, large enough for the largest record, serves them all, and it is taken before any
    // pixel changes, so running out of memory also leaves `file` as it was.
    if (!Resize(&pixels, 3 * most)) return false;
    for (size_t i = 0; i < records.size(); ++i) {
        // Two records may change the same pixel. If the first took it from A to B and the second
        // from B to C, going back must put in B and then A; the other order would leave B.
        const size_t k = after ? i : records.size() - 1 - i;
        const size_t n = static_cast<size_t>(counts[k]);
        // The result needs no test, as ValidChange has already run the same code with the same
        // count.
        DecodeRows(CodeOf(records[k], after), CodeSize(records[k], after), n, 1, 3 * n, pixels.data());
        PutRuns(records[k], pixels.data(), file->data() + kSnapshotHeaderBytes, 0, SnapshotRowBytes(width));
    }
    return true;
}
