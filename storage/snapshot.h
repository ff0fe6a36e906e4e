// The working directory and the snapshot file that holds the canvas.
#pragma once
#include <windows.h>
#include <vector>

// Bytes in one stored pixel row: three a pixel, rounded up to a multiple of four.
DWORD SnapshotRowBytes(LONG width);

// The 54 header bytes of a snapshot of `width` by `height` pixels.
void FillSnapshotHeaders(LONG width, LONG height, BITMAPFILEHEADER* file, BITMAPINFOHEADER* info);
// True when the 54 header bytes at `bytes`, of a file `size` bytes long, are
// exactly what a snapshot writes for a file of that length. Only the headers
// are read.
bool IsSnapshotImage(const BYTE* bytes, ULONGLONG size);

// The whole BMP file that a snapshot of `area` on `dc` writes; false when no
// capture bitmap can be made for a non-empty area.
bool CaptureSnapshotBytes(HDC dc, RECT area, std::vector<BYTE>* bytes);

// Captures `area` of the drawing DC and replaces the snapshot file with it.
void SaveCanvasSnapshot(RECT area);
// The same for a blanked area, written as the window colour it was filled with.
void SaveBlankSnapshot(RECT area);
// The snapshot after one drawn segment: only the pixels round the segment are
// captured and written in place, when the file is known to hold this run's
// canvas at the current size; otherwise the whole client area as above.
void SaveCanvasSegment(POINT from, POINT to);

// Tells the user, once until a write succeeds again, that the newest picture is
// only in memory. Called once the drawing DC is released and the stroke or
// Clear has settled, as the box runs a message loop of its own.
void ReportStoreFailure();

// The snapshot file opened when it is still exactly as this copy left it (the
// same file, size and stamp), with no newer picture held; else INVALID_HANDLE_VALUE.
HANDLE OpenSnapshotAsLeft(DWORD access);
// The open snapshot file mapped into memory for writing, so a change is a copy
// there; UnmapSnapshot lets go of it. Null when it cannot be mapped.
BYTE* MapSnapshot(HANDLE file, HANDLE* mapping);
void UnmapSnapshot(BYTE* view, HANDLE mapping);
// Stamps the snapshot file after writing into it through that handle.
bool StampSnapshotFile(HANDLE file);
// Replaces the snapshot file with the whole BMP file `bytes`, as a capture would.
bool ReplaceSnapshotBytes(const std::vector<BYTE>& bytes);

// Reads or writes part of the open snapshot file; a test can make it fail.
extern bool (*snapshotTransfer)(HANDLE file, ULONGLONG at, BYTE* data, DWORD size, bool write);
// Captures one piece of a long segment from the drawing DC; a test can make it fail.
extern bool (*snapshotCapture)(HDC to, int width, int height, HDC from, int x, int y);
