#include "SetupApp.h"
#include "ExitCodes.h"
#include "../engine/RunDecisions.h"
#include "../engine/SetupEngine.h"
#include "../services/FileServices.h"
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
    if (relaunched) {  // the uninstall copy did the work
        m_exitCode = int(engine->m_relaunchExitCode);
        return FALSE;
    }
    m_exitCode = RunWithoutWindow();
    SHChangeNotify(SHCNE_ASSOCCHANGED, 0x2000, nullptr, nullptr);
    ReleaseSupportLibrary();
    return FALSE;
}

namespace {

int StopOnFailure(CActionProgress* progress, void*) { return IsToleratedFailure(*progress) ? RUN_GO_ON : RUN_STOP; }

}  // namespace

// The run of the mode's list on this thread: load, take the product's
// instance, run, finish, release. The outcome becomes the exit status.
int CSetupApp::RunWithoutWindow() {
    CSetupEngine* engine = GetEngine();
    if (!engine->LoadPackage(170, L"\\PackageFiles\\SetupScript.xml", 0)) return EXIT_SETUP_BAD_PACKAGE;
    if (!engine->CheckSingleInstance(nullptr)) return EXIT_SETUP_ALREADY_RUNNING;
    const BOOL ok = engine->Run(StopOnFailure, nullptr);
    const WBRESULT code = engine->m_lastRunCode;
    engine->RunFinishList();
    engine->ReleaseResources();
    if (ok) return FileReplacementsDeferred() ? EXIT_SETUP_REBOOT_REQUIRED : EXIT_SETUP_SUCCESS;
    if (code == ERR_GENERAL_FAILURE && !IsUserAdmin()) return EXIT_SETUP_NOT_ADMIN;
    return EXIT_SETUP_FAILED;
}
