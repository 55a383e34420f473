#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>
#include <string>
#include <algorithm>
#include <utility>
#include <vector>
#include <commctrl.h>
#include "TestUtil.h"
#include "engine/SetupEngine.h"
#include "services/RegistryServices.h"
#include "support/SystemInfo.h"

using namespace wbtest;

namespace {

const char kSampleCode[] = "{7D3B2A10-5C1E-4F7A-9E2D-3B4C5D6E7F80}";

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

std::wstring Text(HWND w) {
    wchar_t buffer[512] = L"";
    GetWindowTextW(w, buffer, 512);
    return buffer;
}

// A pixel of what a window shows, at client coordinates.
COLORREF WindowPixel(HWND window, int x, int y) {
    HDC dc = GetDC(window);
    const COLORREF c = GetPixel(dc, x, y);
    ReleaseDC(window, dc);
    return c;
}

}  // namespace

TEST_F(SetupWindow, RepairShowsTheWelcomePageAndCancelEndsIt) {
    ChildProcess p;
    ASSERT_TRUE(Start(p, L"/REPAIR"));
    HWND dialog = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (dialog = WindowOf(p.Pid())) != nullptr; }, 30000)) << "no window";
    EXPECT_EQ(Text(dialog), L"WbSample Viewer Uninstall");
    EXPECT_EQ(Text(GetDlgItem(dialog, 1001)), L"WbSample Viewer will be removed from this computer.");
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(dialog, 1004)));
    EXPECT_EQ(Text(GetDlgItem(dialog, 1004)), L"Uninstall");
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, 1002)));
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(dialog, 1003)));
    EXPECT_EQ(Text(GetDlgItem(dialog, 1003)), L"Cancel");
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, 1005)));
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, 1008)));

    // The logo band: transparent pixels show the sampled dialog colour; the logo's ring is blue.
    RECT area;
    GetWindowRect(GetDlgItem(dialog, 1000), &area);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&area), 2);
    const int width = area.right - area.left;
    ASSERT_GT(width, 100);
    // The 320x70 logo grows to the band's width; (200, 8) is transparent, (35, 20) on its blue ring.
    auto at = [&](int x, int y) { return WindowPixel(dialog, area.left + x * width / 320, area.top + y * width / 320); };
    COLORREF background = 0, clear = 0, ring = 0;
    const bool drawn = WaitUntil([&] {
        background = WindowPixel(dialog, (area.left + area.right) / 2, area.bottom + 2);
        clear = at(200, 8);
        ring = at(35, 20);
        return clear == background && GetBValue(ring) > 150 && GetRValue(ring) < 100;
    }, 10000);
    EXPECT_TRUE(drawn) << std::hex << "background " << background << " transparent " << clear << " ring " << ring;
    EXPECT_NE(background, RGB(0, 0, 0)) << "no black behind transparent pixels";
    EXPECT_NE(background, RGB(255, 255, 255)) << "no white behind transparent pixels";

    // Escape does nothing; Cancel on the welcome page ends the program at once.
    PostMessageW(GetDlgItem(dialog, 1003), WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_EQ(p.WaitExit(500), DWORD(STILL_ACTIVE));
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(1003, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, 1003)));
    EXPECT_EQ(p.WaitExit(30000), 1602u);
    EXPECT_TRUE(NoWorkFolderLeft());
}

TEST_F(SetupWindow, CloseBoxOnTheWelcomePageActsLikeCancel) {
    ChildProcess p;
    ASSERT_TRUE(Start(p, L"/UPGRADE"));
    HWND dialog = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (dialog = WindowOf(p.Pid())) != nullptr; }, 30000));
    PostMessageW(dialog, WM_CLOSE, 0, 0);
    EXPECT_EQ(p.WaitExit(30000), 1602u);
}

TEST_F(SetupWindow, SecondSetupOfAProductShowsTheInstanceBox) {
    HANDLE first = nullptr;  // this test holds the product as a running setup would
    ASSERT_EQ(CreateNamedMutex(kSampleCode, &first), WB_OK);
    CHandle owner(first);
    ChildProcess silent;
    ASSERT_TRUE(Start(silent, L"/S"));
    EXPECT_EQ(silent.WaitExit(30000), 1618u) << "silent: no box, the status tells";

    ChildProcess p;
    ASSERT_TRUE(Start(p, L""));
    HWND box = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (box = WindowOf(p.Pid())) != nullptr; }, 30000)) << "no instance box";
    EXPECT_EQ(Text(box), L"WbSample Viewer Setup");
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(p.WaitExit(30000), 1618u);
    EXPECT_TRUE(NoWorkFolderLeft()) << "the second setup removes only its own work folder";
}

TEST_F(SetupWindow, FailingActionEndsWith1603AfterTheFinishListAndIsLogged) {
    const std::wstring failing = dir / L"failing.exe", log = dir / L"setup log.txt";
    ASSERT_TRUE(CopyFileW(BinPath(L"setup_engine_failing.exe").c_str(), failing.c_str(), FALSE));
    ChildProcess p;
    ASSERT_TRUE(p.Start(failing, L"/S \"/LOG=" + log + L"\"", {{L"TMP", temp}, {L"TEMP", temp}}));
    EXPECT_EQ(p.WaitExit(60000), 1603u);
    // The log names the failing third action, its code and the decision, then
    // the finish list and the exit status, in that order.
    std::string text;
    ASSERT_TRUE(ReadFileBytes(log, &text));
    const size_t failed = text.find("action 3 of ");
    ASSERT_NE(failed, std::string::npos) << text;
    const size_t lineEnd = text.find('\n', failed);
    const std::string line = text.substr(failed, lineEnd - failed);
    EXPECT_NE(line.find("File \""), std::string::npos) << line;
    EXPECT_NE(line.find("missing.txt"), std::string::npos) << line;
    EXPECT_NE(line.find("0x00000002: stopped"), std::string::npos) << line;
    EXPECT_EQ(text.find("action 4 of "), std::string::npos) << "nothing after the failure";
    const size_t finish = text.find("finish list \"Install Finish\"");
    const size_t exit = text.find("exit status 1603 (the run failed)");
    EXPECT_TRUE(finish != std::string::npos && finish > failed) << text;
    EXPECT_TRUE(exit != std::string::npos && exit > finish) << text;
    RegValueLocation marker;
    marker.root = HKEY_LOCAL_MACHINE;
    marker.subKey = L"SOFTWARE\\WbEngineTestFinish";
    marker.valueName = L"Ran";
    DWORD length = 0;
    EXPECT_EQ(ReadRegistryString(&marker, nullptr, &length), WB_OK) << "the finish list ran";
    DeleteRegistryKeyTree(&marker);
    const std::wstring installDir = ProgramFiles32() + L"\\WbEngineTest";
    EXPECT_TRUE(Exists(installDir + L"\\tool.txt")) << "the action before the failure keeps its effect";
    EXPECT_TRUE(Exists(installDir + L"\\tree\\a.txt"));
    EXPECT_FALSE(Exists(installDir + L"\\shared.dll")) << "nothing after the failure ran";
    RemoveTree(installDir);
    EXPECT_TRUE(NoWorkFolderLeft());
}

// A run that asks for no dialog starts on its own with its dialog hidden;
// Enter or a click reaching that dialog's start button must not start the
// list a second time. A /S run makes no window at all.
TEST_F(SetupWindow, StartButtonOfAHiddenStartCannotRunTheListTwice) {
    const struct { const wchar_t* product; const wchar_t* args; bool window; } cases[] = {
        {L"setup_engine_waiting_unseen.exe", L"", true},
        {L"setup_engine_waiting.exe", L"/S ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.product);
        const std::wstring waiting = dir / L"waiting.exe", log = dir / L"setup.log";
        ASSERT_TRUE(CopyFileW(BinPath(c.product).c_str(), waiting.c_str(), FALSE));
        DeleteFileW(log.c_str());
        CHandle go(CreateEventW(nullptr, TRUE, FALSE, L"WbDialogTestGo"));  // the list's third element waits for it
        ASSERT_TRUE(go.Valid());
        ChildProcess p;
        ASSERT_TRUE(p.Start(waiting, c.args + std::wstring(L"\"/LOG=") + log + L"\"", {{L"TMP", temp}, {L"TEMP", temp}}));
        const char kListLine[] = "list \"Insall\"";
        std::string text;
        ASSERT_TRUE(WaitUntil([&] { return ReadFileBytes(log, &text) && text.find(kListLine) != std::string::npos; },
                              60000)) << text;
        HWND dialog = DialogOf(p.Pid());
        if (!c.window) {
            EXPECT_EQ(dialog, nullptr) << "a /S run makes no dialog";
        } else {
            ASSERT_NE(dialog, nullptr);
            EXPECT_FALSE(IsWindowVisible(dialog));
            HWND button = GetDlgItem(dialog, 1002);  // the Install button
            for (int i = 0; i < 3; ++i) {
                PostMessageW(dialog, WM_KEYDOWN, VK_RETURN, 0);
                DWORD_PTR unused = 0;
                EXPECT_TRUE(SendMessageTimeoutW(dialog, WM_COMMAND, MAKEWPARAM(1002, BN_CLICKED),
                                                reinterpret_cast<LPARAM>(button), SMTO_BLOCK, 10000, &unused));
            }
        }
        SetEvent(go.Get());
        EXPECT_EQ(p.WaitExit(60000), 0u);
        ASSERT_TRUE(ReadFileBytes(log, &text));
        size_t runs = 0;
        for (size_t at = text.find(kListLine); at != std::string::npos; at = text.find(kListLine, at + 1)) ++runs;
        EXPECT_EQ(runs, 1u) << text;
        EXPECT_TRUE(NoWorkFolderLeft());
        ChildProcess remove;
        ASSERT_TRUE(remove.Start(waiting, L"/UNINSTALL /S", {{L"TMP", temp}, {L"TEMP", temp}}));
        EXPECT_EQ(remove.WaitExit(60000), 0u);
        EXPECT_FALSE(Exists(ProgramFiles32() + L"\\WbEngineTest"));
    }
}

namespace {

void Click(HWND dialog, int id) {
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

struct BoxSearch {
    DWORD pid;
    HWND skip, found;
};

BOOL CALLBACK FindBox(HWND w, LPARAM l) {
    auto* s = reinterpret_cast<BoxSearch*>(l);
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    wchar_t name[16] = L"";
    GetClassNameW(w, name, 16);
    if (owner != s->pid || w == s->skip || wcscmp(name, L"#32770") != 0 || !IsWindowVisible(w)) return TRUE;
    s->found = w;
    return FALSE;
}

// A shown message box of a process: a dialog-class window other than the setup's own.
HWND BoxOf(DWORD pid, HWND setupDialog) {
    BoxSearch s = {pid, setupDialog, nullptr};
    EnumWindows(FindBox, reinterpret_cast<LPARAM>(&s));
    return s.found;
}

// The text of a message box (its static with the message).
std::wstring BoxText(HWND box) {
    std::wstring all;
    for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        wchar_t name[16] = L"";
        GetClassNameW(c, name, 16);
        if (!_wcsicmp(name, L"Static")) all += Text(c);
    }
    return all;
}

// Started by a person, a setup whose script the program refuses says why,
// in one sentence, before it ends.
TEST(RefusedScript, APersonIsToldWhyInOneSentence) {
    TempDir dir;
    const std::wstring exe = dir / L"agree_version.exe";
    ASSERT_TRUE(CopyFileW(BinPath(L"setup_agree_version.exe").c_str(), exe.c_str(), FALSE));
    ChildProcess p;
    ASSERT_TRUE(p.Start(exe, L""));
    HWND box = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (box = BoxOf(p.Pid(), nullptr)) != nullptr; }, 30000)) << "no box";
    EXPECT_EQ(Text(box), L"Setup");
    EXPECT_EQ(BoxText(box),
              L"This installer cannot start: SetupInfo/Version \"1.2\": four numbers expected, like 1.2.0.0 (line 3).");
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(p.WaitExit(30000), 1620u);
}

int ProgressOf(HWND dialog) { return int(SendMessageW(GetDlgItem(dialog, 1008), PBM_GETPOS, 0, 0)); }
bool Shown(HWND dialog, int id) { return IsWindowVisible(GetDlgItem(dialog, id)) != FALSE; }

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

// Every shown text of the dialog fits its control, measured in the dialog's
// font (Tahoma 8 at the dialog's scale, which its log states): the names of
// those that do not.
std::wstring ClippedTexts(HWND dialog, UINT dpi = 96) {
    HFONT font = CreateFontW(-MulDiv(8, int(dpi), 72), 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"Tahoma");
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    RECT client;
    GetClientRect(dialog, &client);
    std::wstring clipped;
    for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        const std::wstring text = Text(c);
        if (!IsWindowVisible(c) || text.empty()) continue;
        wchar_t name[32] = L"";
        GetClassNameW(c, name, 32);
        const bool button = !_wcsicmp(name, L"Button");
        if (!button && _wcsicmp(name, L"Static") != 0) continue;
        // A path-ellipsis line shortens what does not fit: only its height must.
        const bool shortened = !button && (GetWindowLongW(c, GWL_STYLE) & SS_PATHELLIPSIS);
        RECT box;
        GetWindowRect(c, &box);
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&box), 2);
        const int width = box.right - box.left, height = box.bottom - box.top;
        RECT need = {0, 0, button ? 0 : width, 0};
        DrawTextW(dc, text.c_str(), -1, &need,
                  DT_CALCRECT | (button ? DT_SINGLELINE : shortened ? DT_SINGLELINE | DT_NOPREFIX : DT_WORDBREAK | DT_NOPREFIX));
        if (shortened) need.right = std::min<LONG>(need.right, width);
        // A button's frame and focus rectangle take a few pixels on each side.
        const int frame = button ? 4 * GetSystemMetrics(SM_CXEDGE) : 0;
        const bool fits = need.right + frame <= width && need.bottom <= height && box.left >= 0 && box.top >= 0 &&
                          box.right <= client.right && box.bottom <= client.bottom;
        if (!fits)
            clipped += L"[" + text + L": needs " + std::to_wstring(need.right + frame) + L"x" +
                       std::to_wstring(need.bottom) + L", has " + std::to_wstring(width) + L"x" +
                       std::to_wstring(height) + L"] ";
    }
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    DeleteObject(font);
    return clipped;
}

// With WB_SCREENSHOTS naming a folder, what the window's client area shows
// goes there as NAME.bmp (the frame is the window manager's, if any).
void SaveScreenshot(HWND window, const std::wstring& name) {
    wchar_t folder[MAX_PATH] = L"";
    if (!GetEnvironmentVariableW(L"WB_SCREENSHOTS", folder, MAX_PATH)) return;
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    RECT r;
    GetClientRect(window, &r);
    MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&r), 2);
    const int w = r.right - r.left, h = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info = {};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), w, h, 1, 24, BI_RGB};
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    GdiFlush();
    const DWORD stride = DWORD((w * 3 + 3) & ~3), size = stride * DWORD(h);
    BITMAPFILEHEADER file = {0x4D42, DWORD(sizeof file + sizeof info.bmiHeader + size), 0, 0,
                             DWORD(sizeof file + sizeof info.bmiHeader)};
    CHandle out(CreateFileW((std::wstring(folder) + L"\\" + name + L".bmp").c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    if (out.Valid() && bits) {
        WriteFile(out.Get(), &file, sizeof file, &written, nullptr);
        WriteFile(out.Get(), &info.bmiHeader, sizeof info.bmiHeader, &written, nullptr);
        WriteFile(out.Get(), bits, size, &written, nullptr);
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
}

const wchar_t kEngineUninstallKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{5E0C7B11-0D3A-4C55-9B7E-ENGINETEST01}";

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

}  // namespace

// A double-click: welcome, progress with the action in hand, result, Finish.
TEST_F(VisibleRun, WalksThroughWelcomeProgressAndResult) {
    ChildProcess p;
    ASSERT_TRUE(StartPlain(p));
    HWND dialog = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (dialog = WindowOf(p.Pid())) != nullptr; }, 30000)) << "no window";
    EXPECT_EQ(Text(dialog), L"Engine Test Product Setup") << "a built-in caption for a script without one";
    EXPECT_EQ(Text(GetDlgItem(dialog, 1001)),
              L"Engine Test Product will be installed on this computer. Click Install to continue.");
    EXPECT_EQ(Text(GetDlgItem(dialog, 1002)), L"&Install");
    EXPECT_TRUE(Shown(dialog, 1002) && Shown(dialog, 1003) && !Shown(dialog, 1005) && !Shown(dialog, 1008));
    EXPECT_TRUE(WaitUntil([&] { return GetForegroundWindow() == dialog; }, 10000)) << "not in front";
    EXPECT_EQ(ClippedTexts(dialog), L"");

    // Enter on the focused Install button starts the run.
    PostMessageW(GetDlgItem(dialog, 1002), WM_KEYDOWN, VK_RETURN, 0);
    ASSERT_TRUE(WaitUntil([&] { return Text(GetDlgItem(dialog, 1009)).find(L"wbhelper.exe") != std::wstring::npos; },
                          30000)) << Text(GetDlgItem(dialog, 1009));
    EXPECT_EQ(Text(GetDlgItem(dialog, 1001)), L"Installing Engine Test Product...");
    EXPECT_EQ(Text(GetDlgItem(dialog, 1009)).rfind(L"Starting ", 0), 0u) << "the script's description";
    EXPECT_TRUE(Shown(dialog, 1008));
    EXPECT_GT(ProgressOf(dialog), 0) << "two actions are done";
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, 1002)));
    EXPECT_EQ(ClippedTexts(dialog), L"");

    SetEvent(go.Get());
    ASSERT_TRUE(WaitUntil([&] { return Shown(dialog, 1005); }, 60000)) << "no result page";
    EXPECT_EQ(Text(GetDlgItem(dialog, 1001)), L"Installed");
    EXPECT_FALSE(Shown(dialog, 1003) || Shown(dialog, 1008) || Shown(dialog, 1009));
    EXPECT_EQ(ClippedTexts(dialog), L"");
    EXPECT_EQ(p.WaitExit(300), DWORD(STILL_ACTIVE)) << "the result stays until Finish";
    EXPECT_TRUE(Exists(installDir + L"\\shared.dll"));
    Click(dialog, 1005);
    EXPECT_EQ(p.WaitExit(30000), 0u);
    EXPECT_TRUE(WaitUntil([&] { return NoWorkFolderLeft(); }, 20000));
}

// Enter while the run is under way never stops it; a confirmed Cancel does, and the run is undone.
TEST_F(VisibleRun, CancelAsksAndRollsBackButEnterNeverCancels) {
    ChildProcess p;
    ASSERT_TRUE(StartPlain(p));
    HWND dialog = UpToProgress(p);
    ASSERT_NE(dialog, nullptr);
    // Keys on the focused Cancel button, then a click: the messages are taken
    // in order, so the one question asked is the click's.
    for (int key : {VK_RETURN, VK_ESCAPE}) PostMessageW(GetDlgItem(dialog, 1003), WM_KEYDOWN, WPARAM(key), 0);
    Click(dialog, 1003);
    HWND box = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (box = BoxOf(p.Pid(), dialog)) != nullptr; }, 10000)) << "no question";
    EXPECT_EQ(BoxText(box), L"Do you want to stop the installation of Engine Test Product?");
    EXPECT_EQ(LogCount("asking whether to stop the run"), 1u) << "Enter or Escape asked too";
    PostMessageW(box, WM_COMMAND, IDNO, 0);
    ASSERT_TRUE(WaitUntil([&] { return BoxOf(p.Pid(), dialog) == nullptr; }, 10000));
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, 1003)));
    EXPECT_EQ(p.WaitExit(0), DWORD(STILL_ACTIVE));
    // Yes stops it once the waiting action is over; what it did is undone.
    Click(dialog, 1003);
    ASSERT_TRUE(WaitUntil([&] { return (box = BoxOf(p.Pid(), dialog)) != nullptr; }, 10000));
    PostMessageW(box, WM_COMMAND, IDYES, 0);
    ASSERT_TRUE(WaitUntil([&] { return !IsWindowEnabled(GetDlgItem(dialog, 1003)); }, 10000));
    SetEvent(go.Get());
    EXPECT_EQ(p.WaitExit(60000), 1602u);
    EXPECT_FALSE(Exists(installDir + L"\\tool.txt")) << "rolled back";
    EXPECT_FALSE(Exists(installDir + L"\\shared.dll"));
    EXPECT_TRUE(WaitUntil([&] { return NoWorkFolderLeft(); }, 20000));
}

// A Cancel confirmed only after the run's last action stops nothing: the
// result stands and the program ends 0.
TEST_F(VisibleRun, ACancelConfirmedAfterTheRunEndedStopsNothing) {
    ChildProcess p;
    ASSERT_TRUE(StartPlain(p));
    HWND dialog = UpToProgress(p);
    ASSERT_NE(dialog, nullptr);
    Click(dialog, 1003);
    HWND box = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (box = BoxOf(p.Pid(), dialog)) != nullptr; }, 10000)) << "no question";
    SetEvent(go.Get());
    ASSERT_TRUE(WaitUntil([&] { return Shown(dialog, 1005); }, 60000)) << "the result page comes behind the question";
    PostMessageW(box, WM_COMMAND, IDYES, 0);
    ASSERT_TRUE(WaitUntil([&] { return BoxOf(p.Pid(), dialog) == nullptr; }, 10000));
    EXPECT_EQ(Text(GetDlgItem(dialog, 1001)), L"Installed");
    Click(dialog, 1005);
    EXPECT_EQ(p.WaitExit(30000), 0u);
    EXPECT_EQ(LogCount("cancel requested"), 0u);
    EXPECT_TRUE(Exists(installDir + L"\\shared.dll"));
}

// A script that asks for no dialog installs unseen from a plain start, as under /S.
TEST_F(SetupWindow, AScriptWithoutDialogRunsUnseen) {
    const std::wstring failing = dir / L"failing.exe";
    ASSERT_TRUE(CopyFileW(BinPath(L"setup_engine_failing.exe").c_str(), failing.c_str(), FALSE));
    ChildProcess p;
    ASSERT_TRUE(p.Start(failing, L"", {{L"TMP", temp}, {L"TEMP", temp}}));
    bool seen = false;
    EXPECT_TRUE(WaitUntil([&] {
        seen = seen || WindowOf(p.Pid()) != nullptr;
        return !p.Running();
    }, 60000));
    EXPECT_FALSE(seen) << "a window was shown";
    EXPECT_EQ(p.WaitExit(0), 1603u);
    RegValueLocation marker;
    marker.root = HKEY_LOCAL_MACHINE;
    marker.subKey = L"SOFTWARE\\WbEngineTestFinish";
    DeleteRegistryKeyTree(&marker);
    RemoveTree(ProgramFiles32() + L"\\WbEngineTest");
    EXPECT_TRUE(WaitUntil([&] { return NoWorkFolderLeft(); }, 20000));
}

// An installed same or higher version asks first; No ends 1602 and changes nothing.
TEST_F(VisibleRun, AnInstalledSameOrHigherVersionAsksAndNoChangesNothing) {
    struct Case {
        const wchar_t* installed;
        const wchar_t* question;
    } cases[] = {
        {L"2.1.0.5", L"This version of Engine Test Product is already installed. Install it again?"},
        {L"9.0.0.0", L"A newer version of Engine Test Product is installed. Install this older version anyway?"},
    };
    for (const Case& c : cases) {
        CRegKey key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEngineUninstallKey, 0, nullptr, 0,
                                  KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, key.Out(), nullptr), 0);
        RegSetValueExW(key.Get(), L"DisplayVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.installed),
                       DWORD((wcslen(c.installed) + 1) * sizeof(wchar_t)));
        ChildProcess p;
        ASSERT_TRUE(StartPlain(p));
        HWND box = nullptr;
        ASSERT_TRUE(WaitUntil([&] { return (box = BoxOf(p.Pid(), nullptr)) != nullptr; }, 30000)) << c.installed;
        EXPECT_EQ(BoxText(box), c.question);
        EXPECT_EQ(Text(box), L"Engine Test Product Setup");
        PostMessageW(box, WM_COMMAND, IDNO, 0);
        EXPECT_EQ(p.WaitExit(30000), 1602u) << c.installed;
        EXPECT_FALSE(Exists(installDir)) << c.installed;
        EXPECT_TRUE(WaitUntil([&] { return NoWorkFolderLeft(); }, 20000));
        key.Close();
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kEngineUninstallKey, KEY_WOW64_32KEY, 0);
    }
}

// The uninstaller a person starts from Programs and Features shows the same pages.
TEST_F(VisibleRun, TheUninstallAPersonStartsShowsProgressAndRemovesTheProduct) {
    ChildProcess install;
    ASSERT_TRUE(install.Start(waiting, L"/S", {{L"TMP", temp}, {L"TEMP", temp}}));
    SetEvent(go.Get());
    ASSERT_EQ(install.WaitExit(60000), 0u);
    ResetEvent(go.Get());
    // In a job, so a failed test leaves no uninstall copy holding the product.
    CHandle job(CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    ChildProcess p;
    ASSERT_TRUE(p.Start(installDir + L"\\Uninstall.exe", L"", {{L"TMP", temp}, {L"TEMP", temp}}, job.Get()));
    // The window is the uninstall copy's, a child of the uninstaller.
    HWND dialog = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        dialog = FindWindowW(L"#32770", L"Engine Test Product Uninstall");
        return dialog && IsWindowVisible(dialog) && IsWindowVisible(GetDlgItem(dialog, 1004));
    }, 30000)) << "no uninstall page";
    EXPECT_EQ(Text(GetDlgItem(dialog, 1004)), L"&Uninstall");
    EXPECT_EQ(ClippedTexts(dialog), L"");
    Click(dialog, 1004);
    ASSERT_TRUE(WaitUntil([&] { return Shown(dialog, 1005); }, 60000)) << "no result page";
    EXPECT_EQ(Text(GetDlgItem(dialog, 1001)), L"Engine Test Product is removed.");
    EXPECT_FALSE(Exists(installDir + L"\\shared.dll"));
    Click(dialog, 1005);
    EXPECT_EQ(p.WaitExit(60000), 0u);
    EXPECT_FALSE(Exists(installDir));
}

namespace {

// The screen's scale for programs started from now on, put back when it ends.
class ScreenScale {
public:
    explicit ScreenScale(DWORD dpi) {
        RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        m_key.Out(), nullptr);
        DWORD size = sizeof m_before, type = 0;
        m_had = RegQueryValueExW(m_key.Get(), L"LogPixels", nullptr, &type, reinterpret_cast<BYTE*>(&m_before),
                                 &size) == 0 && type == REG_DWORD;
        RegSetValueExW(m_key.Get(), L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi), sizeof dpi);
    }
    ~ScreenScale() {
        if (m_had)
            RegSetValueExW(m_key.Get(), L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&m_before),
                           sizeof m_before);
        else
            RegDeleteValueW(m_key.Get(), L"LogPixels");
    }

private:
    CRegKey m_key;
    DWORD m_before = 96;
    bool m_had = false;
};

}  // namespace

// At 100 % and 200 %, every page's texts fit their controls; with
// WB_SCREENSHOTS set, each page is saved as a picture.
TEST_F(VisibleRun, EveryPageFitsItsTextsAtEachScale) {
    DpiAwareThread aware;
    std::vector<int> widths;
    for (DWORD dpi : {96u, 192u}) {
        const std::wstring scale = std::to_wstring(dpi * 100 / 96);
        ScreenScale screen(dpi);
        ResetEvent(go.Get());
        log = dir / (L"setup-" + scale + L".log");
        ChildProcess p;
        ASSERT_TRUE(StartPlain(p));
        HWND dialog = nullptr;
        ASSERT_TRUE(WaitUntil([&] { return (dialog = WindowOf(p.Pid())) != nullptr; }, 30000)) << scale;
        const std::string shown = "the dialog is shown at " + std::to_string(dpi) + " dpi";
        EXPECT_EQ(LogCount(shown.c_str()), 1u) << "the program runs at the screen's scale";
        RECT window;
        GetWindowRect(dialog, &window);
        widths.push_back(window.right - window.left);
        EXPECT_EQ(ClippedTexts(dialog, dpi), L"") << "welcome at " << scale.c_str() << " %";
        SaveScreenshot(dialog, L"welcome-" + scale);
        Click(dialog, 1002);
        ASSERT_TRUE(WaitUntil([&] { return Text(GetDlgItem(dialog, 1009)).find(L"wbhelper.exe") != std::wstring::npos; },
                              30000));
        EXPECT_EQ(ClippedTexts(dialog, dpi), L"") << "progress at " << scale.c_str() << " %";
        SaveScreenshot(dialog, L"progress-" + scale);
        SetEvent(go.Get());
        ASSERT_TRUE(WaitUntil([&] { return Shown(dialog, 1005); }, 60000));
        EXPECT_EQ(ClippedTexts(dialog, dpi), L"") << "result at " << scale.c_str() << " %";
        SaveScreenshot(dialog, L"result-" + scale);
        Click(dialog, 1005);
        EXPECT_EQ(p.WaitExit(30000), 0u);
        EXPECT_EQ(Uninstall(), 0u);
    }
    ASSERT_EQ(widths.size(), 2u);
    EXPECT_GE(widths[1] * 10, widths[0] * 18) << "the layout grows with the scale: " << widths[0] << " " << widths[1];
}
