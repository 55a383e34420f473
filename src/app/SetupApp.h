#pragma once
#include <windows.h>

class CSetupDlg;

// The application object: one per process, started from wWinMain.
class CSetupApp {
public:
    explicit CSetupApp(HINSTANCE instance) : m_hInstance(instance) {}
    BOOL InitInstance();
    int ExitCode() const { return m_exitCode; }
    HINSTANCE m_hInstance;
private:
    BOOL EndWith(int exitCode);
    void Restart(const CSetupDlg& dialog);
    int m_exitCode = 0;
};
