// The working copy's header check: what it takes for the program's own is
// exactly the header the program writes for a file of that length.
#include <windows.h>

#include <cstdlib>

#include "storage/picture/snapshot_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The file's length, then its first bytes, as the readers pass them.
    ULONGLONG length;
    if (size < sizeof length) return 0;
    memcpy(&length, data, sizeof length);
    const BYTE* bytes = data + sizeof length;
    const size_t have = size - sizeof length;
    if (have < kSnapshotHeaderBytes && length > have) length = have;
    if (!IsSnapshotImage(bytes, length)) return 0;
    LONG width, height;
    SnapshotSize(bytes, &width, &height);
    BITMAPFILEHEADER file;
    BITMAPINFOHEADER info;
    FillSnapshotHeaders(width, height, &file, &info);
    if (width < 0 || height < 0 || length != kSnapshotHeaderBytes + ULONGLONG{info.biSizeImage} ||
        ULONGLONG{SnapshotRowBytes(width)} * static_cast<ULONGLONG>(height) != info.biSizeImage ||
        memcmp(bytes, &file, sizeof file) != 0 || memcmp(bytes + sizeof file, &info, sizeof info) != 0)
        abort();
    return 0;
}
