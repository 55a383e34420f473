#include "SetupApp.h"
#include "ExitCodes.h"
#include "SetupDlg.h"
#include "../support/SystemInfo.h"
#include <commctrl.h>
#include "../engine/SetupEngine.h"
#include "../support/SupportLibrary.h"
#include <shlobj.h>

namespace {

// The progress bar's class; comctl32 comes from the system (version 6 through the manifest).
void InitCommonControls6() {
    typedef BOOL(WINAPI * InitFn)(const INITCOMMONCONTROLSEX*);
    auto init = reinterpret_cast<InitFn>(reinterpret_cast<void*>(GetSystemProc(L"comctl32.dll", "InitCommonControlsEx")));
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    if (init) init(&icc);
}

}  // namespace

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
    if (relaunched) {  // the uninstall copy did the work
        m_exitCode = int(engine->m_relaunchExitCode);
        return FALSE;
    }
    InitCommonControls6();
    CSetupDlg dialog;
    const INT_PTR shown = dialog.DoModal(m_hInstance);
    dialog.WaitForWorker();
    // A window that cannot be made (no desktop) must not read as success.
    m_exitCode = shown == -1 ? EXIT_SETUP_FAILED : dialog.ExitCode();
    SHChangeNotify(SHCNE_ASSOCCHANGED, 0x2000, nullptr, nullptr);
    ReleaseSupportLibrary();
    return FALSE;
}

