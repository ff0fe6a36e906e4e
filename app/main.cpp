#include <windows.h>
#include <commctrl.h>

#include "core/app_state.h"
#include "core/theme.h"
#include "app/window.h"
#include "res/resource.h"
#include "storage/recovery.h"
#include "storage/files/workfolder.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
    // The About box's SysLink controls live in Common Controls 6, which the manifest selects.
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_LINK_CLASS};
    InitCommonControlsEx(&controls);
    LoadStringW(instance, IDS_TITLE, app.title, 256);
    LoadStringW(instance, IDS_CLASS, app.windowClassName, 256);
    RegisterMainClass(instance);
    app.instance = instance;
    HWND window = CreateMainWindow(instance);
    ApplyStartupTheme(window);  // before the handle is tested, as a missing window just ignores it
    if (!window) return 0;

    // The working directory must exist before the first show: that activation writes the first snapshot.
    PrepareWorkFolder();
    RecoverDeadDrawing();  // before the first show, whose activation blanks a clean canvas
    ShowWindow(window, show);
    UpdateWindow(window);
    HACCEL accelerators = LoadAcceleratorsW(instance, MAKEINTRESOURCEW(IDR_MAIN));
    return RunMessageLoop(accelerators);
}
