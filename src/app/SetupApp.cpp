#include "SetupApp.h"
#include "ExitCodes.h"
#include "SetupDlg.h"
#include "../support/SystemInfo.h"
#include <commctrl.h>
#include "../engine/SetupEngine.h"
#include "../support/SupportLibrary.h"
#include "../support/SetupLog.h"
#include <shlobj.h>

namespace {

// The progress bar's class; comctl32 comes from the system (version 6 through the manifest).
void InitCommonControls6() {
    typedef BOOL(WINAPI * InitFn)(const INITCOMMONCONTROLSEX*);
    auto init = reinterpret_cast<InitFn>(reinterpret_cast<void*>(GetSystemProc(L"comctl32.dll", "InitCommonControlsEx")));
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    if (init) init(&icc);
}

const wchar_t* ExitMeaning(int code) {
    switch (code) {
    case EXIT_SETUP_SUCCESS: return L"success";
    case EXIT_SETUP_REBOOT_REQUIRED: return L"success; files are replaced at the next restart";
    case EXIT_SETUP_CANCELLED: return L"cancelled";
    case EXIT_SETUP_FAILED: return L"the run failed";
    case EXIT_SETUP_ALREADY_RUNNING: return L"another setup of the product is running";
    case EXIT_SETUP_BAD_PACKAGE: return L"the package or its script could not be loaded";
    case EXIT_SETUP_NOT_ADMIN: return L"not started as an administrator";
    default: return L"the uninstall copy's status";
    }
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
        LogLine(L"exit status %d (%ls)", m_exitCode, ExitMeaning(m_exitCode));
        return FALSE;
    }
    if (engine->m_adminRefused) {  // told before anything was unpacked or started
        m_exitCode = EXIT_SETUP_NOT_ADMIN;
        LogLine(L"exit status %d (%ls)", m_exitCode, ExitMeaning(m_exitCode));
        return FALSE;
    }
    if (engine->m_packageDamaged) {  // found before the uninstall copy was made
        m_exitCode = EXIT_SETUP_BAD_PACKAGE;
        LogLine(L"exit status %d (%ls)", m_exitCode, ExitMeaning(m_exitCode));
        return FALSE;
    }
    if (relaunched) {  // the uninstall copy did the work
        m_exitCode = int(engine->m_relaunchExitCode);
        LogLine(L"exit status %d (%ls)", m_exitCode, ExitMeaning(m_exitCode));
        return FALSE;
    }
    CSetupDlg dialog;
    if (engine->m_silent) {
        // /S shows nothing in any mode: no window is made, nor is anything
        // loaded that showing one needs (seconds on a slow machine).
        dialog.RunUnseen();
        m_exitCode = dialog.ExitCode();
    } else {
        InitCommonControls6();
        const INT_PTR shown = dialog.DoModal(m_hInstance);
        dialog.WaitForWorker();
        // A window that cannot be made (no desktop) must not read as success.
        m_exitCode = shown == -1 ? EXIT_SETUP_FAILED : dialog.ExitCode();
    }
    LogLine(L"exit status %d (%ls)", m_exitCode, ExitMeaning(m_exitCode));
    SHChangeNotify(SHCNE_ASSOCCHANGED, 0x2000, nullptr, nullptr);
    ReleaseSupportLibrary();
    return FALSE;
}

