// Any picture through the code and back: a whole record of it decodes to the
// very file, and a change record from it to another picture of its size turns
// either into the other. The first two bytes give the width, the rest the rows.
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "storage/history/history_records.h"
#include "storage/picture/snapshot_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const LONG width = 1 + (data[0] | data[1] << 8) % 1024;
    const size_t row = SnapshotRowBytes(width), rows = (size - 2) / row;
    const LONG height = static_cast<LONG>(rows);
    BITMAPFILEHEADER fileHeader;
    BITMAPINFOHEADER info;
    FillSnapshotHeaders(width, height, &fileHeader, &info);
    std::vector<BYTE> file(kSnapshotHeaderBytes + info.biSizeImage);
    memcpy(file.data(), &fileHeader, sizeof fileHeader);
    memcpy(file.data() + sizeof fileHeader, &info, sizeof info);
    memcpy(file.data() + kSnapshotHeaderBytes, data + 2, info.biSizeImage);

    CodedPicture coded;
    if (!EncodePicture(file.data(), file.size(), &coded)) abort();
    std::vector<BYTE> bytes, picture;
    PutWholeRecord(&bytes, coded);
    AddWholeAfter(&bytes, 0, coded);
    HistoryStep whole = {};
    whole.whole = true;
    std::vector<Record> records;
    if (!ParseStep(whole, bytes.data(), bytes.size(), &records) || records.size() != 1) abort();
    for (bool after : {false, true})
        if (!DecodeWholePicture(records[0], after, &picture) || picture != file) abort();

    // The other picture: each row's pixels those of the row above it, the top
    // row's the bottom one's; the pad bytes, which no change record holds, as they were.
    if (rows < 2) return 0;
    std::vector<BYTE> other = file;
    const BYTE* from = file.data() + kSnapshotHeaderBytes;
    BYTE* pixels = other.data() + kSnapshotHeaderBytes;
    for (size_t y = 0; y < rows; ++y) memcpy(pixels + y * row, from + (y + 1) % rows * row, 3 * static_cast<size_t>(width));
    bytes.clear();
    if (!PutChangeRecord(&bytes, width, height, 0, 0, width, height, from, row, pixels, row))
        abort();
    if (bytes.empty()) return 0;  // no pixel differs
    records.clear();
    if (!ParseStep(HistoryStep{}, bytes.data(), bytes.size(), &records)) abort();
    picture = file;
    if (!ApplyChanges(records, true, &picture) || picture != other) abort();
    if (!ApplyChanges(records, false, &picture) || picture != file) abort();
    return 0;
}
