// A copy's record file read at start: whatever the bytes, its two halves lie
// within them, and of its list of files only names of the program's own are
// kept, each as the list had it (fuzz_own_names checks the names themselves).
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <vector>

#include "storage/files/own_names.h"
#include "storage/files/record_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<BYTE> bytes(data, data + size);
    std::vector<BYTE> files, drawing;
    if (!ParseRecord(bytes, &files, &drawing)) return 0;
    RecordFileHead head;
    memcpy(&head, data, sizeof head);
    if (head.magic != kRecordMagic || files.size() != head.filesBytes || drawing.size() != head.drawingBytes ||
        sizeof head + files.size() + drawing.size() != size ||
        !std::equal(files.begin(), files.end(), data + sizeof head) ||
        !std::equal(drawing.begin(), drawing.end(), data + sizeof head + files.size()))
        abort();
    const std::vector<WorkFile> own = OwnFiles(files);
    const size_t listed = files.size() / sizeof(WorkFile);
    if (own.size() > kMaxWorkFiles || (files.size() % sizeof(WorkFile) && !own.empty())) abort();
    // Each kept in the list's order, as it was there.
    size_t at = 0;
    for (const WorkFile& f : own) {
        const BYTE* kept = reinterpret_cast<const BYTE*>(&f);
        while (at < listed && !std::equal(kept, kept + sizeof f, files.data() + at * sizeof f)) ++at;
        if (at++ == listed) abort();
        const size_t length = wcsnlen(f.path, MAX_PATH);
        if (f.folder > 1 || length == 0 || length >= MAX_PATH) abort();
        if (!OwnWorkName(f.path, f.folder != 0)) abort();
    }
    return 0;
}
