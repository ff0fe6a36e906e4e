/*
 * Builds the two BMP headers from a width and height, and recognises a stored file by rebuilding
 * them from its own claimed size and comparing. The row length feeds both, so writer and checker
 * can't disagree.
 */
#include "storage/picture/snapshot_format.h"

#include <cstring>

namespace {

// In 64 bits: width * 24 wraps round in 32 from a width of 178956971 up.
ULONGLONG RowBytes(ULONGLONG width) { return (width * 24 + 31) / 32 * 4; }

}  // namespace

DWORD SnapshotRowBytes(LONG width) {
    // Width 5 gives 120 bits, rounded up to 128: 16 bytes, one of them padding.
    return static_cast<DWORD>(RowBytes(static_cast<DWORD>(width)));
}

void FillSnapshotHeaders(LONG width, LONG height, BITMAPFILEHEADER* file, BITMAPINFOHEADER* info) {
    DWORD pixelBytes = SnapshotRowBytes(width) * static_cast<DWORD>(height);
    ZeroMemory(file, sizeof *file);
    file->bfType = 0x4D42;
    file->bfOffBits = kSnapshotHeaderBytes;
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
    if (size < kSnapshotHeaderBytes) return false;
    memcpy(&file, bytes, sizeof file);
    memcpy(&info, bytes + sizeof file, sizeof info);
    // A negative height means top-down rows in a BMP; zero passes, as a file of headers alone.
    if (info.biWidth < 0 || info.biHeight < 0) return false;
    // In 64 bits: a stranger's width and height can make 32-bit products wrap
    // round to a size that fits.
    const ULONGLONG pixels = RowBytes(static_cast<ULONGLONG>(info.biWidth)) * static_cast<ULONGLONG>(info.biHeight);
    // The bound keeps the 32-bit sums in FillSnapshotHeaders from wrapping.
    if (pixels > MAXDWORD - kSnapshotHeaderBytes || size != kSnapshotHeaderBytes + pixels) return false;
    FillSnapshotHeaders(info.biWidth, info.biHeight, &wantFile, &wantInfo);
    // Every field counts, so a valid BMP with, say, a resolution set is refused.
    return memcmp(&file, &wantFile, sizeof file) == 0 && memcmp(&info, &wantInfo, sizeof info) == 0;
}

void SnapshotSize(const BYTE* bytes, LONG* width, LONG* height) {
    BITMAPINFOHEADER info;
    // Copied out, as the header starts 14 bytes in and may be misaligned.
    memcpy(&info, bytes + sizeof(BITMAPFILEHEADER), sizeof info);
    *width = info.biWidth;
    *height = info.biHeight;
}
