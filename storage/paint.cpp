#include "storage/paint.h"

#include "app/app_state.h"

void PaintFromSnapshot(HWND window) {
    PAINTSTRUCT ps;
    app.drawDc = BeginPaint(window, &ps);
    if (!app.heldPicture.empty()) {
        // The file is behind what was drawn: show what is held instead.
        const BYTE* bytes = app.heldPicture.data();
        const BITMAPINFOHEADER* info = reinterpret_cast<const BITMAPINFOHEADER*>(bytes + sizeof(BITMAPFILEHEADER));
        SetDIBitsToDevice(app.drawDc, 0, 0, info->biWidth, info->biHeight, 0, 0, 0, info->biHeight,
                          bytes + 54, reinterpret_cast<const BITMAPINFO*>(info), DIB_RGB_COLORS);
        EndPaint(window, &ps);
        return;
    }
    HBITMAP picture = static_cast<HBITMAP>(
        LoadImageW(nullptr, app.snapshotPath, IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
    if (!picture) {
        // Repaints go on while the box is open, and closing it reactivates the window,
        // which repaints: without this, a file that stays unloadable brings the box back forever.
        if (!app.loadFailureReported) {
            app.loadFailureReported = 1;
            MessageBoxW(nullptr, L"Failed to load image", app.title, MB_ICONERROR);
        }
    } else {
        app.loadFailureReported = 0;
        HDC memDc = CreateCompatibleDC(app.drawDc);
        HGDIOBJ old = SelectObject(memDc, picture);
        BITMAP info = {};
        GetObjectW(picture, sizeof info, &info);
        BitBlt(app.drawDc, 0, 0, info.bmWidth, info.bmHeight, memDc, 0, 0, SRCCOPY);
        SelectObject(memDc, old);
        DeleteDC(memDc);
        DeleteObject(picture);
    }
    EndPaint(window, &ps);
}
