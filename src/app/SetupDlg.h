#pragma once
#include "DialogWindow.h"
#include "ImageDrawer.h"

// Flags shared by the dialog and the worker thread: whole 32-bit values.
extern volatile LONG g_cancelRequested;  // 1 once the user asked to cancel
extern volatile LONG g_busyState;        // 0 idle, 1 working, 2 done

enum SetupControl {
    IDC_LOGO_AREA = 1000,
    IDC_MESSAGE = 1001,
    IDC_BTN_INSTALL = 1002,
    IDC_BTN_CANCEL = 1003,
    IDC_BTN_UNINSTALL = 1004,
    IDC_BTN_FINISH = 1005,
    IDC_PROGRESS = 1008,
};

// The setup's only window: loads the package, takes the product's instance,
// and runs the work on a worker thread, invisibly or from a welcome page.
class CSetupDlg : public CDialogWindow {
public:
    CSetupDlg();
    ~CSetupDlg() override;
    int ExitCode() const { return m_exitCode; }

    void SetExitCode(int code) { m_exitCode = code; }
    void SetItemText(int id, const wchar_t* text) { SetDlgItemTextW(m_hWnd, id, text); }
    void ShowItem(int id, bool show) { ShowWindow(Item(id), show ? SW_SHOW : SW_HIDE); }
    void WaitForWorker();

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

    HICON m_hIcon = nullptr;
    HANDLE m_worker = nullptr;
    CImageDrawer m_drawer;
    int m_exitCode = 0;
};

DWORD WINAPI WorkerThreadProc(LPVOID dialog);
