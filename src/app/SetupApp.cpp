#include "SetupApp.h"
#include "ExitCodes.h"
#include "../engine/SetupEngine.h"
#include "../support/SupportLibrary.h"
#include <shlobj.h>

BOOL CSetupApp::InitInstance() {
    InitSupportLibrary();
    CSetupEngine* engine = GetEngine();
    int relaunched = 0;
    if (!engine->ParseCommandLine(&relaunched)) {
        // A silent run must never wait on a box nobody will click.
        if (!engine->m_silent) MessageBoxW(nullptr, L"HandleCmdLine Fail", L"", MB_ICONERROR);
        m_exitCode = EXIT_SETUP_FAILED;
        return FALSE;
    }
    if (relaunched) return FALSE;  // the uninstall copy does the work
    SHChangeNotify(SHCNE_ASSOCCHANGED, 0x2000, nullptr, nullptr);
    ReleaseSupportLibrary();
    return FALSE;
}
