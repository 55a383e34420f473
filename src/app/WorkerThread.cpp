#include "ExitCodes.h"
#include "PropertyBag.h"
#include "SetupDlg.h"
#include "../engine/RunDecisions.h"
#include "../engine/SetupEngine.h"
#include "../services/FileServices.h"
#include "../services/ProcessServices.h"
#include <commctrl.h>
#include <cstring>

namespace {

int OnActionProgress(CActionProgress* progress, void* userData) {
    if (g_cancelRequested == 1) return RUN_STOP;
    CSetupDlg* dialog = nullptr;
    uint32_t length = sizeof dialog;
    auto* bag = static_cast<CPropertyBag*>(userData);
    if (!bag || bag->Get(PropDialogWindow, &dialog, &length) != WB_OK || !dialog) {
        if (!GetEngine()->m_silent) MessageBoxW(nullptr, L"Ptr is NULL", progress->actionName.Wide(), MB_ICONERROR);
        return RUN_GO_ON;
    }
    if (dialog->Handle()) {  // a /S run has no window to show progress in
        dialog->ShowItem(IDC_PROGRESS, true);
        SendMessageW(dialog->Item(IDC_PROGRESS), PBM_SETPOS, ProgressPosition(progress->index, progress->total), 0);
        if (progress->phase == 0) dialog->ShowDescription(progress->description.Wide());
    }
    if (progress->result == 0) return RUN_GO_ON;
    return IsToleratedFailure(*progress) ? RUN_GO_ON : RUN_STOP;
}

// And of one whose undo is not complete: never said to be undone.
const wchar_t kUndoIncompleteText[] =
    L"The installation failed. Some of the changes it made could not be undone yet; the setup log names them, "
    L"and the next start of the setup tries again.";

const char* ResultKey(bool ok, bool install) {
    if (install) return ok ? "IDS_INSTALL_OK" : "IDS_INSTALL_FAILED";
    return ok ? "IDS_UNINSTALL_OK" : "IDS_UNINSTALL_FAILED";
}

int ExitCodeFor(bool ok, WBRESULT code) {
    // A file left for the restart, or a program it started that asked for one (3010, 1641).
    if (ok) return FileReplacementsDeferred() || ChildRequestedRestart() ? EXIT_SETUP_REBOOT_REQUIRED : EXIT_SETUP_SUCCESS;
    if (code == ERR_GENERAL_FAILURE && !IsUserAdmin()) return EXIT_SETUP_NOT_ADMIN;
    if (code == ERR_JOURNAL_PENDING) return EXIT_SETUP_JOURNAL_PENDING;
    return EXIT_SETUP_FAILED;
}

}  // namespace

DWORD WINAPI WorkerThreadProc(LPVOID parameter) {
    auto* dialog = static_cast<CSetupDlg*>(parameter);
    CSetupEngine* engine = GetEngine();
    CPropertyBag bag(2048);
    bag.Set(PropDialogWindow, &dialog, sizeof dialog);
    const bool ok = engine->Run(OnActionProgress, &bag) != FALSE;
    // From here a Cancel can stop nothing: it is refused, and only a run that
    // a cancel really stopped counts as cancelled.
    InterlockedExchange(&g_busyState, 3);
    DWORD exitValue;
    if (engine->m_stoppedByCancel) {
        // The finish list is skipped, unless the cancel was rolled back (then
        // it runs as after a failure); the engine's release runs at exit.
        if (engine->m_rolledBack) engine->RunFinishList();
        dialog->SetExitCode(EXIT_SETUP_CANCELLED);
        exitValue = DWORD(-1);
    } else {
        const bool install = engine->m_mode == RUNMODE_INSTALL;
        CDualString text;
        if (engine->m_rolledBack && engine->m_undoIncomplete) {
            text = CDualString(kUndoIncompleteText, 65001);
        } else {
            text = CDualString(dialog->Text(engine->m_rolledBack ? "IDS_INSTALL_ROLLED_BACK" : ResultKey(ok, install)).c_str(),
                               65001);
        }
        const int exitCode = ExitCodeFor(ok, engine->m_lastRunCode);
        std::wstring result = text.Wide();
        if (exitCode == EXIT_SETUP_REBOOT_REQUIRED) result += L"\r\n\r\n" + dialog->Text("IDS_RESTART_NEEDED");
        dialog->SetExitCode(exitCode);
        dialog->SetResultText(result);
        if (!dialog->IsVisibleRun() && dialog->Handle()) {
            dialog->ShowItem(install ? IDC_BTN_INSTALL : IDC_BTN_UNINSTALL, false);
            dialog->ShowItem(IDC_BTN_CANCEL, false);
            dialog->SetItemText(IDC_MESSAGE, result.c_str());
        }
        engine->RunFinishList();
        exitValue = ok ? 1 : 0;
        // A person reads the result and ends with Finish, which releases the
        // work folder and the instance; unattended, the program ends now.
        if (dialog->IsVisibleRun()) {
            g_busyState = 2;
            PostMessageW(dialog->Handle(), WM_APP_RUN_ENDED, 0, 0);
            return exitValue;
        }
        engine->ReleaseResources();
        g_busyState = 2;
        if (dialog->Handle()) dialog->ShowItem(IDC_BTN_FINISH, true);  // only once the finish list and release are done
    }
    g_busyState = 2;
    if (dialog->Handle()) PostMessageW(dialog->Handle(), WM_QUIT, 0, 0);
    return exitValue;
}
