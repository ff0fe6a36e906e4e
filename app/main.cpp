#include <windows.h>

#include "app/app_state.h"
#include "app/theme.h"
#include "app/window.h"
#include "res/resource.h"
#include "storage/snapshot.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
    LoadStringW(instance, IDS_TITLE, app.title, 256);
    LoadStringW(instance, IDS_CLASS, app.windowClassName, 256);
    RegisterMainClass(instance);
    app.instance = instance;
    HWND window = CreateMainWindow(instance);
    ApplyStartupTheme(window);  // before the handle is tested, as a missing window just ignores it
    if (!window) return 0;

    // The working directory must exist before the first show: that activation writes the first snapshot.
    PrepareWorkDir();
    ShowWindow(window, show);
    UpdateWindow(window);
    HACCEL accelerators = LoadAcceleratorsW(instance, MAKEINTRESOURCEW(IDR_MAIN));
    return RunMessageLoop(accelerators);
}
