#include "SetupApp.h"
#include "../support/SystemInfo.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
    // Before anything can load a DLL: only the system folder is searched, so a
    // DLL planted beside the setup (a download folder) is never loaded elevated.
    HardenDllSearch();
    CSetupApp app(instance);
    app.InitInstance();
    return app.ExitCode();
}
