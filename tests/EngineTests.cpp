#include <gtest/gtest.h>
#include <windows.h>
#include <shlwapi.h>
#include <string>
#include <vector>
#include "TestUtil.h"
#include "engine/SetupEngine.h"
#include "support/SupportLibrary.h"

using namespace wbtest;

namespace {

struct CommandCase {
    std::vector<const wchar_t*> args;  // after the program name
    const wchar_t* module;
    int mode, silent, copy, deleteSelf;
};

void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << "module " << std::string(c.module, c.module + wcslen(c.module)) << " args";
    for (auto a : c.args) *os << " " << std::string(a, a + wcslen(a));
}

class CommandLineRules : public ::testing::TestWithParam<CommandCase> {};

const CommandCase kCommandCases[] = {
    {{}, L"C:\\dl\\setup.exe", RUNMODE_INSTALL, 0, 0, 1},
    {{L"/S", L"/UNINSTALL"}, L"C:\\dl\\setup.exe", RUNMODE_UNINSTALL, 1, 0, 1},
    {{L"/UNINSTALL", L"/REPAIR"}, L"C:\\dl\\setup.exe", RUNMODE_UNINSTALL, 0, 0, 1},
    {{L"/repair"}, L"C:\\dl\\setup.exe", RUNMODE_REPAIR, 0, 0, 1},
    {{L"/Upgrade", L"-s"}, L"C:\\dl\\setup.exe", RUNMODE_UPGRADE, 1, 0, 1},
    {{L"/SILENTLY"}, L"C:\\dl\\setup.exe", RUNMODE_INSTALL, 0, 0, 1},
    {{L"/SILENT", L"/SILENT"}, L"C:\\dl\\setup.exe", RUNMODE_INSTALL, 1, 0, 1},
    {{L"-UNINSTALL", L"/REP"}, L"C:\\dl\\setup.exe", RUNMODE_INSTALL, 0, 0, 1},
    {{L"/UNINSTALL_COPY"}, L"C:\\dl\\Uninstall.exe", RUNMODE_UNINSTALL, 0, 1, 1},
    {{}, L"C:\\Program Files\\P\\Uninstall.exe", RUNMODE_UNINSTALL_LAUNCH, 0, 0, 0},
    {{L"/S"}, L"C:\\P\\MyUninstall.exe", RUNMODE_UNINSTALL_LAUNCH, 1, 0, 0},
    {{}, L"C:\\P\\uninstall.exe.bak", RUNMODE_UNINSTALL_LAUNCH, 0, 0, 0},
    {{L"/UNINSTALL"}, L"C:\\P\\Uninstall.exe", RUNMODE_UNINSTALL, 0, 0, 1},
    {{}, L"C:\\uninstall.exe\\setup.exe", RUNMODE_INSTALL, 0, 0, 1},  // only the file name counts
    {{L"/REPAIR", L"/UNINSTALL_COPY"}, L"C:\\P\\setup.exe", RUNMODE_REPAIR, 0, 0, 1},
};

}  // namespace

TEST_P(CommandLineRules, DecideRunMode) {
    const CommandCase& c = GetParam();
    std::vector<const wchar_t*> argv{L"setup.exe"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandLineDecision d = DecideRunMode(int(argv.size()), argv.data(), c.module);
    EXPECT_EQ(d.mode, c.mode);
    EXPECT_EQ(d.silent, c.silent);
    EXPECT_EQ(d.isUninstallCopy, c.copy);
    EXPECT_EQ(d.deleteSelf, c.deleteSelf);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineRules, ::testing::ValuesIn(kCommandCases));

TEST(Engine, SingletonAndConstruction) {
    CSetupEngine* engine = GetEngine();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(GetEngine(), engine);
    EXPECT_EQ(engine->m_sessionId.Length(), 36u);
    EXPECT_STREQ(engine->m_context.sessionId.Wide(), engine->m_sessionId.Wide());
    EXPECT_EQ(engine->m_cancel, 0);
    EXPECT_EQ(engine->m_instanceMutex, nullptr);
    EXPECT_GE(GetSupportLibraryCount(), 1);  // the engine keeps its reference
    // The current directory became the temp folder.
    CDualString temp;
    ASSERT_TRUE(ResolveTempFolder(temp));
    wchar_t current[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, current);
    PathAddBackslashW(current);
    EXPECT_EQ(_wcsicmp(current, temp.Wide()), 0);
}

TEST(Engine, ApplyCommandLineWritesEngineAndContext) {
    CSetupEngine* engine = GetEngine();
    int relaunched = 7;
    ASSERT_TRUE(engine->ApplyCommandLine(L"\"C:\\dl\\setup.exe\" /s /REPAIR", L"C:\\dl\\setup.exe", &relaunched));
    EXPECT_EQ(relaunched, 0);
    EXPECT_EQ(engine->m_mode, RUNMODE_REPAIR);
    EXPECT_EQ(engine->m_context.mode, RUNMODE_REPAIR);
    EXPECT_EQ(engine->m_silent, 1);
    EXPECT_EQ(engine->m_context.silent, 1);
    ASSERT_TRUE(engine->ApplyCommandLine(L"setup.exe", L"C:\\dl\\setup.exe", &relaunched));
    EXPECT_EQ(engine->m_mode, RUNMODE_INSTALL);
    EXPECT_EQ(engine->m_silent, 0);
}

TEST(TempFolder, ResolvesAnExistingFolderWithBackslash) {
    CDualString temp(L"stale", 65001);
    ASSERT_TRUE(ResolveTempFolder(temp));
    const std::wstring t = temp.Wide();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), L'\\');
    EXPECT_TRUE(PathFileExistsW(t.c_str()));
}

TEST(TempFolder, FallsBackWhenTheTempPathIsMissing) {
    wchar_t saved[2][1024] = {};
    GetEnvironmentVariableW(L"TMP", saved[0], 1024);
    GetEnvironmentVariableW(L"TEMP", saved[1], 1024);
    SetEnvironmentVariableW(L"TMP", L"C:\\wb_no_such_folder_x");
    SetEnvironmentVariableW(L"TEMP", L"C:\\wb_no_such_folder_x");
    CDualString temp;
    const BOOL ok = ResolveTempFolder(temp);
    SetEnvironmentVariableW(L"TMP", saved[0][0] ? saved[0] : nullptr);
    SetEnvironmentVariableW(L"TEMP", saved[1][0] ? saved[1] : nullptr);
    ASSERT_TRUE(ok);
    wchar_t windows[MAX_PATH];
    GetWindowsDirectoryW(windows, MAX_PATH);
    const std::wstring t = temp.Wide();
    // The Windows Temp folder, the common data folder or the Windows folder itself.
    EXPECT_EQ(_wcsnicmp(t.c_str(), windows, 2), 0) << std::string(t.begin(), t.end());
    EXPECT_EQ(t.back(), L'\\');
    EXPECT_TRUE(PathFileExistsW(t.c_str()));
}

namespace {

// Runs a copy of the real setup.exe under a given file name with its own temp folder.
struct SetupUnderName {
    TempDir dir;
    std::wstring exe, temp;
    explicit SetupUnderName(const wchar_t* name) {
        // Blanks in both paths: every command line built from them must quote them.
        const std::wstring home = dir / L"Program Files";
        CreateDirectoryW(home.c_str(), nullptr);
        exe = home + L"\\" + name;
        temp = dir / L"my temp";
        CreateDirectoryW(temp.c_str(), nullptr);
        CopyFileW(BinPath(L"setup_pkgtest.exe").c_str(), exe.c_str(), FALSE);
    }
    DWORD Run(const std::wstring& args) {
        ChildProcess p;
        if (!p.Start(exe, args, {{L"TMP", temp}, {L"TEMP", temp}})) return 0xFFFFFFFF;
        return p.WaitExit(60000);
    }
    std::vector<std::wstring> TempFiles(const wchar_t* pattern) const {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW data;
        CFindHandle find(FindFirstFileW((temp + L"\\" + pattern).c_str(), &data));
        if (find) do names.push_back(data.cFileName); while (FindNextFileW(find.Get(), &data));
        return names;
    }
    ~SetupUnderName() { ForgetPendingRenames(dir.Path()); }
};

}  // namespace

TEST(SetupProgram, WithoutAPackageEndsWith1620) {
    TempDir dir;
    ChildProcess p;
    ASSERT_TRUE(p.Start(BinPath(L"..\\setup.exe"), L"/S"));
    EXPECT_EQ(p.WaitExit(60000), 1620u);
}

TEST(SetupProgram, PlainStartEndsWithSuccess) {
    SetupUnderName setup(L"setup.exe");
    ASSERT_TRUE(Exists(setup.exe));
    EXPECT_EQ(setup.Run(L"/S"), 0u);
    EXPECT_TRUE(Exists(setup.exe));
}

TEST(SetupProgram, InstalledUninstallerRelaunchesACopyThatRemovesItself) {
    SetupUnderName setup(L"Uninstall.exe");
    EXPECT_EQ(setup.Run(L"/S"), 0u);
    // The copy Uninstallation_XXXXXXXX.exe ran in uninstall mode and deletes itself once it has ended.
    EXPECT_TRUE(WaitUntil([&] { return setup.TempFiles(L"Uninstallation_*.exe").empty(); }, 20000));
    EXPECT_TRUE(PendingRenameMentions(setup.temp + L"\\Uninstallation_"))
        << "the copy schedules its own removal at restart as a fall-back";
    EXPECT_TRUE(Exists(setup.exe)) << "the installed uninstaller itself is not removed by the launch";
}

TEST(SetupProgram, UninstallSwitchRemovesTheProgramFile) {
    SetupUnderName setup(L"Uninstall.exe");
    EXPECT_EQ(setup.Run(L"/UNINSTALL /S"), 0u);
    EXPECT_TRUE(WaitUntil([&] { return !Exists(setup.exe); }, 20000));
    EXPECT_TRUE(setup.TempFiles(L"Uninstallation_*.exe").empty()) << "no relaunch under /UNINSTALL";
}
