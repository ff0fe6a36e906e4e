#include "storage/history/stroke_log_format.h"

#include <cstring>

#include "storage/history/history_records.h"

bool ParseStrokeLog(const BYTE* bytes, size_t size, ULONGLONG stamp, std::vector<BYTE>* records, bool* whole) {
    LogHead head;
    if (size <= sizeof head) return false;
    memcpy(&head, bytes, sizeof head);
    if (head.magic != kLogMagic || head.stamp != stamp) return false;
    // Its whole records, as far as they went in: change records, then at most
    // the whole picture before the stroke, which stands for all of them.
    size_t at = sizeof head, end = at;
    *whole = false;
    RecordHead r;
    while (size_t length = RecordLength(bytes + at, size - at, &r)) {
        if (r.kind == kWholeRecord) {
            records->assign(bytes + at, bytes + at + length);
            *whole = true;
            return true;
        }
        if (r.kind != kChangeRecord) break;
        at += length;
        end = at;
    }
    records->assign(bytes + sizeof head, bytes + end);
    return !records->empty();
}
