/*
 * Runs real installer programs as child processes and judges them from outside: by window texts
 * and pixels, exit codes, the log and what stays on disk. A test copies a product into its own
 * folder, starts it, polls until a window or log line appears, posts messages to it and then waits
 * for the exit code. Polling comes first because a new process needs time before it has a window
 * to act on. The engine products share one install folder under the 32-bit Program Files, one
 * registry marker and one named event, so these tests must clean up after themselves and cannot
 * run side by side.
 */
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

#include "DialogFixture.h"

using namespace wbtest;

// /REPAIR opens the removal page here: button 1004 (Uninstall) stands where an install would show
// 1002, next to Cancel.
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
    // A RECT is passed as two points, hence the count of 2. Afterwards the area is in the dialog's
    // client coordinates, which WindowPixel expects.
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&area), 2);
    const int width = area.right - area.left;
    ASSERT_GT(width, 100);
    // The 320x70 logo grows to the band's width; (200, 8) is transparent, (35, 20) on its blue ring.
    auto at = [&](int x, int y) { return WindowPixel(dialog, area.left + x * width / 320, area.top + y * width / 320); };
    // The at() helper scales both axes by the band's width, since the logo keeps its proportions:
    // in a band 480 pixels wide, (200, 8) is read 300 pixels right and 12 down.
    COLORREF background = 0, clear = 0, ring = 0;
    // A window can be visible before it has painted, so the pixels are read again on each poll.
    // The background is sampled two pixels below the band, and the transparent spot must match it
    // exactly.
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
    // STILL_ACTIVE means the wait ran out with the process alive, which is the wanted outcome
    // here.
    EXPECT_EQ(p.WaitExit(500), DWORD(STILL_ACTIVE));
    // The message has the form a real button click has: the notification code in the high word and
    // the button's handle in lParam. It is posted rather than sent, so the test does not wait
    // inside a dialog that is closing. The status 1602 is Windows Installer's code for a cancel by
    // the user.
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(1003, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, 1003)));
    EXPECT_EQ(p.WaitExit(30000), 1602u);
    // The check looks in the fixture's temp folder, so it means something only because Start hands
    // that folder to the child as TMP and TEMP.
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
    // The mutex has to stay open through both starts below; closed earlier, the second child would
    // find the product free and show its welcome page instead of the box.
    CHandle owner(first);
    ChildProcess silent;
    ASSERT_TRUE(Start(silent, L"/S"));
    EXPECT_EQ(silent.WaitExit(30000), 1618u) << "silent: no box, the status tells";

    ChildProcess p;
    ASSERT_TRUE(Start(p, L""));
    HWND box = nullptr;
    // WindowOf takes the first visible window of the process, which here is the message box, as
    // the refused setup shows no dialog before it.
    ASSERT_TRUE(WaitUntil([&] { return (box = WindowOf(p.Pid())) != nullptr; }, 30000)) << "no instance box";
    EXPECT_EQ(Text(box), L"WbSample Viewer Setup");
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(p.WaitExit(30000), 1618u);
    EXPECT_TRUE(NoWorkFolderLeft()) << "the second setup removes only its own work folder";
}

TEST_F(SetupWindow, FailingActionEndsWith1603AfterTheFinishListAndIsLogged) {
    // The log's name contains a space, so the whole /LOG argument is quoted on the command line.
    const std::wstring failing = dir / L"failing.exe", log = dir / L"setup log.txt";
    ASSERT_TRUE(CopyFileW(BinPath(L"setup_engine_failing.exe").c_str(), failing.c_str(), FALSE));
    ChildProcess p;
    ASSERT_TRUE(p.Start(failing, L"/S \"/LOG=" + log + L"\"", {{L"TMP", temp}, {L"TEMP", temp}}));
    EXPECT_EQ(p.WaitExit(60000), 1603u);
    // The log names the failing third action, its code and the decision, then
    // the finish list and the exit status, in that order.
    std::string text;
    ASSERT_TRUE(ReadFileBytes(log, &text));
    // The positions found in the text are kept, because the checks further down compare them to
    // prove the order: failure, finish list, exit status.
    const size_t failed = text.find("action 3 of ");
    ASSERT_NE(failed, std::string::npos) << text;
    const size_t lineEnd = text.find('\n', failed);
    // If no line break follows, lineEnd is npos and substr simply runs to the end of the text.
    const std::string line = text.substr(failed, lineEnd - failed);
    EXPECT_NE(line.find("File \""), std::string::npos) << line;
    EXPECT_NE(line.find("missing.txt"), std::string::npos) << line;
    EXPECT_NE(line.find("0x00000002 ("), std::string::npos) << "the cause in words beside the code: " << line;
    EXPECT_NE(line.find("): stopped"), std::string::npos) << line;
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
    // With no buffer given, the call reports whether the value exists and how long it is, which is
    // enough for a marker.
    EXPECT_EQ(ReadRegistryString(&marker, nullptr, &length), WB_OK) << "the finish list ran";
    // The marker lives in the machine's registry and outlasts the test. Left in place, it would
    // let a later run pass this check even if its finish list had not run.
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
        // Both cases log to the same path. A log left from the first would satisfy the wait for
        // the list's line before the second child had started its list.
        DeleteFileW(log.c_str());
        // It is a manual-reset event, so once set it stays set, even if the child reaches its wait
        // later.
        CHandle go(CreateEventW(nullptr, TRUE, FALSE, L"WbDialogTestGo"));  // the list's third element waits for it
        ASSERT_TRUE(go.Valid());
        ChildProcess p;
        ASSERT_TRUE(p.Start(waiting, c.args + std::wstring(L"\"/LOG=") + log + L"\"", {{L"TMP", temp}, {L"TEMP", temp}}));
        // This must match the logged list name letter for letter, spelling included.
        const char kListLine[] = "list \"Insall\"";
        std::string text;
        ASSERT_TRUE(WaitUntil([&] { return ReadFileBytes(log, &text) && text.find(kListLine) != std::string::npos; },
                              60000)) << text;
        // DialogOf searches by window class whether shown or not; WindowOf skips hidden windows
        // and would miss this dialog.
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
                // The click is sent, not posted: a nonzero return proves the dialog has handled it
                // while the list was still waiting. The ten-second limit keeps a stuck dialog from
                // hanging the test.
                EXPECT_TRUE(SendMessageTimeoutW(dialog, WM_COMMAND, MAKEWPARAM(1002, BN_CLICKED),
                                                reinterpret_cast<LPARAM>(button), SMTO_BLOCK, 10000, &unused));
            }
        }
        // Released only after the clicks, so that they arrive in the middle of the run.
        SetEvent(go.Get());
        EXPECT_EQ(p.WaitExit(60000), 0u);
        ASSERT_TRUE(ReadFileBytes(log, &text));
        size_t runs = 0;
        // Each start of the list logs this line once, so a second start would make the count 2.
        for (size_t at = text.find(kListLine); at != std::string::npos; at = text.find(kListLine, at + 1)) ++runs;
        EXPECT_EQ(runs, 1u) << text;
        EXPECT_TRUE(NoWorkFolderLeft());
        ChildProcess remove;
        // The product is removed so that the next case does not meet an existing installation.
        ASSERT_TRUE(remove.Start(waiting, L"/UNINSTALL /S", {{L"TMP", temp}, {L"TEMP", temp}}));
        EXPECT_EQ(remove.WaitExit(60000), 0u);
        EXPECT_FALSE(Exists(ProgramFiles32() + L"\\WbEngineTest"));
    }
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
    // There is no setup dialog to tell the box apart from, hence the null.
    ASSERT_TRUE(WaitUntil([&] { return (box = BoxOf(p.Pid(), nullptr)) != nullptr; }, 30000)) << "no box";
    EXPECT_EQ(Text(box), L"Setup");
    EXPECT_EQ(BoxText(box),
              L"This installer cannot start: SetupInfo/Version \"1.2\": four numbers expected, like 1.2.0.0 (line 3).");
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(p.WaitExit(30000), 1620u);
}

// A script that asks for no dialog installs unseen from a plain start, as under /S.
TEST_F(SetupWindow, AScriptWithoutDialogRunsUnseen) {
    const std::wstring failing = dir / L"failing.exe";
    ASSERT_TRUE(CopyFileW(BinPath(L"setup_engine_failing.exe").c_str(), failing.c_str(), FALSE));
    ChildProcess p;
    ASSERT_TRUE(p.Start(failing, L"", {{L"TMP", temp}, {L"TEMP", temp}}));
    bool seen = false;
    EXPECT_TRUE(WaitUntil([&] {
        // The flag latches: a window caught by one poll still counts after it has gone.
        seen = seen || WindowOf(p.Pid()) != nullptr;
        return !p.Running();
    }, 60000));
    EXPECT_FALSE(seen) << "a window was shown";
    // The process has already ended, so a zero wait just fetches its status.
    EXPECT_EQ(p.WaitExit(0), 1603u);
    RegValueLocation marker;
    marker.root = HKEY_LOCAL_MACHINE;
    marker.subKey = L"SOFTWARE\\WbEngineTestFinish";
    DeleteRegistryKeyTree(&marker);
    RemoveTree(ProgramFiles32() + L"\\WbEngineTest");
    EXPECT_TRUE(WaitUntil([&] { return NoWorkFolderLeft(); }, 20000));
}

// A product without a logo: the texts start at the top, with no empty band
// above them; the sample, which has one, keeps its band.
TEST_F(SetupWindow, WithoutALogoThePagesHaveNoEmptyBand) {
    // Opens a product, measures where its message text starts and cancels it. It yields true only
    // if the program then ended with 1602, so neither product gets installed.
    auto messageTop = [&](const std::wstring& product, int* top) {
        ChildProcess p;
        if (!p.Start(product, L"", {{L"TMP", temp}, {L"TEMP", temp}})) return false;
        HWND dialog = nullptr;
        if (!WaitUntil([&] { return (dialog = WindowOf(p.Pid())) != nullptr && Shown(dialog, 1003); }, 30000))
            return false;
        RECT r;
        GetWindowRect(GetDlgItem(dialog, 1001), &r);
        // Client coordinates leave the title bar's height out of the measurement.
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
        *top = r.top;
        Click(dialog, 1003);
        return p.WaitExit(30000) == 1602u;
    };
    const std::wstring plain = dir / L"plain.exe";
    ASSERT_TRUE(CopyFileW(BinPath(L"setup_engine.exe").c_str(), plain.c_str(), FALSE));
    int withLogo = 0, without = 0;
    ASSERT_TRUE(messageTop(exe, &withLogo));
    ASSERT_TRUE(messageTop(plain, &without));
    // 10 dialog units are about 16 pixels at 100 %; the band is 70 units high.
    EXPECT_LE(without, 40) << "the first text stands at the top (" << withLogo << " with a logo)";
    // At 16 pixels per 10 units the band takes about 112 pixels, so the text stands near 128 with
    // a logo and near 16 without, and 128 is well above 3 * 16. Being a ratio, this holds at
    // larger scales too.
    EXPECT_GT(withLogo, 3 * without);
    EXPECT_TRUE(NoWorkFolderLeft());
}
