#include "storage/picture/capture.h"

#include "storage/picture/snapshot_format.h"

// A blank capture is filled with the window colour instead of read back from
// `dc`: right after a restore the window is not yet on screen and reads black.
bool BeginCapture(HDC dc, RECT area, Capture* cap, bool blank) {
    LONG width = area.right - area.left;
    LONG height = area.bottom - area.top;
    FillSnapshotHeaders(width, height, &cap->file, &cap->info);
    cap->bitmap = nullptr;
    cap->bits = nullptr;
    if (cap->info.biSizeImage == 0) return true;  // an empty area: headers only

    cap->bitmap = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&cap->info), DIB_RGB_COLORS,
                                   &cap->bits, nullptr, 0);
    if (!cap->bitmap || !cap->bits) {
        if (cap->bitmap) DeleteObject(cap->bitmap);
        return false;
    }
    // Without a DC to copy into, the bitmap would be written as it was made: black.
    HDC memDc = CreateCompatibleDC(dc);
    if (!memDc) {
        DeleteObject(cap->bitmap);
        cap->bitmap = nullptr;
        return false;
    }
    HGDIOBJ old = SelectObject(memDc, cap->bitmap);
    if (blank) {
        RECT all = {0, 0, width, height};
        FillRect(memDc, &all, reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1));
    } else {
        BitBlt(memDc, 0, 0, width, height, dc, area.left, area.top, SRCCOPY);
    }
    SelectObject(memDc, old);
    DeleteDC(memDc);
    return true;
}

void EndCapture(Capture* cap) {
    if (cap->bitmap) DeleteObject(cap->bitmap);
}

void CaptureBytes(const Capture& cap, std::vector<BYTE>* bytes) {
    const BYTE* file = reinterpret_cast<const BYTE*>(&cap.file);
    const BYTE* info = reinterpret_cast<const BYTE*>(&cap.info);
    const BYTE* bits = static_cast<const BYTE*>(cap.bits);
    bytes->assign(file, file + sizeof cap.file);
    bytes->insert(bytes->end(), info, info + sizeof cap.info);
    if (bits) bytes->insert(bytes->end(), bits, bits + cap.info.biSizeImage);
}

bool CaptureSnapshotBytes(HDC dc, RECT area, std::vector<BYTE>* bytes) {
    Capture cap;
    if (!BeginCapture(dc, area, &cap)) return false;
    CaptureBytes(cap, bytes);
    EndCapture(&cap);
    return true;
}
