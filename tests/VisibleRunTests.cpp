#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>
#include <string>
#include <algorithm>
#include <utility>
#include <vector>
#include <memory>
#include <commctrl.h>
#include "TestUtil.h"
#include "engine/SetupEngine.h"
#include "services/RegistryServices.h"
#include "support/SystemInfo.h"

#include "DialogFixture.h"

using namespace wbtest;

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
    // The script's description in its own words; the log keeps the attribute fragments.
    const std::wstring line = Text(GetDlgItem(dialog, 1009));
    EXPECT_EQ(line.rfind(L"Starting ", 0), 0u) << "the script's description";
    EXPECT_EQ(line.substr(line.size() - 12), L"wbhelper.exe") << "no attribute fragments on the page";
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
    EXPECT_EQ(LogCount("wbhelper.exe CmdLine=\"waitevent WbDialogTestGo"), 1u) << "the log's description is whole";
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
    // While the action in hand ends and the undo runs, the page says so.
    const wchar_t kStopping[] = L"Stopping the installation of Engine Test Product and undoing its changes...";
    EXPECT_TRUE(WaitUntil([&] { return Text(GetDlgItem(dialog, 1001)) == kStopping; }, 10000))
        << Text(GetDlgItem(dialog, 1001));
    SetEvent(go.Get());
    ASSERT_TRUE(WaitUntil([&] { return Shown(dialog, 1005); }, 60000)) << "no result page after the cancel";
    EXPECT_EQ(Text(GetDlgItem(dialog, 1001)),
              L"The installation of Engine Test Product was cancelled. The changes it made were undone.");
    EXPECT_EQ(ClippedTexts(dialog), L"");
    Click(dialog, 1005);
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

// A failure says on the result page which element stopped the run and why;
// the log names the cause beside the code.
TEST_F(VisibleRun, AFailureIsExplainedOnTheResultPage) {
    ASSERT_TRUE(CreateDirectoryW(installDir.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((installDir + L"\\shared.dll").c_str(), nullptr));  // where a file goes
    SetEvent(go.Get());
    ChildProcess p;
    ASSERT_TRUE(StartPlain(p));
    HWND dialog = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (dialog = WindowOf(p.Pid())) != nullptr && Shown(dialog, 1002); }, 30000));
    Click(dialog, 1002);
    ASSERT_TRUE(WaitUntil([&] { return Shown(dialog, 1005); }, 60000)) << "no result page";
    const std::wstring text = Text(GetDlgItem(dialog, 1001));
    EXPECT_EQ(text.rfind(L"The installation failed. The changes it made were undone.\r\n\r\nIt stopped at \"Copying ", 0), 0u)
        << text;
    EXPECT_NE(text.find(L"shared.dll\": a folder stands where the file goes."), std::wstring::npos) << text;
    EXPECT_EQ(ClippedTexts(dialog), L"");
    Click(dialog, 1005);
    EXPECT_EQ(p.WaitExit(30000), 1603u);
    EXPECT_EQ(LogCount("0xE0600019 (a folder stands where the file goes): stopped"), 1u);
    EXPECT_FALSE(Exists(installDir + L"\\tool.txt")) << "rolled back";
}

// A run that ends needing a restart asks; later (the default) only says so,
// now makes the shutdown call (under Wine a stand-in that restarts nothing).
TEST_F(VisibleRun, ARestartIsAskedForAndMadeOnlyOnNow) {
    // Only Wine's shutdown call restarts nothing: elsewhere "now" is not pressed.
    const bool standIn = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    for (int answer : {IDNO, IDYES}) {
        if (answer == IDYES && !standIn) continue;
        SCOPED_TRACE(answer == IDYES ? "now" : "later");
        log = dir / (answer == IDYES ? L"now.log" : L"later.log");
        ASSERT_TRUE(CreateDirectoryW(installDir.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
        ASSERT_TRUE(WriteFileBytes(installDir + L"\\shared.dll", "in use"));
        auto holder = std::make_unique<FileHolder>();
        ASSERT_TRUE(holder->Hold(installDir + L"\\shared.dll"));  // replaced only at the restart: 3010
        SetEvent(go.Get());
        ChildProcess p;
        ASSERT_TRUE(StartPlain(p));
        HWND dialog = nullptr;
        ASSERT_TRUE(WaitUntil([&] { return (dialog = WindowOf(p.Pid())) != nullptr && Shown(dialog, 1002); }, 30000));
        Click(dialog, 1002);
        HWND box = nullptr;
        // The whole install list runs first (a component's registration among it): a loaded machine takes longer.
        ASSERT_TRUE(WaitUntil([&] { return (box = BoxOf(p.Pid(), dialog)) != nullptr; }, 120000))
            << "no question; the log:\n" << LogText();
        EXPECT_EQ(BoxText(box), L"Engine Test Product needs a restart of the computer to finish. Restart now?");
        EXPECT_TRUE(Shown(dialog, 1005)) << "asked over the result page";
        PostMessageW(box, WM_COMMAND, WPARAM(answer), 0);
        if (answer == IDNO) {
            ASSERT_TRUE(WaitUntil([&] { return BoxOf(p.Pid(), dialog) == nullptr; }, 10000));
            EXPECT_EQ(p.WaitExit(0), DWORD(STILL_ACTIVE)) << "later: the result stays until Finish";
            Click(dialog, 1005);
        }
        EXPECT_EQ(p.WaitExit(30000), answer == IDYES ? 1641u : 3010u) << "1641: the restart is under way";
        EXPECT_EQ(LogCount(answer == IDYES ? "restart: now" : "restart: later"), 1u);
        EXPECT_EQ(LogCount("restart requested: 0x00000000"), answer == IDYES ? 1u : 0u);
        holder.reset();
        EXPECT_EQ(Uninstall(), 0u);
        ForgetPendingRenames(installDir);
        ResetEvent(go.Get());
    }
}

// An uninstaller started directly that did not uninstall (cancelled on its
// page, another setup of the product running) keeps its file, so the product
// can still be removed; a finished one removes it.
TEST_F(VisibleRun, AnUninstallerThatDidNotUninstallStaysAndStillUninstalls) {
    ChildProcess install;
    SetEvent(go.Get());
    ASSERT_TRUE(install.Start(waiting, L"/S", {{L"TMP", temp}, {L"TEMP", temp}}));
    ASSERT_EQ(install.WaitExit(60000), 0u);
    const std::wstring uninstaller = installDir + L"\\Uninstall.exe";
    ASSERT_TRUE(Exists(uninstaller));
    auto start = [&](ChildProcess& p, const wchar_t* args) {
        return p.Start(uninstaller, std::wstring(args) + L" \"/LOG=" + log + L"\"", {{L"TMP", temp}, {L"TEMP", temp}});
    };
    ChildProcess cancelled;
    ASSERT_TRUE(start(cancelled, L"/UNINSTALL"));
    HWND dialog = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (dialog = WindowOf(cancelled.Pid())) != nullptr && Shown(dialog, 1004); }, 30000));
    Click(dialog, 1003);
    EXPECT_EQ(cancelled.WaitExit(30000), 1602u);
    // Another setup of the product holds it: the silent uninstall ends 1618.
    HANDLE held = nullptr;
    ASSERT_EQ(CreateNamedMutex("{5E0C7B11-0D3A-4C55-9B7E-ENGINETEST01}", &held), WB_OK);
    CHandle owner(held);
    // Started again as soon as the system lets the file be started (Wine once refused it right after the
    // cancelled process ended); the file itself must be there all along.
    ChildProcess refused;
    ASSERT_TRUE(WaitUntil([&] { return start(refused, L"/UNINSTALL /S"); }, 10000))
        << GetLastError() << (Exists(uninstaller) ? " (the file is there)" : " (no file)") << "\n" << LogText();
    EXPECT_EQ(refused.WaitExit(30000), 1618u);
    owner.Close();
    EXPECT_EQ(LogCount("stays: the uninstall list did not run"), 2u);
    EXPECT_EQ(LogCount("removing the program's own file"), 0u) << "no removal was started";
    EXPECT_TRUE(Exists(uninstaller));
    ChildProcess finished;
    ASSERT_TRUE(WaitUntil([&] { return start(finished, L"/UNINSTALL /S"); }, 10000)) << GetLastError();
    EXPECT_EQ(finished.WaitExit(60000), 0u);
    EXPECT_FALSE(Exists(installDir + L"\\shared.dll")) << "uninstalled";
    EXPECT_TRUE(WaitUntil([&] { return !Exists(uninstaller); }, 30000)) << "a finished uninstall removes its uninstaller";
}

// A start in a window station nobody can see (a service, session 0) never
// waits on a page: it runs as under /S, and the log says why.
TEST_F(VisibleRun, AStartNobodyCanSeeRunsAsUnderS) {
    const std::wstring name = UniqueName(L"WbUnseen");
    HWINSTA station = CreateWindowStationW(name.c_str(), 0, WINSTA_ALL_ACCESS, nullptr);
    ASSERT_NE(station, nullptr) << GetLastError();
    USEROBJECTFLAGS flags = {};
    ASSERT_TRUE(GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr));
    ASSERT_EQ(flags.dwFlags & WSF_VISIBLE, 0u) << "a new window station has no display surface";
    HWINSTA own = GetProcessWindowStation();
    ASSERT_TRUE(SetProcessWindowStation(station));
    HDESK desktop = CreateDesktopW(L"Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    SetProcessWindowStation(own);
    ASSERT_NE(desktop, nullptr) << GetLastError();
    std::wstring where = name + L"\\Default";
    ChildProcess p;
    SetEvent(go.Get());
    ASSERT_TRUE(p.Start(waiting, L"\"/LOG=" + log + L"\"", {{L"TMP", temp}, {L"TEMP", temp}}, nullptr, 0, &where[0]));
    EXPECT_EQ(p.WaitExit(60000), 0u) << "it waited on a page nobody sees";
    EXPECT_EQ(LogCount("nobody can see this window station"), 1u);
    EXPECT_TRUE(Exists(installDir + L"\\shared.dll"));
    CloseDesktop(desktop);
    CloseWindowStation(station);
}

// An installed same or higher version asks first; No ends 1602 and changes nothing.
// A silent downgrade is logged as one.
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
        if (c.installed[0] == L'9') {
            // Unattended, nobody is asked: the older version goes on, and the log calls it a downgrade.
            SetEvent(go.Get());
            log = dir / L"downgrade.log";
            ChildProcess silent;
            ASSERT_TRUE(silent.Start(waiting, L"/S \"/LOG=" + log + L"\"", {{L"TMP", temp}, {L"TEMP", temp}}));
            EXPECT_EQ(silent.WaitExit(60000), 0u);
            EXPECT_EQ(LogCount("downgrade: this setup is of 2.1.0.5, older than the installed 9.0.0.0"), 1u);
        }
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
