#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>
#include <string>
#include <utility>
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
    // The dialog of a process, shown or not.
    static BOOL CALLBACK FindDialog(HWND w, LPARAM l) {
        auto* s = reinterpret_cast<std::pair<DWORD, HWND>*>(l);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        wchar_t name[16] = L"";
        GetClassNameW(w, name, 16);
        if (owner != s->first || wcscmp(name, L"#32770") != 0) return TRUE;
        s->second = w;
        return FALSE;
    }
    static HWND DialogOf(DWORD pid) {
        std::pair<DWORD, HWND> s(pid, nullptr);
        EnumWindows(FindDialog, reinterpret_cast<LPARAM>(&s));
        return s.second;
    }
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

// A silent run starts on its own with its dialog hidden; Enter or a click
// reaching that dialog's start button must not start the list a second time.
TEST_F(SetupWindow, StartButtonOfAHiddenStartCannotRunTheListTwice) {
    const std::wstring waiting = dir / L"waiting.exe", log = dir / L"setup.log";
    ASSERT_TRUE(CopyFileW(BinPath(L"setup_engine_waiting.exe").c_str(), waiting.c_str(), FALSE));
    CHandle go(CreateEventW(nullptr, TRUE, FALSE, L"WbDialogTestGo"));  // the list's third element waits for it
    ASSERT_TRUE(go.Valid());
    ChildProcess p;
    ASSERT_TRUE(p.Start(waiting, L"/S \"/LOG=" + log + L"\"", {{L"TMP", temp}, {L"TEMP", temp}}));
    const char kListLine[] = "list \"Insall\"";
    std::string text;
    ASSERT_TRUE(WaitUntil([&] { return ReadFileBytes(log, &text) && text.find(kListLine) != std::string::npos; },
                          60000)) << text;
    HWND dialog = DialogOf(p.Pid());
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(IsWindowVisible(dialog));
    HWND button = GetDlgItem(dialog, 1002);  // the Install button
    for (int i = 0; i < 3; ++i) {
        PostMessageW(dialog, WM_KEYDOWN, VK_RETURN, 0);
        DWORD_PTR unused = 0;
        EXPECT_TRUE(SendMessageTimeoutW(dialog, WM_COMMAND, MAKEWPARAM(1002, BN_CLICKED), reinterpret_cast<LPARAM>(button),
                                        SMTO_BLOCK, 10000, &unused));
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
