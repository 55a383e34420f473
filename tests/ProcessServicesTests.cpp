#include <gtest/gtest.h>
#include <windows.h>
#include <psapi.h>
#include "TestUtil.h"
#include "services/ProcessServices.h"
#include "support/SystemInfo.h"

using namespace wbtest;

TEST(RunProgram, StartsWaitsAndReportsShellErrors) {
    TempDir dir;
    const std::wstring exe = HelperCopy(dir, L"a", UniqueExeName());
    EXPECT_EQ(RunProgram(exe.c_str(), L"exitcode 0", 1, INFINITE), WB_OK);
    EXPECT_EQ(RunProgram(exe.c_str(), nullptr, 1, 10000), WB_OK);  // no parameters: ends at once with 1
    EXPECT_EQ(RunProgram((dir / L"missing.exe").c_str(), L"", 1, 0), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST(RunProgram, WithoutWaitReturnsWhileTheProgramRuns) {
    TempDir dir;
    const std::wstring name = UniqueExeName();
    const std::wstring exe = HelperCopy(dir, L"a", name);
    ASSERT_EQ(RunProgram(exe.c_str(), L"sleep 60", 1, 0), WB_OK);
    // It is still running afterwards: find it by its image and end it.
    auto running = [&] {
        DWORD ids[1024], bytes = 0;
        EnumProcesses(ids, sizeof ids, &bytes);
        for (DWORD i = 0; i < bytes / 4; ++i) {
            CHandle p(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ids[i]));
            wchar_t path[MAX_PATH];
            DWORD size = MAX_PATH;
            if (p && QueryFullProcessImageNameW(p.Get(), 0, path, &size) && !_wcsicmp(path, exe.c_str())) return true;
        }
        return false;
    };
    EXPECT_TRUE(WaitUntil(running));
    EXPECT_EQ(KillProcessesByImage(exe.c_str()), WB_OK);
    EXPECT_TRUE(WaitUntil([&] { return !running(); }));
}

TEST(KillProcesses, FullPathEndsOnlyThatFileBareNameEndsAll) {
    TempDir dir;
    const std::wstring name = UniqueExeName();
    const std::wstring first = HelperCopy(dir, L"one", name);
    const std::wstring second = HelperCopy(dir, L"two", name);
    ChildProcess a, b;
    ASSERT_TRUE(a.Start(first, L"sleep 60"));
    ASSERT_TRUE(b.Start(second, L"sleep 60"));

    EXPECT_EQ(KillProcessesByImage(first.c_str()), WB_OK);
    EXPECT_NE(a.WaitExit(10000), DWORD(STILL_ACTIVE));
    EXPECT_TRUE(b.Running());

    std::wstring upper = name;
    CharUpperW(&upper[0]);  // names compare ignoring case
    EXPECT_EQ(KillProcessesByImage(upper.c_str()), WB_OK);
    EXPECT_NE(b.WaitExit(10000), DWORD(STILL_ACTIVE));
}

TEST(KillProcesses, RefusesEmptyTargets) {
    EXPECT_EQ(KillProcessesByImage(nullptr), ERR_INVALID_PARAMETER);
    EXPECT_EQ(KillProcessesByImage(L""), ERR_INVALID_PARAMETER);
}

TEST(KillProcesses, NeverEndsTheCallingProcess) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    EXPECT_EQ(KillProcessesByImage(self), WB_OK);
    SUCCEED();  // still here
}

TEST(EndProcess, EndsARunningProcessAndReportsMissingOnes) {
    TempDir dir;
    ChildProcess child;
    ASSERT_TRUE(child.Start(HelperCopy(dir, L"a", UniqueExeName()), L"sleep 60"));
    EXPECT_TRUE(EndProcessById(child.Pid()));
    EXPECT_NE(child.WaitExit(5000), DWORD(STILL_ACTIVE));
    EXPECT_FALSE(EndProcessById(0xFFFFFFF0u));
}

TEST(EndProcess, PrivilegesAndWindows) {
    EXPECT_TRUE(EnablePrivilege(SE_DEBUG_NAME, true));
    EXPECT_FALSE(EnablePrivilege(L"SeNoSuchPrivilegeWb", true));
    HWND w = CreateWindowExW(0, L"STATIC", L"wbtest", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr) << "needs a display";
    EXPECT_NE(FindProcessTopWindow(GetCurrentProcessId()), nullptr);  // hidden windows count too
    DestroyWindow(w);
    EXPECT_EQ(FindProcessTopWindow(0xFFFFFFF0u), nullptr);
}
