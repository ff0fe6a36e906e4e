// Copies of the canvas laid out exactly as the snapshot file's rows.
#pragma once
#include <windows.h>

#include <vector>

// A capture of one area into a DIB section laid out exactly as the file's rows.
struct Capture {
    BITMAPFILEHEADER file;
    BITMAPINFOHEADER info;
    HBITMAP bitmap;
    void* bits;
};

// Fills `cap` with `area` of `dc`, or with the window colour when `blank`;
// false when no capture bitmap can be made for a non-empty area.
bool BeginCapture(HDC dc, RECT area, Capture* cap, bool blank = false);
void EndCapture(Capture* cap);
// The capture as the whole BMP file.
void CaptureBytes(const Capture& cap, std::vector<BYTE>* bytes);

// The whole BMP file that a snapshot of `area` on `dc` writes; false when no
// capture bitmap can be made for a non-empty area.
bool CaptureSnapshotBytes(HDC dc, RECT area, std::vector<BYTE>* bytes);
