// A dead copy's drawing record read at start: whatever the bytes, it is
// refused, or it gives a drawing that is exactly those bytes, counted as they
// say, every step one a copy could have recorded.
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "storage/drawing_record.h"
#include "storage/history/history_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<BYTE> bytes(data, data + size);
    Drawing d;
    if (!ParseDrawing(bytes, &d)) return 0;
    const DrawingHead& h = d.head;
    if (h.fileCount > kMaxWorkFiles || d.files.size() != h.fileCount || d.steps.size() != h.stepCount) abort();
    if (!h.snapshot[0] || h.snapshot[MAX_PATH - 1]) abort();
    // Put back together, the drawing is the bytes it came from.
    std::vector<BYTE> again(reinterpret_cast<const BYTE*>(&h), reinterpret_cast<const BYTE*>(&h + 1));
    const BYTE* files = reinterpret_cast<const BYTE*>(d.files.data());
    const BYTE* steps = reinterpret_cast<const BYTE*>(d.steps.data());
    again.insert(again.end(), files, files + d.files.size() * sizeof(HistoryFile));
    again.insert(again.end(), steps, steps + d.steps.size() * sizeof(RecordedStep));
    if (again != bytes) abort();
    for (const RecordedStep& s : d.steps)
        if (s.whole > 1 || s.clear > 1 || (s.clear && !PictureFits(s.clearWidth, s.clearHeight))) abort();
    return 0;
}
