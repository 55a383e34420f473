#include "SetupDlg.h"
#include "../support/SetupLog.h"
#include "ExitCodes.h"
#include "../engine/SetupEngine.h"
#include "../support/SystemInfo.h"
#include <commctrl.h>
#include "DialogTexts.h"

volatile LONG g_cancelRequested = 0;
volatile LONG g_busyState = 0;

namespace {

bool Lookup(const char* key, CDualString& out) {
    out.Reset(true);
    return GetEngine()->LookupText(CDualString(key, 0, 65001), out) != FALSE;
}

}  // namespace

CSetupDlg::CSetupDlg() : CDialogWindow(102) {}

CSetupDlg::~CSetupDlg() {
    WaitForWorker();
    if (m_hIcon) DestroyIcon(m_hIcon);
}

void CSetupDlg::RunUnseen() {
    OnInitDialog();  // without the dialog: m_hWnd stays null
    WaitForWorker();
}

void CSetupDlg::WaitForWorker() {
    if (!m_worker) return;
    WaitForSingleObject(m_worker, INFINITE);
    CloseHandle(m_worker);
    m_worker = nullptr;
}

std::wstring CSetupDlg::Text(const char* key) const {
    CDualString text;
    if (Lookup(key, text)) return text.Wide();
    const CSetupEngine* engine = GetEngine();
    return FillProductName(BuiltinDialogText(key, engine->m_script.LanguageTag()).c_str(),
                           engine->m_context.productName.Wide());
}

void CSetupDlg::LookupInto(int id, const char* key) { SetItemText(id, Text(key).c_str()); }

void CSetupDlg::ShowDescription(const wchar_t* text) {
    const std::wstring now = text ? text : L"";
    if (now == m_description) return;
    m_description = now;
    SetItemText(IDC_DESCRIPTION, now.c_str());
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

// Asked before the welcome page of an install: an equal or higher installed
// version needs a yes to go on.
bool CSetupDlg::AskAboutInstalledVersion() {
    CSetupEngine* engine = GetEngine();
    int state = INSTALLED_NONE;
    engine->CheckInstalledVersion(&state);
    if (state != INSTALLED_EQUAL && state != INSTALLED_HIGHER) return true;
    if (engine->m_silent) return false;
    const std::wstring title = Text("IDS_MAIN_UI_INSTALL_TITLE");
    const std::wstring warning = Text(state == INSTALLED_EQUAL ? "IDS_INSTAL_EQUAL_WARNING" : "IDS_INSTAL_HIGHER_WARNING");
    const UINT style = MB_YESNO | MB_ICONINFORMATION | MB_SETFOREGROUND | (state == INSTALLED_HIGHER ? MB_TOPMOST : 0);
    const bool yes = MessageBoxW(m_hWnd, warning.c_str(), title.c_str(), style) == IDYES;
    LogLine("%ls version is installed: %ls", state == INSTALLED_EQUAL ? L"the same" : L"a higher",
            yes ? L"the person goes on" : L"the person stops");
    return yes;
}

// Cancel during a run asks first; No is the default, so a stray key never stops it.
bool CSetupDlg::AskToCancel() {
    LogLine("asking whether to stop the run");
    const bool install = GetEngine()->m_mode == RUNMODE_INSTALL;
    const std::wstring question = Text(install ? "IDS_CANCEL_INSTALL_QUESTION" : "IDS_CANCEL_UNINSTALL_QUESTION");
    const std::wstring title = Text(install ? "IDS_MAIN_UI_INSTALL_TITLE" : "IDS_MAIN_UI_UNINSTALL_TITLE");
    m_questionOpen = true;
    const bool yes = MessageBoxW(m_hWnd, question.c_str(), title.c_str(), MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
    m_questionOpen = false;
    // The run may have ended needing a restart while this was open: asked now.
    if (m_restartAskPending) {
        m_restartAskPending = false;
        PostMessageW(m_hWnd, WM_APP_ASK_RESTART, 0, 0);
    }
    return yes;
}

namespace {

void LogProduct(CSetupEngine* engine) {
    const CSetupContext& c = engine->m_context;
    const FileVersion& v = c.version;
    LogLine("product: %ls %u.%u.%u.%u (%ls), install folder %ls", c.productName.Wide(), v.major, v.minor, v.build,
            v.revision, c.productCode.Wide(), c.installDir.Wide());
    FileVersion installed;
    if (ReadInstalledVersion(c.productCode.Wide(), &installed) == WB_OK) {
        LogLine("installed version: %u.%u.%u.%u", installed.major, installed.minor, installed.build,
                installed.revision);
        // A person is asked first; an unattended run goes on, and the log says what it did.
        if (engine->m_mode == RUNMODE_INSTALL && CompareVersions(installed, v) > 0)
            LogLine("downgrade: this setup is of %u.%u.%u.%u, older than the installed %u.%u.%u.%u", v.major, v.minor, v.build,
                    v.revision, installed.major, installed.minor, installed.build, installed.revision);
    } else
        LogLine("installed version: none");
    LogLine("work folder: %ls", c.packageFolder.Wide());
}

RECT ChildRect(HWND dialog, HWND child) {
    RECT r = {};
    GetWindowRect(child, &r);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// The size a control's text takes in the control's own font.
RECT TextExtent(HWND control, UINT format, int width) {
    wchar_t text[1024] = L"";
    GetWindowTextW(control, text, 1024);
    RECT r = {0, 0, width, 0};
    HDC dc = GetDC(control);
    if (!dc) return r;
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)));
    DrawTextW(dc, text, -1, &r, format | DT_CALCRECT);
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    return r;
}

// The scale the dialog is drawn at (96 is 100 %): the window's own where the
// system knows per-window scales, else the screen's.
UINT DialogDpi(HWND window) {
    typedef UINT(WINAPI * GetDpiFn)(HWND);
    auto get = reinterpret_cast<GetDpiFn>(reinterpret_cast<void*>(GetSystemProc(L"user32.dll", "GetDpiForWindow")));
    if (get) return get(window);
    HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
    if (screen) ReleaseDC(nullptr, screen);
    return UINT(dpi);
}

// Centred on the work area of the screen the dialog is on.
void CenterOnScreen(HWND window) {
    RECT r;
    GetWindowRect(window, &r);
    MONITORINFO info = {};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &info)) return;
    const RECT& area = info.rcWork;
    const int w = r.right - r.left, h = r.bottom - r.top;
    SetWindowPos(window, nullptr, area.left + ((area.right - area.left) - w) / 2,
                 area.top + ((area.bottom - area.top) - h) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

// Controls from fromY down, and the window, move down by delta.
void CSetupDlg::MoveDown(int fromY, int delta) {
    for (HWND child = GetWindow(m_hWnd, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        const RECT r = ChildRect(m_hWnd, child);
        if (r.top >= fromY)
            SetWindowPos(child, nullptr, r.left, r.top + delta, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    RECT window;
    GetWindowRect(m_hWnd, &window);
    SetWindowPos(m_hWnd, nullptr, 0, 0, window.right - window.left, window.bottom - window.top + delta,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// A text that needs more lines than its control has gets them; what lies below moves down.
int CSetupDlg::GrowToText(int id, bool wrap) {
    HWND control = Item(id);
    const RECT r = ChildRect(m_hWnd, control);
    const RECT need = TextExtent(control, (wrap ? DT_WORDBREAK : DT_SINGLELINE) | DT_NOPREFIX, r.right - r.left);
    const int delta = need.bottom - (r.bottom - r.top);
    if (delta <= 0) return 0;
    MoveDown(r.bottom, delta);
    SetWindowPos(control, nullptr, 0, 0, r.right - r.left, r.bottom - r.top + delta,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    return delta;
}

// A button whose caption is wider than the button grows about its centre.
void CSetupDlg::WidenToText(int id) {
    HWND button = Item(id);
    const RECT r = ChildRect(m_hWnd, button);
    RECT margin = {8, 0, 0, 0};  // 4 dialog units each side
    MapDialogRect(m_hWnd, &margin);
    const int need = TextExtent(button, DT_SINGLELINE, 0).right + margin.left;
    const int width = r.right - r.left;
    if (need <= width) return;
    RECT client;
    GetClientRect(m_hWnd, &client);
    int left = r.left - (need - width) / 2;
    if (left + need > client.right) left = client.right - need;
    if (left < 0) left = 0;
    SetWindowPos(button, nullptr, left, r.top, need, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

void CSetupDlg::FitToText() {
    for (int id : {IDC_BTN_INSTALL, IDC_BTN_UNINSTALL, IDC_BTN_CANCEL, IDC_BTN_FINISH}) WidenToText(id);
    GrowToText(IDC_MESSAGE, true);
    // One line: a long description is shortened in its middle, never wrapped.
    GrowToText(IDC_DESCRIPTION, false);
}

// Unattended: the dialog, made without WS_VISIBLE, is never shown; as a 0x0
// tool window without a taskbar button even if something shows it.
bool CSetupDlg::StartHidden() {
    MoveWindow(m_hWnd, 0, 0, 0, 0, FALSE);
    const LONG_PTR ex = GetWindowLongPtrW(m_hWnd, GWL_EXSTYLE);
    SetWindowLongPtrW(m_hWnd, GWL_EXSTYLE, (ex & ~WS_EX_APPWINDOW) | WS_EX_TOOLWINDOW);
    return StartWorker();
}

void CSetupDlg::ShowWelcomePage(bool install) {
    SetWindowTextW(m_hWnd, Text(install ? "IDS_MAIN_UI_INSTALL_TITLE" : "IDS_MAIN_UI_UNINSTALL_TITLE").c_str());
    LookupInto(IDC_MESSAGE, install ? "IDS_WELCOME_INSTALL" : "IDS_WELCOME_UNINSTALL");
    LookupInto(IDC_BTN_INSTALL, "IDS_BTN_INSTALL");
    LookupInto(IDC_BTN_CANCEL, "IDS_BTN_CANCEL");
    LookupInto(IDC_BTN_UNINSTALL, "IDS_BTN_UNINSTALL");
    LookupInto(IDC_BTN_FINISH, "IDS_BTN_FININSH");
    SetItemText(IDC_DESCRIPTION, L"");
    ShowItem(IDC_BTN_INSTALL, install);
    ShowItem(IDC_BTN_UNINSTALL, !install);
    ShowItem(IDC_BTN_CANCEL, true);
    ShowItem(IDC_BTN_FINISH, false);
    SendMessageW(Item(IDC_PROGRESS), PBM_SETRANGE, 0, MAKELPARAM(0, 100));
    FitToText();
    CenterOnScreen(m_hWnd);
    LogLine("the dialog is shown at %u dpi", DialogDpi(m_hWnd));
    // The dialog is made hidden, so an unattended start never maps a window.
    ShowWindow(m_hWnd, SW_SHOWNORMAL);
    // After the elevation prompt the window comes to the front, its start button in focus.
    SetForegroundWindow(m_hWnd);
    const int start = install ? IDC_BTN_INSTALL : IDC_BTN_UNINSTALL;
    SendMessageW(m_hWnd, DM_SETDEFID, start, 0);
    SetFocus(Item(start));
}

// The action in hand finishes first, then (with rollback) the undo runs: the
// page says so rather than "Installing..." for the seconds that takes.
void CSetupDlg::ShowCancelling() {
    const CSetupEngine* engine = GetEngine();
    const bool install = engine->m_mode == RUNMODE_INSTALL;
    LookupInto(IDC_MESSAGE, !install           ? "IDS_TIP_CANCELLING_UNINSTALL"
                            : engine->m_rollback ? "IDS_TIP_CANCELLING_INSTALL_UNDO"
                                                 : "IDS_TIP_CANCELLING_INSTALL");
    ShowItem(IDC_DESCRIPTION, false);
    FitToText();
}

void CSetupDlg::ShowResultPage() {
    const bool install = GetEngine()->m_mode == RUNMODE_INSTALL;
    ShowItem(install ? IDC_BTN_INSTALL : IDC_BTN_UNINSTALL, false);
    ShowItem(IDC_BTN_CANCEL, false);
    ShowItem(IDC_PROGRESS, false);
    ShowItem(IDC_DESCRIPTION, false);
    SetItemText(IDC_DESCRIPTION, L"");
    SetItemText(IDC_MESSAGE, m_resultText.c_str());
    ShowItem(IDC_BTN_FINISH, true);
    FitToText();
    SendMessageW(m_hWnd, DM_SETDEFID, IDC_BTN_FINISH, 0);
    SetFocus(Item(IDC_BTN_FINISH));
    // Asked once the page is up, so the question stands over the result.
    if (m_exitCode == EXIT_SETUP_REBOOT_REQUIRED) PostMessageW(m_hWnd, WM_APP_ASK_RESTART, 0, 0);
}

// Later is the default: a stray Enter never restarts a machine.
void CSetupDlg::AskToRestart() {
    const bool install = GetEngine()->m_mode == RUNMODE_INSTALL;
    const std::wstring title = Text(install ? "IDS_MAIN_UI_INSTALL_TITLE" : "IDS_MAIN_UI_UNINSTALL_TITLE");
    const bool now = MessageBoxW(m_hWnd, Text("IDS_RESTART_QUESTION").c_str(), title.c_str(),
                                 MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SETFOREGROUND) == IDYES;
    LogLine("restart: %ls", now ? L"now, as the person answered" : L"later, as the person answered");
    if (!now) return;
    m_restartNow = true;
    OnBtnFinish();  // the work folder and the instance go before the restart
}

// Without a logo the band above the texts would stand empty: the controls move up into it.
void CSetupDlg::DropLogoBand() {
    CDualString path;
    GetEngine()->GetPackageFolder(path);
    if (!path.IsEmpty()) {
        path += kLogoPath;
        if (GetFileAttributesW(path.Wide()) != INVALID_FILE_ATTRIBUTES) return;
    }
    m_noLogo = true;
    RECT margin = {0, 10, 0, 0};  // the dialog's own margin, in dialog units
    MapDialogRect(m_hWnd, &margin);
    const RECT band = ChildRect(m_hWnd, Item(IDC_LOGO_AREA));
    const RECT message = ChildRect(m_hWnd, Item(IDC_MESSAGE));
    MoveDown(band.bottom, -(message.top - margin.top));
    ShowItem(IDC_LOGO_AREA, false);
}

BOOL CSetupDlg::OnInitDialog() {
    g_cancelRequested = 0;
    g_busyState = 0;
    if (m_hWnd) {
        m_hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(128));
        SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
        SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));
    }
    CSetupEngine* engine = GetEngine();
    const BOOL loaded = engine->LoadPackage(170, L"\\PackageFiles\\SetupScript.xml", 0);
    engine->StartLog(loaded ? engine->m_context.productName.Wide() : nullptr);
    if (!loaded) {
        engine->ReportRefusedPackage();
        m_exitCode = EXIT_SETUP_BAD_PACKAGE;
        OnCancel();
        return FALSE;
    }
    LogProduct(engine);
    if (!engine->CheckSingleInstance(nullptr)) {
        LogLine("another setup of this product is running");
        // A silent run never waits on a box that nobody will answer.
        if (!engine->m_silent)
            MessageBoxW(m_hWnd, Text("IDS_INSTANCE_EXISTED").c_str(), Text("IDS_MAIN_UI_INSTALL_TITLE").c_str(),
                        MB_ICONERROR | MB_SETFOREGROUND);
        m_exitCode = EXIT_SETUP_ALREADY_RUNNING;
        OnCancel();
        return FALSE;
    }
    // Before anything else: what a killed run of this product left is undone.
    engine->RecoverInterruptedRun();
    const bool install = engine->m_mode == RUNMODE_INSTALL;
    const bool listMode = install || engine->m_mode == RUNMODE_UNINSTALL;
    // Unattended: /S in every mode (nobody would press a start button), or a
    // script that wants its install and uninstall unseen.
    if (engine->m_silent || (listMode && !engine->m_showDialog)) {
        if (m_hWnd ? StartHidden() : StartWorker()) return TRUE;
        m_exitCode = EXIT_SETUP_FAILED;
        OnCancel();
        return FALSE;
    }
    m_visibleRun = true;
    if (m_hWnd) DropLogoBand();
    if (install && !AskAboutInstalledVersion()) {
        m_exitCode = EXIT_SETUP_CANCELLED;
        OnCancel();
        return FALSE;
    }
    ShowWelcomePage(install);
    return FALSE;  // the focus is set
}

void CSetupDlg::OnBtnStart() {
    if (g_busyState != 0) return;
    g_busyState = 1;
    const bool install = GetEngine()->m_mode == RUNMODE_INSTALL;
    EnableWindow(Item(install ? IDC_BTN_INSTALL : IDC_BTN_UNINSTALL), FALSE);
    EnableWindow(Item(IDC_BTN_CANCEL), TRUE);
    LookupInto(IDC_MESSAGE, install ? "IDS_TIP_INSTALLING_PRODUCT" : "IDS_TIP_UNINSTALLING_PRODUCT");
    SendMessageW(Item(IDC_PROGRESS), PBM_SETPOS, 0, 0);
    ShowItem(IDC_PROGRESS, true);
    ShowItem(IDC_DESCRIPTION, true);
    SendMessageW(m_hWnd, DM_SETDEFID, IDC_BTN_CANCEL, 0);
    SetFocus(Item(IDC_BTN_CANCEL));
    FitToText();
    if (!StartWorker()) {
        LogLine("the worker thread could not be started: %lu", GetLastError());
        m_exitCode = EXIT_SETUP_FAILED;
        OnCancel();
    }
}

void CSetupDlg::OnBtnCancel() {
    if (g_busyState == 2) {  // the run is over: the close box acts like Finish
        OnBtnFinish();
        return;
    }
    // After the run's last action, or once asked, there is nothing (more) to stop.
    if (g_busyState == 3 || g_cancelRequested == 1) return;
    if (g_busyState == 1) {
        // The run may end while the question is open.
        if (m_visibleRun && (!AskToCancel() || g_busyState != 1)) return;
        // The engine's flag first: a callback that sees the dialog's flag then
        // finds the engine's set too, and the run counts as cancelled.
        GetEngine()->RequestCancel();
        InterlockedExchange(&g_cancelRequested, 1);
        if (m_visibleRun) ShowCancelling();
        EnableWindow(Item(IDC_BTN_CANCEL), FALSE);
        LogLine("cancel requested");
        return;  // the worker shows the result once the run has stopped
    }
    GetEngine()->RequestCancel();
    InterlockedExchange(&g_cancelRequested, 1);
    m_exitCode = EXIT_SETUP_CANCELLED;
    OnCancel();
}

void CSetupDlg::OnBtnFinish() {
    // Finish is shown only after the worker's finish list (and, unattended, its release).
    if (g_busyState != 2) return;
    if (m_visibleRun) {
        WaitForWorker();  // it ended right after posting the result
        GetEngine()->ReleaseResources();
    }
    OnCancel();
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
        // While the run is under way Enter does nothing: it never stops it.
        if (g_busyState == 1) return true;
        // Enter acts on the focused control, not on a default button.
        HWND focus = GetFocus();
        if (focus) SendMessageW(m_hWnd, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(focus), 0), reinterpret_cast<LPARAM>(focus));
        return true;
    }
    return msg->wParam == VK_ESCAPE;  // Escape never closes the dialog
}

bool CSetupDlg::OnMessage(UINT message, WPARAM, LPARAM, INT_PTR* result) {
    switch (message) {
    case WM_PAINT:
        OnPaint();
        *result = 0;
        return true;
    case WM_QUERYDRAGICON:
        *result = reinterpret_cast<INT_PTR>(m_hIcon);
        return true;
    case WM_APP_RUN_ENDED:
        if (g_busyState == 2) ShowResultPage();
        *result = 0;
        return true;
    case WM_APP_ASK_RESTART:
        // Never over another question: its box's loop would run this one.
        if (m_questionOpen) m_restartAskPending = true;
        else AskToRestart();
        *result = 0;
        return true;
    case WM_DPICHANGED:
        // Moved to a screen of another scale: the dialog manager rescales the
        // controls and their font first, then the texts get the room they need.
        PostMessageW(m_hWnd, WM_APP_REFIT, 0, 0);
        return false;
    case WM_APP_REFIT:
        FitToText();
        InvalidateRect(m_hWnd, nullptr, TRUE);
        *result = 0;
        return true;
    default: return false;
    }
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
    if (m_noLogo) return;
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
