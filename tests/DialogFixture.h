#pragma once
// What the dialog tests share: the setup started as a person would, its
// windows found and read, and the engine test product that waits mid-run.
#include <gtest/gtest.h>
#include <windows.h>
#include <string>
#include "TestUtil.h"
#include "engine/SetupEngine.h"

namespace wbtest {

constexpr char kSampleCode[] = "{7D3B2A10-5C1E-4F7A-9E2D-3B4C5D6E7F80}";
constexpr wchar_t kEngineUninstallKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{5E0C7B11-0D3A-4C55-9B7E-ENGINETEST01}";

std::wstring Text(HWND w);
// A pixel of what a window shows, at client coordinates.
COLORREF WindowPixel(HWND window, int x, int y);
void Click(HWND dialog, int id);
// A shown message box of a process: a dialog-class window other than the setup's own.
HWND BoxOf(DWORD pid, HWND setupDialog);
// The text of a message box (its static with the message).
std::wstring BoxText(HWND box);
int ProgressOf(HWND dialog);
bool Shown(HWND dialog, int id);
// Every shown text of the dialog fits its control, measured in the dialog's
// font (Tahoma 8 at the dialog's scale, which its log states): the names of
// those that do not.
std::wstring ClippedTexts(HWND dialog, UINT dpi = 96);
// With WB_SCREENSHOTS naming a folder, what the window's client area shows
// goes there as NAME.bmp (the frame is the window manager's, if any).
void SaveScreenshot(HWND window, const std::wstring& name);

// The sample product's installer, run as a copy with a temp folder of its own.
class SetupWindow : public ::testing::Test {
protected:
    void SetUp() override {
        temp = dir / L"tmp";
        CreateDirectoryW(temp.c_str(), nullptr);
        exe = dir / L"WbSampleSetup.exe";
        CopyFileW(BinPath(L"..\\samples\\WbSampleSetup.exe").c_str(), exe.c_str(), FALSE);
    }
    void TearDown() override { ForgetPendingRenames(dir.Path()); }
    bool Start(ChildProcess& p, const std::wstring& args) {
        return p.Start(exe, args, {{L"TMP", temp}, {L"TEMP", temp}});
    }
    // The first visible top-level window of a process with a non-empty size.
    static BOOL CALLBACK FindVisible(HWND w, LPARAM l) {
        auto* s = reinterpret_cast<std::pair<DWORD, HWND>*>(l);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        RECT r;
        if (owner == s->first && IsWindowVisible(w) && GetWindowRect(w, &r) && r.right > r.left) {
            s->second = w;
            return FALSE;
        }
        return TRUE;
    }
    static HWND WindowOf(DWORD pid) {
        std::pair<DWORD, HWND> s(pid, nullptr);
        EnumWindows(FindVisible, reinterpret_cast<LPARAM>(&s));
        return s.second;
    }
    // The top-level window of a class of a process, shown or not.
    struct ClassSearch {
        DWORD pid;
        const wchar_t* windowClass;
        HWND found;
    };
    static BOOL CALLBACK FindOfClass(HWND w, LPARAM l) {
        auto* s = reinterpret_cast<ClassSearch*>(l);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        wchar_t name[64] = L"";
        GetClassNameW(w, name, 64);
        if (owner != s->pid || wcscmp(name, s->windowClass) != 0) return TRUE;
        s->found = w;
        return FALSE;
    }
    static HWND WindowOfClass(DWORD pid, const wchar_t* windowClass) {
        ClassSearch s = {pid, windowClass, nullptr};
        EnumWindows(FindOfClass, reinterpret_cast<LPARAM>(&s));
        return s.found;
    }
    static HWND DialogOf(DWORD pid) { return WindowOfClass(pid, L"#32770"); }
    bool NoWorkFolderLeft() const {
        WIN32_FIND_DATAW data;
        CFindHandle find(FindFirstFileW((temp + L"\\WbKeyPackage_*").c_str(), &data));
        return !find.Valid();
    }
    TempDir dir;
    std::wstring temp, exe;
};

// This thread measures in real pixels whatever the scale of the screen, while it lives.
class DpiAwareThread {
public:
    DpiAwareThread() {
        if (m_set) m_before = m_set(reinterpret_cast<HANDLE>(-4));  // per-monitor v2
        else SetProcessDPIAware();  // a system without per-thread awareness
    }
    ~DpiAwareThread() {
        if (m_set && m_before) m_set(m_before);
    }

private:
    typedef HANDLE(WINAPI * SetContext)(HANDLE);
    SetContext m_set = reinterpret_cast<SetContext>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetThreadDpiAwarenessContext")));
    HANDLE m_before = nullptr;
};

// The engine test product whose third element waits for an event; its install is journaled.
class VisibleRun : public SetupWindow {
protected:
    void SetUp() override {
        SetupWindow::SetUp();
        waiting = dir / L"setup.exe";
        ASSERT_TRUE(CopyFileW(BinPath(L"setup_engine_waiting.exe").c_str(), waiting.c_str(), FALSE));
        go.Reset(CreateEventW(nullptr, TRUE, FALSE, L"WbDialogTestGo"));
        ASSERT_TRUE(go.Valid());
        RemoveTree(installDir);
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kEngineUninstallKey, KEY_WOW64_32KEY, 0);
        log = dir / L"setup.log";
    }
    void TearDown() override {
        SetEvent(go.Get());
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kEngineUninstallKey, KEY_WOW64_32KEY, 0);
        if (Exists(installDir + L"\\Uninstall.exe")) Uninstall();
        RemoveTree(installDir);
        SetupWindow::TearDown();
    }
    // A silent uninstall by a copy (an uninstall deletes its own program file).
    DWORD Uninstall() {
        const std::wstring copy = dir / L"remove.exe";
        ChildProcess remove;
        if (!CopyFileW(waiting.c_str(), copy.c_str(), FALSE) ||
            !remove.Start(copy, L"/UNINSTALL /S", {{L"TMP", temp}, {L"TEMP", temp}}))
            return DWORD(-1);
        return remove.WaitExit(60000);
    }
    bool StartPlain(ChildProcess& p) {
        return p.Start(waiting, L"\"/LOG=" + log + L"\"", {{L"TMP", temp}, {L"TEMP", temp}});
    }
    // The log as it stands, for a failure's message.
    std::string LogText() const {
        std::string text;
        ReadFileBytes(log, &text);
        return text;
    }
    size_t LogCount(const char* line) const {
        std::string text;
        size_t n = 0;
        if (ReadFileBytes(log, &text))
            for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }
    // Welcome, Install, and the run waiting at its third element with the page of progress up.
    HWND UpToProgress(ChildProcess& p) {
        HWND dialog = nullptr;
        if (!WaitUntil([&] { return (dialog = WindowOf(p.Pid())) != nullptr && Shown(dialog, 1002); }, 30000))
            return nullptr;
        Click(dialog, 1002);
        const bool waitingThere = WaitUntil([&] { return Text(GetDlgItem(dialog, 1009)).find(L"wbhelper.exe") !=
                                                         std::wstring::npos; }, 30000);
        return waitingThere ? dialog : nullptr;
    }
    std::wstring waiting, log, installDir = ProgramFiles32() + L"\\WbEngineTest";
    CHandle go;
};


}  // namespace wbtest
