#include "SetupDlg.h"
#include "../support/SetupLog.h"
#include "ExitCodes.h"
#include "../engine/SetupEngine.h"
#include "../support/SystemInfo.h"
#include <commctrl.h>

volatile LONG g_cancelRequested = 0;
volatile LONG g_busyState = 0;

namespace {

bool Lookup(const char* key, CDualString& out) {
    out.Reset(true);
    return GetEngine()->LookupText(CDualString(key, 0, 65001), out) != FALSE;
}

}  // namespace

CSetupDlg::CSetupDlg() : CDialogWindow(102) {
    m_hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(128));
}

CSetupDlg::~CSetupDlg() {
    WaitForWorker();
    if (m_hIcon) DestroyIcon(m_hIcon);
}

void CSetupDlg::WaitForWorker() {
    if (!m_worker) return;
    WaitForSingleObject(m_worker, INFINITE);
    CloseHandle(m_worker);
    m_worker = nullptr;
}

void CSetupDlg::LookupInto(int id, const char* key) {
    CDualString text;
    Lookup(key, text);
    SetItemText(id, text.Wide());
}

void CSetupDlg::OnCancel() { EndDialog(IDCANCEL); }

bool CSetupDlg::StartWorker() {
    // One run per process, whatever the dialog receives: a key pressed in the
    // hidden window must not start a second worker on the same engine.
    static volatile LONG started = 0;
    if (InterlockedExchange(&started, 1) != 0) return false;
    g_busyState = 1;
    m_worker = CreateThread(nullptr, 0, WorkerThreadProc, this, 0, nullptr);
    return m_worker != nullptr;
}

// Asked only on the install face of the welcome page: an equal or higher
// installed version needs a yes to go on.
bool CSetupDlg::AskAboutInstalledVersion() {
    CSetupEngine* engine = GetEngine();
    int state = INSTALLED_NONE;
    engine->CheckInstalledVersion(&state);
    if (state != INSTALLED_EQUAL && state != INSTALLED_HIGHER) return true;
    CDualString title, warning;
    if (!Lookup("IDS_MAIN_UI_INSTALL_TITLE", title) ||
        !Lookup(state == INSTALLED_EQUAL ? "IDS_INSTAL_EQUAL_WARNING" : "IDS_INSTAL_HIGHER_WARNING", warning))
        return false;
    if (engine->m_silent) return false;
    const UINT style = MB_YESNO | MB_ICONINFORMATION | (state == INSTALLED_HIGHER ? MB_TOPMOST : 0);
    return MessageBoxW(m_hWnd, warning.Wide(), title.Wide(), style) == IDYES;
}

namespace {

void LogProduct(CSetupEngine* engine) {
    const CSetupContext& c = engine->m_context;
    const FileVersion& v = c.version;
    LogLine(L"product: %ls %u.%u.%u.%u (%ls), install folder %ls", c.productName.Wide(), v.major, v.minor, v.build,
            v.revision, c.productCode.Wide(), c.installDir.Wide());
    FileVersion installed;
    if (ReadInstalledVersion(c.productCode.Wide(), &installed) == WB_OK)
        LogLine(L"installed version: %u.%u.%u.%u", installed.major, installed.minor, installed.build,
                installed.revision);
    else
        LogLine(L"installed version: none");
    LogLine(L"work folder: %ls", c.packageFolder.Wide());
}

}  // namespace

BOOL CSetupDlg::OnInitDialog() {
    g_cancelRequested = 0;
    g_busyState = 0;
    SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));
    CSetupEngine* engine = GetEngine();
    const BOOL loaded = engine->LoadPackage(170, L"\\PackageFiles\\SetupScript.xml", 0);
    engine->StartLog(loaded ? engine->m_context.productName.Wide() : nullptr);
    if (!loaded) {
        if (engine->m_lastLoadCode == ERR_PACKAGE_DAMAGED) engine->ReportDamagedPackage();
        LogLine(L"the package or its script could not be loaded: 0x%08X", engine->m_lastLoadCode);
        m_exitCode = EXIT_SETUP_BAD_PACKAGE;
        OnCancel();
        return FALSE;
    }
    LogProduct(engine);
    if (!engine->CheckSingleInstance(nullptr)) {
        LogLine(L"another setup of this product is running");
        CDualString title, text;
        // A silent run never waits on a box that nobody will answer.
        if (!engine->m_silent && Lookup("IDS_MAIN_UI_INSTALL_TITLE", title) && Lookup("IDS_INSTANCE_EXISTED", text))
            MessageBoxW(m_hWnd, text.Wide(), title.Wide(), MB_ICONERROR);
        m_exitCode = EXIT_SETUP_ALREADY_RUNNING;
        OnCancel();
        return FALSE;
    }
    // Before anything else: what a killed run of this product left is undone.
    engine->RecoverInterruptedRun();
    const bool install = engine->m_mode == RUNMODE_INSTALL;
    // A silent repair or upgrade starts at once too: nobody would press its start button.
    if (install || engine->m_mode == RUNMODE_UNINSTALL || engine->m_silent) {
        // Hidden start: the dialog, made without WS_VISIBLE, is never shown; as
        // a 0x0 tool window without a taskbar button even if something shows it.
        MoveWindow(m_hWnd, 0, 0, 0, 0, FALSE);
        const LONG_PTR ex = GetWindowLongPtrW(m_hWnd, GWL_EXSTYLE);
        SetWindowLongPtrW(m_hWnd, GWL_EXSTYLE, (ex & ~WS_EX_APPWINDOW) | WS_EX_TOOLWINDOW);
        if (!StartWorker()) {
            m_exitCode = EXIT_SETUP_FAILED;
            OnCancel();
            return FALSE;
        }
        return TRUE;
    }
    if (install && !AskAboutInstalledVersion()) {
        m_exitCode = EXIT_SETUP_CANCELLED;
        OnCancel();
        return FALSE;
    }
    CDualString caption;
    Lookup(install ? "IDS_MAIN_UI_INSTALL_TITLE" : "IDS_MAIN_UI_UNINSTALL_TITLE", caption);
    SetWindowTextW(m_hWnd, caption.Wide());
    LookupInto(IDC_MESSAGE, install ? "IDS_WELCOME_INSTALL" : "IDS_WELCOME_UNINSTALL");
    LookupInto(IDC_BTN_INSTALL, "IDS_BTN_INSTALL");
    LookupInto(IDC_BTN_CANCEL, "IDS_BTN_CANCEL");
    LookupInto(IDC_BTN_UNINSTALL, "IDS_BTN_UNINSTALL");
    CDualString finish;
    const bool haveFinish = Lookup("IDS_BTN_FININSH", finish);
    SetItemText(IDC_BTN_FINISH, finish.Wide());
    ShowItem(IDC_BTN_INSTALL, install);
    ShowItem(IDC_BTN_UNINSTALL, !install);
    ShowItem(IDC_BTN_CANCEL, true);
    ShowItem(IDC_BTN_FINISH, false);
    SendMessageW(Item(IDC_PROGRESS), PBM_SETRANGE, 0, MAKELPARAM(0, 100));
    if (!haveFinish) {
        m_exitCode = EXIT_SETUP_BAD_PACKAGE;
        OnCancel();
        return FALSE;
    }
    // Only the welcome page is ever shown: the dialog is made hidden, so a
    // hidden start never maps a window that the end would have to unmap.
    ShowWindow(m_hWnd, SW_SHOWNORMAL);
    return TRUE;
}

void CSetupDlg::OnBtnStart() {
    if (g_busyState != 0) return;
    g_busyState = 1;
    const bool install = GetEngine()->m_mode == RUNMODE_INSTALL;
    EnableWindow(Item(install ? IDC_BTN_INSTALL : IDC_BTN_UNINSTALL), FALSE);
    EnableWindow(Item(IDC_BTN_CANCEL), TRUE);
    LookupInto(IDC_MESSAGE, install ? "IDS_TIP_INSTALLING_PRODUCT" : "IDS_TIP_UNINSTALLING_PRODUCT");
    StartWorker();
}

void CSetupDlg::OnBtnCancel() {
    GetEngine()->RequestCancel();
    g_cancelRequested = 1;
    // While a run is under way the worker ends the dialog once the run has stopped.
    if (g_busyState == 0) {
        m_exitCode = EXIT_SETUP_CANCELLED;
        OnCancel();
    }
}

void CSetupDlg::OnBtnFinish() {
    // Finish is shown only after the worker's finish list and release.
    if (g_busyState == 2) OnCancel();
}

bool CSetupDlg::OnCommand(int id, int code) {
    if (code != BN_CLICKED) return false;
    switch (id) {
    case IDC_BTN_INSTALL:
    case IDC_BTN_UNINSTALL: OnBtnStart(); return true;
    case IDC_BTN_CANCEL:
    case IDCANCEL: OnBtnCancel(); return true;  // the close box and Alt+F4 act like Cancel
    case IDC_BTN_FINISH: OnBtnFinish(); return true;
    default: return false;
    }
}

bool CSetupDlg::PreTranslateMessage(MSG* msg) {
    if (msg->message != WM_KEYDOWN) return false;
    if (msg->wParam == VK_RETURN) {
        // Enter acts on the focused control, not on a default button.
        HWND focus = GetFocus();
        if (focus) SendMessageW(m_hWnd, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(focus), 0), reinterpret_cast<LPARAM>(focus));
        return true;
    }
    return msg->wParam == VK_ESCAPE;  // Escape never closes the dialog
}

bool CSetupDlg::OnMessage(UINT message, WPARAM, LPARAM, INT_PTR* result) {
    if (message == WM_PAINT) {
        OnPaint();
        *result = 0;
        return true;
    }
    if (message == WM_QUERYDRAGICON) {
        *result = reinterpret_cast<INT_PTR>(m_hIcon);
        return true;
    }
    return false;
}

void CSetupDlg::OnPaint() {
    PAINTSTRUCT ps;
    HDC paint = BeginPaint(m_hWnd, &ps);
    if (IsIconic(m_hWnd)) {
        RECT client;
        GetClientRect(m_hWnd, &client);
        SendMessageW(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(paint), 0);
        DrawIcon(paint, (client.right - GetSystemMetrics(SM_CXICON) + 1) / 2,
                 (client.bottom - GetSystemMetrics(SM_CYICON) + 1) / 2, m_hIcon);
        EndPaint(m_hWnd, &ps);
        return;
    }
    EndPaint(m_hWnd, &ps);
    RECT area;
    GetWindowRect(Item(IDC_LOGO_AREA), &area);
    MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<POINT*>(&area), 2);
    HDC dc = GetDC(m_hWnd);
    // The band takes the dialog's own colour, sampled just below it.
    const COLORREF background = GetPixel(dc, (area.left + area.right) / 2, area.bottom + 2);
    HBRUSH brush = CreateSolidBrush(background == CLR_INVALID ? GetSysColor(COLOR_BTNFACE) : background);
    FillRect(dc, &area, brush);
    CDualString path;
    GetEngine()->GetPackageFolder(path);
    if (!path.IsEmpty()) {
        path += kLogoPath;
        m_drawer.DrawImageFile(dc, area, path.Wide(), 1);
    }
    DeleteObject(brush);
    ReleaseDC(m_hWnd, dc);
}
