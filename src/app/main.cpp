#include "SetupApp.h"
#include "../support/SystemInfo.h"
#include <cstdlib>

// The program lets no exception escape; should one ever do so, it ends at
// once. The library's verbose handler would print the exception's type, and
// bring the whole C++ name demangler into the program for that.
namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
    // Before anything can load a DLL: only the system folder is searched, so a
    // DLL planted beside the setup (a download folder) is never loaded elevated.
    HardenDllSearch();
    CSetupApp app(instance);
    app.InitInstance();
    return app.ExitCode();
}
