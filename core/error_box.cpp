#include "core/error_box.h"

#include "core/app_state.h"

void ShowErrorBox(const wchar_t* text) {
    ++app.boxesOpen;
    // Brought to the front, so it has the keyboard even when it opens while the
    // main window is still being activated.
    MessageBoxW(nullptr, text, app.title, MB_ICONERROR | MB_SETFOREGROUND);
    --app.boxesOpen;
}
