// A dead copy's stroke log read at start: parsed against the stamp its own
// head gives, then taken as recovery takes a half stroke.
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "storage/history/history_records.h"
#include "storage/history/stroke_log_format.h"
#include "storage/picture/snapshot_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    LogHead head;
    if (size < sizeof head) return 0;
    memcpy(&head, data, sizeof head);
    std::vector<BYTE> records;
    bool whole;
    if (!ParseStrokeLog(data, size, head.stamp, &records, &whole)) return 0;
    if (records.empty() || records.size() > size - sizeof head) abort();
    HistoryStep step = {};
    step.whole = whole;
    std::vector<BYTE> picture;
    if (whole) {
        // The picture the copy left is the stroke's after: a small one here.
        CodedPicture after = {2, 1, {0x81, 0xFF, 0xFF, 0xFF, 0, 0}};
        AddWholeAfter(&records, 0, after);
    }
    std::vector<Record> parsed;
    if (!ParseStep(step, records.data(), records.size(), &parsed)) return 0;
    if (whole) {
        DecodeWholePicture(parsed[0], false, &picture);
        return 0;
    }
    const LONG width = parsed[0].head.width, height = parsed[0].head.height;
    if (static_cast<ULONGLONG>(width) * static_cast<ULONGLONG>(height) > (1u << 20)) return 0;
    BITMAPFILEHEADER file;
    BITMAPINFOHEADER info;
    FillSnapshotHeaders(width, height, &file, &info);
    picture.assign(kSnapshotHeaderBytes + info.biSizeImage, 0xFF);
    memcpy(picture.data(), &file, sizeof file);
    memcpy(picture.data() + sizeof file, &info, sizeof info);
    ApplyChanges(parsed, false, &picture);
    return 0;
}
