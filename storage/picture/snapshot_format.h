// The snapshot file's format, written down once: a 24-bit BMP, bottom-up, no
// palette, its pixel rows right after the two headers.
#pragma once
#include <windows.h>

#include <cstddef>

// The two headers, then the pixels.
const DWORD kSnapshotHeaderBytes = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);

// Bytes in one stored pixel row: three a pixel, rounded up to a multiple of four.
DWORD SnapshotRowBytes(LONG width);

// The header bytes of a snapshot of `width` by `height` pixels.
void FillSnapshotHeaders(LONG width, LONG height, BITMAPFILEHEADER* file, BITMAPINFOHEADER* info);
// True when the header bytes at `bytes`, of a file `size` bytes long, are
// exactly what a snapshot writes for a file of that length. Only the headers
// are read.
bool IsSnapshotImage(const BYTE* bytes, ULONGLONG size);
// The width and height the header bytes at `bytes` give.
void SnapshotSize(const BYTE* bytes, LONG* width, LONG* height);
