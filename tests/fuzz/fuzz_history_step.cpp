// A step read back from a history file at an undo: parsed, then each record
// decoded both ways and put into a picture of its size, as undo and redo do.
// The first byte says what the index in memory holds of the step.
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "storage/history/history_records.h"
#include "storage/picture/snapshot_format.h"

namespace {

std::vector<BYTE> Blank(LONG width, LONG height) {
    BITMAPFILEHEADER file;
    BITMAPINFOHEADER info;
    FillSnapshotHeaders(width, height, &file, &info);
    std::vector<BYTE> bytes(kSnapshotHeaderBytes + info.biSizeImage, 0xFF);
    memcpy(bytes.data(), &file, sizeof file);
    memcpy(bytes.data() + sizeof file, &info, sizeof info);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!size) return 0;
    HistoryStep step = {};
    step.whole = data[0] & 1;
    step.clear = data[0] & 2;
    step.clearWidth = 40;
    step.clearHeight = 30;
    std::vector<Record> records;
    if (!ParseStep(step, data + 1, size - 1, &records)) return 0;
    std::vector<BYTE> out;
    for (bool after : {false, true}) {
        if (step.whole) {
            // A picture decoded is a snapshot file, and codes back to itself.
            if (!DecodeWholePicture(records[0], after, &out)) continue;
            CodedPicture coded;
            if (!IsSnapshotImage(out.data(), out.size()) || !EncodePicture(out.data(), out.size(), &coded)) abort();
            std::vector<BYTE> again, picture;
            PutWholeRecord(&again, coded);
            Record r = {};
            r.head = {kWholeRecord, static_cast<DWORD>(coded.code.size()), 0, coded.width, coded.height, 0, 0, 1};
            r.before = again.data() + sizeof r.head;
            if (!DecodeWholePicture(r, false, &picture) || picture != out) abort();
            continue;
        }
        for (const Record& r : records) DecodeChange(r, after, &out);
        const LONG width = records[0].head.width, height = records[0].head.height;
        if (static_cast<ULONGLONG>(width) * static_cast<ULONGLONG>(height) > (1u << 20)) continue;
        std::vector<BYTE> picture = Blank(width, height);
        ApplyChanges(records, after, &picture);
    }
    return 0;
}
