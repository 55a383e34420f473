#include "ExitCodes.h"
#include "PropertyBag.h"
#include "SetupDlg.h"
#include "../engine/RunDecisions.h"
#include "../engine/SetupEngine.h"
#include "../services/FileServices.h"
#include "../services/ProcessServices.h"
#include <commctrl.h>
#include <cstring>
#include "DialogTexts.h"
#include "../support/ResultText.h"

namespace {

int OnActionProgress(CActionProgress* progress, void* userData) {
    CSetupDlg* dialog = nullptr;
    uint32_t length = sizeof dialog;
    auto* bag = static_cast<CPropertyBag*>(userData);
    const bool found = bag && bag->Get(PropDialogWindow, &dialog, &length) == WB_OK && dialog;
    if (progress->phase == kPhaseUndoing) {
        // Nothing is left to stop; the page says what the wait is for.
        InterlockedExchange(&g_busyState, 3);
        if (found && dialog->Handle()) {
            EnableWindow(dialog->Item(IDC_BTN_CANCEL), FALSE);
            dialog->SetItemText(IDC_MESSAGE, dialog->Text("IDS_TIP_UNDOING").c_str());
        }
        return RUN_GO_ON;
    }
    if (g_cancelRequested == 1) return RUN_STOP;
    if (!found) {
        if (!GetEngine()->m_silent) MessageBoxW(nullptr, L"Ptr is NULL", progress->actionName.Wide(), MB_ICONERROR);
        return RUN_GO_ON;
    }
    if (dialog->Handle()) {  // a /S run has no window to show progress in
        dialog->ShowItem(IDC_PROGRESS, true);
        SendMessageW(dialog->Item(IDC_PROGRESS), PBM_SETPOS, ProgressPosition(progress->index, progress->total), 0);
        if (progress->phase == 0) dialog->ShowDescription(progress->shownText.Wide());
    }
    if (progress->result == 0) return RUN_GO_ON;
    return IsToleratedFailure(*progress) ? RUN_GO_ON : RUN_STOP;
}

const char* ResultKey(bool ok, bool install) {
    if (install) return ok ? "IDS_INSTALL_OK" : "IDS_INSTALL_FAILED";
    return ok ? "IDS_UNINSTALL_OK" : "IDS_UNINSTALL_FAILED";
}

// The result's first sentence: what happened to the run and to its changes.
std::wstring OutcomeText(const CSetupDlg& dialog, const CSetupEngine& engine, bool ok) {
    const bool install = engine.m_mode == RUNMODE_INSTALL;
    if (engine.m_rolledBack && engine.m_undoIncomplete)  // never said to be undone
        return dialog.Text(engine.m_stoppedByCancel ? "IDS_INSTALL_CANCELLED_UNDO_INCOMPLETE" : "IDS_INSTALL_UNDO_INCOMPLETE");
    if (engine.m_stoppedByCancel) {
        if (!install) return dialog.Text("IDS_UNINSTALL_CANCELLED");
        return dialog.Text(engine.m_rolledBack ? "IDS_INSTALL_CANCELLED_UNDONE" : "IDS_INSTALL_CANCELLED");
    }
    return dialog.Text(engine.m_rolledBack ? "IDS_INSTALL_ROLLED_BACK" : ResultKey(ok, install));
}

// The element that stopped the run and why (or why the run could not
// start), in one sentence of the product's language; empty after a cancel.
std::wstring FailureText(const CSetupDlg& dialog, const CSetupEngine& engine) {
    const RunFailure& f = engine.m_failure;
    const WBRESULT code = f.code != WB_OK ? f.code : engine.m_lastRunCode;
    if (code == WB_OK || engine.m_stoppedByCancel) return L"";
    const bool element = f.code != WB_OK && !f.action.empty();
    std::wstring text = dialog.Text(element ? "IDS_FAILED_ACTION" : "IDS_FAILED_RUN");
    ReplaceMark(text, L"{action}", f.action);
    ReplaceMark(text, L"{cause}", ResultCause(code, engine.m_script.LanguageTag()));
    return text;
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
    if (engine->m_stoppedByCancel && !dialog->IsVisibleRun()) {
        // The finish list is skipped, unless the cancel was rolled back (then
        // it runs as after a failure); the engine's release runs at exit.
        if (engine->m_rolledBack) engine->RunFinishList();
        dialog->SetExitCode(EXIT_SETUP_CANCELLED);
        exitValue = DWORD(-1);
    } else if (engine->m_stoppedByCancel) {
        // A person who cancelled reads that it stopped (and was undone) and ends with Finish.
        if (engine->m_rolledBack) engine->RunFinishList();
        dialog->SetExitCode(EXIT_SETUP_CANCELLED);
        dialog->SetResultText(OutcomeText(*dialog, *engine, false));
        g_busyState = 2;
        PostMessageW(dialog->Handle(), WM_APP_RUN_ENDED, 0, 0);
        return DWORD(-1);
    } else {
        const bool install = engine->m_mode == RUNMODE_INSTALL;
        const int exitCode = ExitCodeFor(ok, engine->m_lastRunCode);
        std::wstring result = OutcomeText(*dialog, *engine, ok);
        const std::wstring failure = ok ? std::wstring() : FailureText(*dialog, *engine);
        if (!failure.empty()) result += L"\r\n\r\n" + failure;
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
