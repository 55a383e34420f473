#include "SetupApp.h"
#include "ExitCodes.h"
#include "SetupDlg.h"
#include "../support/SystemInfo.h"
#include <commctrl.h>
#include "../engine/SetupEngine.h"
#include "../support/SupportLibrary.h"
#include "../support/SetupLog.h"
#include "../services/ProcessServices.h"
#include "../support/ResultText.h"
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
    case EXIT_SETUP_RESTART_STARTED: return L"success; the computer is restarting, as the person asked";
    case EXIT_SETUP_CANCELLED: return L"cancelled";
    case EXIT_SETUP_FAILED: return L"the run failed";
    case EXIT_SETUP_ALREADY_RUNNING: return L"another setup of the product is running";
    case EXIT_SETUP_BAD_PACKAGE: return L"the package or its script could not be loaded";
    case EXIT_SETUP_NOT_ADMIN: return L"not started as an administrator";
    default: return L"the uninstall copy's status";
    }
}

}  // namespace

// Every way out releases what the run holds (a second release finds nothing
// left), so the log says what happened to the work folder and to the
// program's own file, then the exit status.
BOOL CSetupApp::EndWith(int exitCode) {
    m_exitCode = exitCode;
    GetEngine()->ReleaseResources();
    LogLine("exit status %d (%ls)", m_exitCode, ExitMeaning(m_exitCode));
    return FALSE;
}

// After "restart now": what the run holds goes first; a restart under way
// ends 1641, as deployment tools expect, and one the system refuses is said.
void CSetupApp::Restart(const CSetupDlg& dialog) {
    GetEngine()->ReleaseResources();
    const WBRESULT r = RestartComputer();
    LogLine("restart requested: 0x%08X%ls%ls%ls", r, r ? L" (" : L"", r ? LogCause(r).c_str() : L"", r ? L")" : L"");
    if (r == WB_OK) {
        m_exitCode = EXIT_SETUP_RESTART_STARTED;
        return;
    }
    MessageBoxW(nullptr, dialog.Text("IDS_RESTART_FAILED").c_str(), dialog.Text("IDS_MAIN_UI_INSTALL_TITLE").c_str(),
                MB_ICONWARNING | MB_SETFOREGROUND);
}

BOOL CSetupApp::InitInstance() {
    InitSupportLibrary();
    CSetupEngine* engine = GetEngine();
    int relaunched = 0;
    if (!engine->ParseCommandLine(&relaunched)) {
        // A silent run must never wait on a box nobody will click.
        if (!engine->m_silent) MessageBoxW(nullptr, L"HandleCmdLine Fail", L"", MB_ICONERROR);
        return EndWith(EXIT_SETUP_FAILED);
    }
    // Told before anything was unpacked or started.
    if (engine->m_adminRefused) return EndWith(EXIT_SETUP_NOT_ADMIN);
    // Found before the uninstall copy was made.
    if (engine->m_packageDamaged) return EndWith(EXIT_SETUP_BAD_PACKAGE);
    // The uninstall copy did the work.
    if (relaunched) return EndWith(int(engine->m_relaunchExitCode));
    CSetupDlg dialog;
    bool restart = false;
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
        restart = dialog.RestartNow();
    }
    if (restart) Restart(dialog);
    EndWith(m_exitCode);
    SHChangeNotify(SHCNE_ASSOCCHANGED, 0x2000, nullptr, nullptr);
    ReleaseSupportLibrary();
    return FALSE;
}
