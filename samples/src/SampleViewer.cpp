// The sample product's program. "/background" keeps it running (the installer
// starts it so, and the uninstaller ends it before removing its files), for
// at most ten minutes so that no copy outlives a demonstration; "/check" (the
// scheduled task's run) ends at once.
#include <windows.h>
#include <cwchar>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
    if (!wcsstr(commandLine, L"/background")) return 0;
    Sleep(10 * 60 * 1000);
    return 0;
}
