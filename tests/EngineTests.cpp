#include <gtest/gtest.h>
#include <windows.h>
#include <shlwapi.h>
#include <sddl.h>
#include <aclapi.h>
#include <algorithm>
#include <string>
#include <vector>
#include "TestUtil.h"
#include "engine/SetupEngine.h"
#include "engine/SourceUse.h"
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
    // The current directory became a folder users cannot write to.
    wchar_t current[MAX_PATH], system[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, current);
    GetSystemDirectoryW(system, MAX_PATH);
    EXPECT_EQ(_wcsicmp(current, system), 0);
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
    // The copy ran in uninstall mode from a folder of its own, which goes
    // with it once it has ended; nothing is left for a restart.
    EXPECT_TRUE(WaitUntil([&] { return setup.TempFiles(L"WbKeyPackage_*").empty(); }, 20000));
    EXPECT_FALSE(PendingRenameMentions(setup.temp));
    EXPECT_TRUE(Exists(setup.exe)) << "the installed uninstaller itself is not removed by the launch";
}

TEST(SetupProgram, UninstallSwitchRemovesTheProgramFile) {
    SetupUnderName setup(L"Uninstall.exe");
    EXPECT_EQ(setup.Run(L"/UNINSTALL /S"), 0u);
    EXPECT_TRUE(WaitUntil([&] { return !Exists(setup.exe); }, 20000));
    EXPECT_TRUE(setup.TempFiles(L"Uninstallation_*.exe").empty()) << "no relaunch under /UNINSTALL";
}

TEST(StartOrder, RightsAreCheckedBeforeAnythingIsUnpackedOrStarted) {
    for (int mode : {RUNMODE_INSTALL, RUNMODE_UNINSTALL, RUNMODE_UNINSTALL_LAUNCH, RUNMODE_REPAIR})
        EXPECT_EQ(DecideStartStep(mode, false), START_NEED_ADMIN) << mode;
    EXPECT_EQ(DecideStartStep(RUNMODE_INSTALL, true), START_LOAD);
    EXPECT_EQ(DecideStartStep(RUNMODE_UNINSTALL, true), START_LOAD);
    EXPECT_EQ(DecideStartStep(RUNMODE_UNINSTALL_LAUNCH, true), START_RELAUNCH);
}

// A window station without WSF_VISIBLE (a service, session 0) runs as /S;
// a station whose flags cannot be read keeps the pages.
TEST(StartOrder, OnlyAStationKnownToBeInvisibleRunsUnseen) {
    EXPECT_TRUE(IsStationVisible(true, WSF_VISIBLE));
    EXPECT_TRUE(IsStationVisible(true, WSF_VISIBLE | 0x10));
    EXPECT_FALSE(IsStationVisible(true, 0));
    EXPECT_FALSE(IsStationVisible(true, 0x10));
    EXPECT_TRUE(IsStationVisible(false, 0));
    // Session 0 is the services' own from Vista on, whatever its station says.
    EXPECT_TRUE(IsServiceSession(true, 0, true));
    EXPECT_FALSE(IsServiceSession(true, 0, false));  // XP: the console session is 0
    EXPECT_FALSE(IsServiceSession(true, 1, true));
    EXPECT_FALSE(IsServiceSession(false, 0, true));
}

// The installed uninstaller goes only with a finished uninstall; the
// temporary copy always goes; other modes never remove their file.
TEST(StartOrder, AnUninstallerRemovesItselfOnlyAfterAFinishedUninstall) {
    struct Case {
        int mode, copy, deleteSelf, finished;
        SelfRemoval expected;
    } cases[] = {
        {RUNMODE_UNINSTALL, 0, 1, 1, SELF_REMOVED},
        {RUNMODE_UNINSTALL, 0, 1, 0, SELF_STAYS_UNFINISHED},  // cancelled, refused or failed
        {RUNMODE_UNINSTALL, 1, 1, 0, SELF_REMOVED},           // the copy in its own folder
        {RUNMODE_UNINSTALL, 1, 1, 1, SELF_REMOVED},
        {RUNMODE_UNINSTALL, 0, 0, 1, SELF_STAYS_NOT_UNINSTALL},
        {RUNMODE_INSTALL, 0, 1, 1, SELF_STAYS_NOT_UNINSTALL},
        {RUNMODE_UNINSTALL_LAUNCH, 0, 0, 0, SELF_STAYS_NOT_UNINSTALL},
        {RUNMODE_REPAIR, 1, 1, 1, SELF_STAYS_NOT_UNINSTALL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecideSelfRemoval(c.mode, c.copy, c.deleteSelf, c.finished), c.expected)
            << c.mode << " " << c.copy << " " << c.deleteSelf << " " << c.finished;
}

namespace {

struct DescriptorCase {
    const wchar_t* sddl;
    bool ours;
};

void PrintTo(const DescriptorCase& c, std::ostream* os) {
    *os << std::string(c.sddl, c.sddl + wcslen(c.sddl));
}

class ProgramFolderDescriptor : public ::testing::TestWithParam<DescriptorCase> {};

const DescriptorCase kDescriptorCases[] = {
    {L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)", true},
    {L"O:SYD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)", true},
    // A user's folder with our rights copied onto it: the owner gives it away.
    {L"O:BUD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)", false},
    {L"O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)", false},
    // Not protected: the temp folder's rights (users may write) flow in.
    {L"O:BAD:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)", false},
    // Users may write, or an extra entry, or none at all.
    {L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;FA;;;BU)", false},
    {L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICI;FA;;;WD)", false},
    {L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)", false},
    {L"O:BA", false},
};

}  // namespace

TEST_P(ProgramFolderDescriptor, OnlyAdministratorsOrSystemWithOurProtectedRights) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(GetParam().sddl, SDDL_REVISION_1, &sd, nullptr));
    CLocalMem owner(sd);
    EXPECT_EQ(IsProgramFolderDescriptor(sd), GetParam().ours);
}

INSTANTIATE_TEST_SUITE_P(Table, ProgramFolderDescriptor, ::testing::ValuesIn(kDescriptorCases));

std::string FolderSddl(const wchar_t* folder) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &sd) != 0)
        return "unreadable";
    CLocalMem owner(sd);
    wchar_t* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION |
                                                              DACL_SECURITY_INFORMATION, &text, nullptr))
        return "unconvertible";
    CLocalMem textOwner(text);
    return std::string(text, text + wcslen(text));
}

// The folder the setup makes is one that the sweep recognises; one made
// with default rights is not.
TEST(ProgramFolder, MadeByTheSetupCountsAsOurs) {
    if (!TempVolumeKeepsDescriptors()) GTEST_SKIP() << "this volume keeps no security descriptors";
    TempDir dir;
    const std::wstring temp = dir.Path() + L"\\";
    wchar_t folder[520];
    CFileHandle marker;
    ASSERT_EQ(CreateProgramFolder(temp.c_str(), folder, 520, &marker), 0u);
    EXPECT_TRUE(IsProgramFolder(folder)) << FolderSddl(folder);
    EXPECT_FALSE(IsProgramFolder(dir.Path().c_str()));
    marker.Close();
    RemoveTree(folder);
}

namespace {

struct LogPathCase {
    const wchar_t* requested;
    const wchar_t* product;
    const wchar_t* expected;
};

void PrintTo(const LogPathCase& c, std::ostream* os) {
    *os << std::string(c.requested, c.requested + wcslen(c.requested)) << " / "
        << std::string(c.product, c.product + wcslen(c.product));
}

class LogPathRules : public ::testing::TestWithParam<LogPathCase> {};

const LogPathCase kLogPathCases[] = {
    {L"", L"Client/Server", L"C:\\T\\Client_Server-setup-20260102-030405.log"},
    {L"", L"Foo: Bar", L"C:\\T\\Foo_ Bar-setup-20260102-030405.log"},
    {L"", L"a<b>c\"d|e?f*g\\h", L"C:\\T\\a_b_c_d_e_f_g_h-setup-20260102-030405.log"},
    {L"", L"", L"C:\\T\\WbSetup-setup-20260102-030405.log"},
    {L"x.log", L"P", L"D:\\Start\\x.log"},
    {L"logs\\x.log", L"P", L"D:\\Start\\logs\\x.log"},
    {L"E:\\y.log", L"P", L"E:\\y.log"},
    {L"\\\\server\\share\\y.log", L"P", L"\\\\server\\share\\y.log"},
};

}  // namespace

TEST_P(LogPathRules, ReplacesBadCharactersAndAnchorsRelativePaths) {
    SYSTEMTIME t = {};
    t.wYear = 2026, t.wMonth = 1, t.wDay = 2, t.wHour = 3, t.wMinute = 4, t.wSecond = 5;
    wchar_t out[MAX_PATH];
    ResolveLogPath(GetParam().requested, L"D:\\Start", L"C:\\T\\", GetParam().product, t, out, MAX_PATH);
    EXPECT_STREQ(out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, LogPathRules, ::testing::ValuesIn(kLogPathCases));

// Which packaged files a run moves instead of copying: those that one File
// element alone uses. A file any other element names keeps its whole folder.
TEST(SourceUse, OnlyWhatOneFileElementUsesIsMoved) {
    const std::wstring root = L"C:\\T\\WbKeyPackage_1\\", pf = root + L"PackageFiles\\";
    const std::vector<std::wstring> files = {
        pf + L"bin\\tool.txt", pf + L"bin\\twice.txt", pf + L"reg\\s.reg",      pf + L"reg\\beside.txt",
        pf + L"tree\\a.txt",   pf + L"tree\\sub\\b.txt", pf + L"tools\\run.cmd", pf + L"tools\\data.ini",
        pf + L"unused.txt",    pf + L"My File.txt"};
    const std::vector<SourceReference> script = {
        {pf + L"bin\\tool.txt", true},
        {pf + L"BIN\\Twice.txt", true},                   // case does not matter
        {pf + L"bin\\twice.txt", true},                   // used twice: copied
        {pf + L"reg\\s.reg", false},                      // imported: its folder stays
        {pf + L"reg\\beside.txt", true},
        {pf + L"tree\\*", true},                          // a folder copied once
        {pf + L"tools\\run.cmd", false},                  // a program: its folder stays
        {pf + L"tools\\data.ini", true},
        {L"C:\\Program Files\\P\\tool.txt", false},       // a destination
        {root + L"\\PackageFiles\\My File.txt", true}};  // "$(srcroot)\PackageFiles..."
    std::vector<std::wstring> moved = MovableSources(root, files, script);
    std::sort(moved.begin(), moved.end());
    const std::vector<std::wstring> expected = {pf + L"My File.txt", pf + L"bin\\tool.txt", pf + L"tree\\a.txt",
                                                pf + L"tree\\sub\\b.txt"};
    EXPECT_EQ(moved, expected);

    struct Case {
        const char* what;
        SourceReference extra;
    };
    const Case keepAll[] = {
        {"the work folder itself on a command line", {L"/dir=\"" + root.substr(0, root.size() - 1) + L"\" /q", false}},
        {"a path through ..", {pf + L"tree\\..\\bin\\tool.txt", false}},
        {"a path with /", {pf + L"bin/tool.txt", false}},
        // A program started or a document opened from the work folder may read
        // any packaged file (a helper in tools\ reading ..\tree\a.txt): none waits.
        {"a helper started from tools\\ beside a folder copy", {pf + L"tools\\run.cmd", false, true}},
        {"a .cmd in the package root started", {L"/c \"" + root + L"setup.cmd\"", false, true}},
        {"a document opened", {pf + L"My File.txt", false, true}},
    };
    for (const Case& c : keepAll) {
        std::vector<SourceReference> more = script;
        more.push_back(c.extra);
        EXPECT_TRUE(MovableSources(root, files, more).empty()) << c.what;
    }
    // A program started from its installed place leaves the work folder as it was.
    std::vector<SourceReference> installed = script;
    installed.push_back({L"C:\\Program Files\\P\\tool.exe", false, true});
    moved = MovableSources(root, files, installed);
    std::sort(moved.begin(), moved.end());
    EXPECT_EQ(moved, expected);
    // A command line naming one file keeps that file's folder only.
    std::vector<SourceReference> named = script;
    named.push_back({L"/config \"" + pf + L"tree\\sub\\b.txt\" /q", false});
    moved = MovableSources(root, files, named);
    EXPECT_EQ(std::count(moved.begin(), moved.end(), pf + L"tree\\sub\\b.txt"), 0);
    EXPECT_EQ(std::count(moved.begin(), moved.end(), pf + L"tree\\a.txt"), 1);
}
