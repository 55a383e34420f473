#pragma once
#include "DialogWindow.h"
#include "ImageDrawer.h"
#include <string>

// Flags shared by the dialog and the worker thread: whole 32-bit values.
extern volatile LONG g_cancelRequested;  // 1 once the user asked to cancel
extern volatile LONG g_busyState;        // 0 idle, 1 working, 3 run over (finish list), 2 done

enum SetupControl {
    IDC_LOGO_AREA = 1000,
    IDC_MESSAGE = 1001,
    IDC_BTN_INSTALL = 1002,
    IDC_BTN_CANCEL = 1003,
    IDC_BTN_UNINSTALL = 1004,
    IDC_BTN_FINISH = 1005,
    IDC_PROGRESS = 1008,
    IDC_DESCRIPTION = 1009,  // the action in hand, under the progress tip
};

// Posted by the worker to a dialog that a person sees: the run and its finish
// list are over, the result page goes up.
constexpr UINT WM_APP_RUN_ENDED = WM_APP + 1;
// Posted to itself after a change of scale.
constexpr UINT WM_APP_REFIT = WM_APP + 2;
// Posted to itself once the result page of a run that needs a restart is up.
constexpr UINT WM_APP_ASK_RESTART = WM_APP + 3;

// The setup's only window: loads the package, takes the product's instance,
// and runs the work on a worker thread. With /S no window is made at all
// (RunUnseen); for a script that asks for no dialog it is made and never
// shown; otherwise a person sees the welcome page, the progress of the run
// and its result.
class CSetupDlg : public CDialogWindow {
public:
    CSetupDlg();
    ~CSetupDlg() override;
    int ExitCode() const { return m_exitCode; }

    void SetExitCode(int code) { m_exitCode = code; }
    void SetItemText(int id, const wchar_t* text) { SetDlgItemTextW(m_hWnd, id, text); }
    void ShowItem(int id, bool show) { ShowWindow(Item(id), show ? SW_SHOW : SW_HIDE); }
    void WaitForWorker();
    // The whole /S run without a window: the same steps, then the worker's run.
    void RunUnseen();
    // A person sees this run: the worker leaves its end to the result page.
    bool IsVisibleRun() const { return m_visibleRun; }
    // The script's text for a key, or the dialog's built-in one.
    std::wstring Text(const char* key) const;
    // Set by the worker before it posts WM_APP_RUN_ENDED.
    void SetResultText(const std::wstring& text) { m_resultText = text; }
    void ShowDescription(const wchar_t* text);
    // The person answered "restart now" on the result page of a run that ended 3010.
    bool RestartNow() const { return m_restartNow; }

protected:
    BOOL OnInitDialog() override;
    bool OnCommand(int id, int code) override;
    bool PreTranslateMessage(MSG* msg) override;
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR* result) override;

private:
    void OnBtnStart();
    void OnBtnCancel();
    void OnBtnFinish();
    void OnCancel();
    void OnPaint();
    bool StartWorker();
    void LookupInto(int id, const char* key);
    bool AskAboutInstalledVersion();
    bool AskToCancel();
    bool StartHidden();
    void ShowWelcomePage(bool install);
    void ShowResultPage();
    void ShowCancelling();
    void AskToRestart();
    void DropLogoBand();
    // Grows what a text needs, so nothing is clipped at any scale or in any language.
    void FitToText();
    int GrowToText(int id, bool wrap);
    void WidenToText(int id);
    void MoveDown(int fromY, int delta);

    HICON m_hIcon = nullptr;
    HANDLE m_worker = nullptr;
    CImageDrawer m_drawer;
    int m_exitCode = 0;
    bool m_visibleRun = false;
    bool m_restartNow = false;
    bool m_questionOpen = false;       // the cancel question's box is up
    bool m_restartAskPending = false;  // the restart question waits for it
    bool m_noLogo = false;
    std::wstring m_resultText;
    std::wstring m_description;  // the worker's last, to spare redraws of the same text
};

DWORD WINAPI WorkerThreadProc(LPVOID dialog);
