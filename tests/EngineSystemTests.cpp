#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>
#include <map>
#include <memory>
#include <string>
#include "MachineSnapshot.h"
#include "TestUtil.h"
#include "engine/SetupEngine.h"
#include "support/SystemInfo.h"

using namespace wbtest;

namespace {

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

const wchar_t kScript[] = L"\\PackageFiles\\SetupScript.xml";

std::vector<std::wstring> Matching(const std::wstring& folder, const wchar_t* pattern) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    CFindHandle find(FindFirstFileW((folder + L"\\" + pattern).c_str(), &data));
    if (find) do names.push_back(data.cFileName); while (FindNextFileW(find.Get(), &data));
    return names;
}

std::vector<std::wstring> WorkFolders(const std::wstring& temp) { return Matching(temp, L"WbKeyPackage_*"); }

Snapshot MachineRegistry() {
    Snapshot all;
    AddMachineSoftware(&all);
    return all;
}

bool ReadValue(const std::wstring& key, const wchar_t* name, REGSAM view, std::wstring* text) {
    CRegKey k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | view, k.Out()) != 0) return false;
    wchar_t data[512] = L"";
    DWORD size = sizeof data - 2, type = 0;
    if (RegQueryValueExW(k.Get(), name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) != 0) return false;
    if (text) *text = data;
    return true;
}

// The installer under test, run as a copy with a temp folder of its own.
class EngineSystem : public ::testing::Test {
protected:
    void SetUp() override {
        temp = dir / L"tmp";
        CreateDirectoryW(temp.c_str(), nullptr);
        installDir = ProgramFiles32() + L"\\WbEngineTest";
        RemoveTree(installDir);
        // Windows always has the uninstall folder in both views; a prefix made
        // without its 32-bit half lacks it in the 32-bit one, and the
        // machine's snapshot would count it as the product's residue.
        for (REGSAM view : {REGSAM(KEY_WOW64_32KEY), REGSAM(KEY_WOW64_64KEY)}) {
            CRegKey key;
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", 0, nullptr, 0,
                            KEY_READ | view, nullptr, key.Out(), nullptr);
        }
    }
    void TearDown() override {
        RemoveTree(installDir);
        ForgetPendingRenames(installDir);
        ForgetPendingRenames(dir.Path());
    }
    DWORD RunSetup(const std::wstring& exe, const std::wstring& args) {
        ChildProcess p;
        if (!p.Start(exe, args, {{L"TMP", temp}, {L"TEMP", temp}})) return 0xFFFFFFFF;
        return p.WaitExit(120000);
    }
    std::wstring CopyOfSetup(const wchar_t* name) {
        const std::wstring exe = dir / name;
        CopyFileW(BinPath(L"setup_engine.exe").c_str(), exe.c_str(), FALSE);
        return exe;
    }
    TempDir dir;
    std::wstring temp, installDir;
};

// The current directory, with its backslash.
std::wstring CurrentFolder() {
    wchar_t current[MAX_PATH];
    const DWORD n = GetCurrentDirectoryW(MAX_PATH, current);
    if (n == 0 || n >= MAX_PATH - 1) return L"";
    std::wstring folder(current);
    if (folder.back() != L'\\') folder += L'\\';
    return folder;
}

const wchar_t kRegKey[] = L"SOFTWARE\\WbEngineTest";
const wchar_t kUninstallKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{5E0C7B11-0D3A-4C55-9B7E-ENGINETEST01}";

}  // namespace

TEST_F(EngineSystem, LoadPackageUnpacksIntoAFreshFolderAndReadsTheProduct) {
    CModule module(LoadLibraryExW(BinPath(L"setup_engine.exe").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    ASSERT_TRUE(module.Valid());
    CSetupEngine a, b;
    ASSERT_TRUE(a.LoadPackage(170, kScript, 0, module.Get())) << std::hex << a.m_lastLoadCode;
    ASSERT_TRUE(b.LoadPackage(170, kScript, 0, module.Get()));
    const std::wstring folder = a.m_context.packageFolder.Wide();
    EXPECT_NE(folder, std::wstring(b.m_context.packageFolder.Wide())) << "two setups never share a work folder";
    CDualString tempFolder;
    ResolveTempFolder(tempFolder);
    const std::wstring prefix = std::wstring(tempFolder.Wide()) + L"WbKeyPackage_";
    ASSERT_EQ(folder.compare(0, prefix.size(), prefix), 0) << Narrow(folder);
    EXPECT_EQ(folder.size(), prefix.size() + 9);
    EXPECT_EQ(folder.back(), L'\\');
    EXPECT_TRUE(Exists(folder + L"PackageFiles\\tree\\sub\\deeper\\c.txt"));
    EXPECT_TRUE(Exists(folder + L"PackageFiles\\tree\\empty"));
    EXPECT_STREQ(a.m_context.productName.Wide(), L"Engine Test Product");
    EXPECT_STREQ(a.m_context.publisher.Wide(), L"WbSetup Tests");
    EXPECT_STREQ(a.m_context.productCode.Wide(), L"{5E0C7B11-0D3A-4C55-9B7E-ENGINETEST01}");
    EXPECT_EQ(PackVersion(a.m_context.version), 0x0002000100000005ull);
    EXPECT_EQ(std::wstring(a.m_context.installDir.Wide()), ProgramFiles32() + L"\\WbEngineTest");
    CDualString srcroot;
    ASSERT_EQ(a.m_script.GetString("srcroot", srcroot), WB_OK);
    EXPECT_EQ(std::wstring(srcroot.Wide()), folder);

    // Programs started meanwhile inherit a folder users cannot write.
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    EXPECT_EQ(CurrentFolder(), std::wstring(system) + L"\\");
    a.ReleaseResources();
    b.ReleaseResources();
    EXPECT_FALSE(Exists(folder)) << "the release removes the work folder";
}

TEST_F(EngineSystem, AFailedLoadLeavesNothingBehind) {
    CDualString tempFolder;
    ResolveTempFolder(tempFolder);
    const std::wstring root(tempFolder.Wide());
    const auto before = WorkFolders(root);
    for (const wchar_t* exe : {L"..\\setup.exe", L"setup_engine_broken.exe"}) {
        CModule module(LoadLibraryExW(BinPath(exe).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
        ASSERT_TRUE(module.Valid());
        CSetupEngine e;
        EXPECT_FALSE(e.LoadPackage(170, kScript, 0, module.Get())) << Narrow(exe);
        EXPECT_TRUE(e.m_context.packageFolder.IsEmpty());
        EXPECT_EQ(WorkFolders(root), before) << Narrow(exe);
    }
    CSetupEngine e;
    EXPECT_FALSE(e.LoadPackage(170, L"", 0, nullptr));
}

// A run without administrator rights unpacks nothing, yet its message speaks
// the product's words: the script is read from the package where it lies, a
// slice of a stored one or the first file of a compressed stream; never from
// a package that fails its checksum.
TEST_F(EngineSystem, TheScriptIsReadInPlaceWithoutAWorkFolder) {
    CDualString tempFolder;
    ResolveTempFolder(tempFolder);
    const auto before = WorkFolders(tempFolder.Wide());
    const struct {
        const wchar_t* exe;
        const wchar_t* product;  // null: not read
    } cases[] = {{L"setup_damage_s.exe", L"Damage Test"},
                 {L"setup_damage_c.exe", L"Damage Test"},
                 {L"setup_engine.exe", L"Engine Test Product"},
                 {L"setup_damage_s_bad.exe", nullptr},
                 {L"setup_damage_c_bad.exe", nullptr}};
    for (const auto& c : cases) {
        CModule module(LoadLibraryExW(BinPath(c.exe).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
        ASSERT_TRUE(module.Valid());
        CSetupEngine e;
        EXPECT_EQ(e.LoadScriptInPlace(module.Get()), c.product != nullptr) << Narrow(c.exe);
        CDualString name;
        if (c.product) {
            EXPECT_EQ(e.m_script.GetString("ProductName", name), WB_OK) << Narrow(c.exe);
            EXPECT_STREQ(name.Wide(), c.product);
        }
    }
    EXPECT_EQ(WorkFolders(tempFolder.Wide()), before) << "nothing was unpacked";
}

TEST_F(EngineSystem, InstallsAndUninstallsLeavingTheMachineAsItWas) {
    const auto before = MachineRegistry();
    const std::wstring setup = CopyOfSetup(L"setup.exe");

    // A file of the product is in use by another process during the install.
    ASSERT_EQ(CreateDirectoryW(installDir.c_str(), nullptr), TRUE);
    ASSERT_TRUE(WriteFileBytes(installDir + L"\\shared.dll", "shared v1"));
    auto holder = std::make_unique<FileHolder>();
    ASSERT_TRUE(holder->Hold(installDir + L"\\shared.dll"));

    // The new file could only be put in place at the next restart: 3010.
    const std::wstring log = dir / L"install.log";
    std::string logText;
    ASSERT_EQ(RunSetup(setup, L"/S \"/LOG=" + log + L"\""), 3010u) << (ReadFileBytes(log, &logText), logText);
    std::string bytes;
    ASSERT_TRUE(ReadFileBytes(installDir + L"\\tool.txt", &bytes));
    EXPECT_EQ(bytes, "tool v2");
    ASSERT_TRUE(ReadFileBytes(installDir + L"\\tree\\sub\\deeper\\c.txt", &bytes));
    EXPECT_EQ(bytes, "c");
    EXPECT_TRUE(Exists(installDir + L"\\tree\\empty"));
    EXPECT_TRUE(Exists(installDir + L"\\Uninstall.exe"));
    // A source used twice reaches both places; a packaged program still runs.
    ASSERT_TRUE(ReadFileBytes(installDir + L"\\tool copy.txt", &bytes));
    EXPECT_EQ(bytes, "tool v2");
    EXPECT_TRUE(Exists(installDir + L"\\started.txt")) << "the packaged program ran";
    // An installed file has the rights a new file of its folder gets, not the work folder's.
    const std::wstring fresh = installDir + L"\\tree\\fresh.txt";
    ASSERT_TRUE(WriteFileBytes(fresh, "x"));
    EXPECT_EQ(DaclText(installDir + L"\\tree\\a.txt"), DaclText(fresh));
    EXPECT_EQ(DaclText(installDir + L"\\comserver.dll"), DaclText(installDir + L"\\tool copy.txt"));
    std::string inPlace, waiting;
    ReadFileBytes(installDir + L"\\shared.dll", &inPlace);
    ReadFileBytes(installDir + L"\\shared.dll_Discard_1", &waiting);
    EXPECT_TRUE(inPlace == "shared v2" || (waiting == "shared v2" && PendingRenameMentions(installDir + L"\\shared.dll")))
        << "in place: " << inPlace << ", waiting: " << waiting;

    std::wstring text;
    EXPECT_TRUE(ReadValue(kRegKey, L"Name", KEY_WOW64_32KEY, &text));
    EXPECT_EQ(text, L"Engine Test Product");
    EXPECT_TRUE(ReadValue(kRegKey, L"Blob", KEY_WOW64_32KEY, nullptr));
    EXPECT_TRUE(ReadValue(kRegKey, L"Count", KEY_WOW64_64KEY, nullptr));
    EXPECT_TRUE(ReadValue(L"SOFTWARE\\WbEngineTestReg", L"Setting", KEY_WOW64_64KEY, &text));
    EXPECT_TRUE(ReadValue(L"SOFTWARE\\WbTestCom", L"Dll", KEY_WOW64_32KEY, nullptr)) << "the component registered";
    EXPECT_TRUE(ReadValue(kUninstallKey, L"DisplayVersion", KEY_WOW64_32KEY, &text));
    EXPECT_EQ(text, L"2.1.0.5");
    if (IsNative64BitOs()) {
        EXPECT_FALSE(ReadValue(kRegKey, L"Count", KEY_WOW64_32KEY, nullptr)) << "Key64 writes the 64-bit view only";
        EXPECT_FALSE(ReadValue(kRegKey, L"Name", KEY_WOW64_64KEY, nullptr));
        EXPECT_TRUE(ReadValue(kRegKey, L"Native", KEY_WOW64_64KEY, nullptr));
        EXPECT_FALSE(ReadValue(L"SOFTWARE\\WbEngineTestReg", L"Setting", KEY_WOW64_32KEY, nullptr))
            << "the 64-bit registry editor imported the file";
    } else {
        EXPECT_FALSE(ReadValue(kRegKey, L"Native", KEY_WOW64_64KEY, nullptr)) << "os64 elements are skipped";
    }

    holder.reset();  // the program that used the file has ended
    const std::wstring uninstaller = CopyOfSetup(L"remove.exe");
    EXPECT_EQ(RunSetup(uninstaller, L"/UNINSTALL /S"), 0u);
    EXPECT_FALSE(Exists(installDir));
    EXPECT_TRUE(WaitUntil([&] { return !Exists(uninstaller); }, 20000)) << "an uninstaller removes its own file";
    // Moved into a folder of its own, it goes with that folder once it has ended.
    EXPECT_TRUE(WaitUntil([&] { return WorkFolders(temp).empty(); }, 20000));
    const auto after = MachineRegistry();
    EXPECT_TRUE(after == before) << "registry differences:\n" << Differences(before, after);
}

// The script `wbpack init` wrote for two programs, a subfolder and a text
// file: installed silently, the product is in place with its shortcuts and
// its uninstall entry; the entry's quiet command removes it, and the machine
// is as before.
TEST_F(EngineSystem, AProductWrittenByInitInstallsAndUninstallsCleanly) {
    const std::wstring publisherDir = ProgramFiles32() + L"\\WbSetup Tests", product = publisherDir + L"\\WbInit Test";
    const std::wstring menu = ShellFolder(CSIDL_COMMON_PROGRAMS) + L"\\WbInit Test";
    const std::wstring entry = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{0B1E7000-0000-4000-8000-0000000B1E70}";
    RemoveTree(publisherDir);
    const auto machine = [&] {
        Snapshot s = MachineRegistry();
        AddFileTree(publisherDir, &s);
        AddFileTree(menu, &s);
        AddPendingRenames(&s);
        return s;
    };
    const Snapshot before = machine();
    const std::wstring setup = dir / L"WbInitSetup.exe";
    ASSERT_TRUE(CopyFileW(BinPath(L"setup_init.exe").c_str(), setup.c_str(), FALSE));
    ASSERT_EQ(RunSetup(setup, L"/S"), 0u);
    for (const wchar_t* file : {L"alpha.exe", L"beta.exe", L"readme.txt", L"docs\\guide.txt", L"Uninstall.exe"})
        EXPECT_TRUE(Exists(product + L"\\" + file)) << Narrow(file);
    EXPECT_TRUE(Exists(menu + L"\\alpha.lnk"));
    EXPECT_TRUE(Exists(menu + L"\\beta.lnk"));
    std::wstring version, quiet;
    EXPECT_TRUE(ReadValue(entry, L"DisplayVersion", KEY_WOW64_32KEY, &version)) << "where the version check reads";
    EXPECT_EQ(version, L"1.2.0.0");
    ASSERT_TRUE(ReadValue(entry, L"QuietUninstallString", KEY_WOW64_32KEY, &quiet));
    EXPECT_EQ(quiet, L"\"" + product + L"\\Uninstall.exe\" /S");

    // As an administrator's tool runs it: the quoted program, then its arguments.
    const size_t close = quiet.find(L'"', 1);
    ASSERT_NE(close, std::wstring::npos);
    ASSERT_EQ(RunSetup(quiet.substr(1, close - 1), quiet.substr(close + 2)), 0u);
    EXPECT_TRUE(WaitUntil([&] { return WorkFolders(temp).empty() && !Exists(publisherDir); }, 30000))
        << "the uninstaller's copy and the product's folders go";
    const Snapshot after = machine();
    EXPECT_TRUE(after == before) << Differences(before, after);
    RemoveTree(publisherDir);
    RemoveTree(menu);
}

// A broken download changes nothing: one byte flipped in a stored file's
// data, or in the middle of the compressed stream, ends the setup with 1620
// before a folder, a value or an uninstall entry exists. Intact, and as an
// older wbpack made it (without a checksum), the same product installs.
TEST_F(EngineSystem, ADamagedInstallerChangesNothing) {
    const std::wstring product = ProgramFiles32() + L"\\WbDamageTest";
    RemoveTree(product);
    struct Cleanup {
        std::wstring folder;
        ~Cleanup() {
            RemoveTree(folder);
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WbDamageTest");
            RegDeleteTreeW(HKEY_LOCAL_MACHINE,
                           L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{D4A3A6E0-3000-4000-8000-00000000DA3E}");
        }
    } cleanup{product};
    const auto before = MachineRegistry();
    for (const wchar_t* name : {L"setup_damage_s_bad.exe", L"setup_damage_c_bad.exe"}) {
        SCOPED_TRACE(Narrow(name));
        const std::wstring exe = dir / name, log = dir / L"damaged.log";
        ASSERT_TRUE(CopyFileW(BinPath(name).c_str(), exe.c_str(), FALSE));
        EXPECT_EQ(RunSetup(exe, L"/S \"/LOG=" + log + L"\""), 1620u);
        EXPECT_FALSE(Exists(product));
        EXPECT_TRUE(WorkFolders(temp).empty()) << "no work folder was made";
        const auto after = MachineRegistry();
        EXPECT_TRUE(after == before) << "registry differences:\n" << Differences(before, after);
        std::string text;
        ReadFileBytes(log, &text);
        EXPECT_NE(text.find("damaged or incomplete"), std::string::npos) << text;
        DeleteFileW(log.c_str());
    }
    for (const wchar_t* name : {L"setup_damage_s.exe", L"setup_damage_c.exe", L"setup_damage_old.exe"}) {
        SCOPED_TRACE(Narrow(name));
        const std::wstring exe = dir / name, log = dir / L"intact.log";
        ASSERT_TRUE(CopyFileW(BinPath(name).c_str(), exe.c_str(), FALSE));
        std::string text, marker;
        EXPECT_EQ(RunSetup(exe, L"/S \"/LOG=" + log + L"\""), 0u) << (ReadFileBytes(log, &text), text);
        ReadFileBytes(log, &text);
        const bool old = std::wstring(name).find(L"old") != std::wstring::npos;
        EXPECT_NE(text.find(old ? "without a checksum" : "checksum verified"), std::string::npos) << text;
        EXPECT_TRUE(ReadFileBytes(product + L"\\marker.txt", &marker));
        EXPECT_EQ(marker.size(), 15u * 64);
        EXPECT_TRUE(ReadValue(L"SOFTWARE\\WbDamageTest", L"Name", KEY_WOW64_32KEY, nullptr));
        EXPECT_EQ(RunSetup(exe, L"/UNINSTALL /S"), 0u);
        EXPECT_FALSE(Exists(product));
        EXPECT_TRUE(WaitUntil([&] { return !Exists(exe) && WorkFolders(temp).empty(); }, 20000))
            << "the uninstaller and its folder go once it has ended";
        DeleteFileW(log.c_str());
    }
    const auto after = MachineRegistry();
    EXPECT_TRUE(after == before) << "registry differences:\n" << Differences(before, after);
}

TEST_F(EngineSystem, InstalledUninstallerRemovesTheProductAndItsCopy) {
    // Nothing was in use, so no restart is needed.
    ASSERT_EQ(RunSetup(CopyOfSetup(L"setup.exe"), L"/S"), 0u);
    const std::wstring uninstaller = installDir + L"\\Uninstall.exe";
    ASSERT_TRUE(Exists(uninstaller));
    ASSERT_TRUE(ReadValue(kUninstallKey, L"DisplayVersion", KEY_WOW64_32KEY, nullptr));

    // The installed uninstaller waits for its copy and ends with the copy's status,
    // so the product is gone when it returns. Both write to one log.
    const std::wstring log = dir / L"uninstall.log";
    const std::vector<std::wstring> pendingBefore = PendingRenames();
    EXPECT_EQ(RunSetup(uninstaller, L"/S /LOG \"" + log + L"\""), 0u);
    std::string text;
    ASSERT_TRUE(ReadFileBytes(log, &text));
    const size_t launch = text.find("mode: uninstaller launch, silent");
    const size_t start = text.find("starting the uninstall copy ");
    const size_t copy = text.find("mode: uninstall, silent");
    const size_t lastAction = text.find("DelDir \"Removing ");
    const size_t copyEnd = text.find("exit status 0 (success)");
    const size_t ended = text.find("the uninstall copy ended with status 0");
    EXPECT_TRUE(launch < start && start < copy && copy < lastAction && lastAction < copyEnd && copyEnd < ended)
        << text;
    const size_t last = text.rfind("exit status");
    EXPECT_TRUE(last > ended && text.compare(last, 23, "exit status 0 (success)") == 0)
        << "the launcher's status comes last";
    EXPECT_FALSE(Exists(installDir));
    // The copy's folder goes with the copy and the launcher parked in it,
    // once both have ended; nothing is left for a restart.
    EXPECT_TRUE(WaitUntil([&] { return WorkFolders(temp).empty(); }, 30000)) << text;
    EXPECT_EQ(PendingRenames(), pendingBefore) << "no restart operation, for the launcher or anything else";
    EXPECT_FALSE(ReadValue(kUninstallKey, L"DisplayVersion", KEY_WOW64_32KEY, nullptr));
    EXPECT_FALSE(ReadValue(kRegKey, L"Name", KEY_WOW64_32KEY, nullptr));
}

// What `wbpack check` rejects fails the same way at run time, at the same element.
TEST_F(EngineSystem, TheProgramFailsWhereTheCheckSaid) {
    const struct {
        const wchar_t* kind;
        const char* cause;  // what the log line says of it
    } cases[] = {{L"unknown", "(line 8): no action carries this element"},
                 {L"required", "(line 8): cannot be described: needs the attribute Src"},
                 {L"description", "(line 8): cannot be described: ActionDescString holds no description for DelFile"}};
    for (const auto& c : cases) {
        const wchar_t* kind = c.kind;
        std::string check, log;
        ASSERT_TRUE(ReadFileBytes(BinPath((std::wstring(L"agree_") + kind + L".check").c_str()), &check));
        // "...: error: action 3 of 3 in "Insall": File needs the attribute Src"
        const size_t at = check.find("error: action ");
        ASSERT_NE(at, std::string::npos) << check;
        const size_t of = check.find(" in \"Insall\": ", at);
        const std::string position = check.substr(at + 7, of - at - 7);  // "action 3 of 3"
        const size_t nameStart = of + 13;
        std::string element = check.substr(nameStart, check.find_first_of(" '", nameStart) - nameStart);
        if (element == "no") element = check.substr(check.rfind(' ', check.find('\n', at)) + 1,
                                                    check.find('\n', at) - check.rfind(' ', check.find('\n', at)) - 1);
        const std::wstring exe = dir / (std::wstring(L"agree_") + kind + L".exe"), logFile = dir / L"agree.log";
        ASSERT_TRUE(CopyFileW(BinPath((std::wstring(L"setup_agree_") + kind + L".exe").c_str()).c_str(), exe.c_str(), FALSE));
        DeleteFileW(logFile.c_str());
        EXPECT_EQ(RunSetup(exe, L"/S \"/LOG=" + logFile + L"\""), 1603u) << Narrow(kind);
        ASSERT_TRUE(ReadFileBytes(logFile, &log));
        const size_t failed = log.find(position + ": " + element);
        ASSERT_NE(failed, std::string::npos) << Narrow(kind) << ": " << position << ": " << element << "\n" << log;
        const std::string line = log.substr(failed, log.find('\n', failed) - failed);
        EXPECT_NE(line.find("stopped"), std::string::npos) << line;
        EXPECT_NE(line.find(c.cause), std::string::npos) << line;
        RemoveTree(ProgramFiles32() + L"\\WbAgreeTest");
    }
}

// A script the program refuses before it runs anything ends with 1620, and
// its log says what in the script to mend; the check refused it too.
TEST_F(EngineSystem, ARefusedScriptNamesItsCause) {
    const struct {
        const wchar_t* kind;
        const char* cause;
        const char* check;
    } cases[] = {{L"version", ": SetupInfo/Version \"1.2\": four numbers expected, like 1.2.0.0 (line 3)",
                  "error: Version \"1.2\" is not four numbers"},
                 {L"publisher", ": SetupInfo has no Publisher, which every script must give",
                  "error: the program requires Publisher"},
                 {L"noscript", ": its package holds no PackageFiles\\SetupScript.xml", "no PackageFiles\\SetupScript.xml"}};
    for (const auto& c : cases) {
        std::string check, log;
        ASSERT_TRUE(ReadFileBytes(BinPath((std::wstring(L"agree_") + c.kind + L".check").c_str()), &check));
        EXPECT_NE(check.find(c.check), std::string::npos) << check;
        const std::wstring exe = dir / (std::wstring(L"agree_") + c.kind + L".exe"), logFile = dir / L"refused.log";
        ASSERT_TRUE(CopyFileW(BinPath((std::wstring(L"setup_agree_") + c.kind + L".exe").c_str()).c_str(), exe.c_str(), FALSE));
        DeleteFileW(logFile.c_str());
        EXPECT_EQ(RunSetup(exe, L"/S \"/LOG=" + logFile + L"\""), 1620u) << Narrow(c.kind);
        ASSERT_TRUE(ReadFileBytes(logFile, &log));
        const size_t at = log.find("the package or its script could not be loaded: 0x");
        ASSERT_NE(at, std::string::npos) << log;
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(line.find(c.cause), std::string::npos) << line;
        EXPECT_FALSE(Exists(ProgramFiles32() + L"\\WbAgreeTest"));
    }
}

// A killed run cannot release its work folder; the next setup removes it, but
// never the folder of a setup that is still running.
TEST_F(EngineSystem, WorkFoldersOfKilledRunsAreRemovedByTheNextRun) {
    const std::wstring broken = dir / L"broken.exe";  // loads, fails on its script, ends
    ASSERT_TRUE(CopyFileW(BinPath(L"setup_engine_broken.exe").c_str(), broken.c_str(), FALSE));
    // A run killed while it waits on its welcome page.
    {
        ChildProcess waiting;
        ASSERT_TRUE(waiting.Start(CopyOfSetup(L"repair.exe"), L"/REPAIR", {{L"TMP", temp}, {L"TEMP", temp}}));
        ASSERT_TRUE(WaitUntil([&] {
            const auto folders = WorkFolders(temp);
            return folders.size() == 1 && Exists(temp + L"\\" + folders[0] + L"\\WbSetup.running");
        }, 30000));
        TerminateProcess(waiting.Handle(), 1);
        waiting.WaitExit(10000);
    }
    const std::vector<std::wstring> killed = WorkFolders(temp);
    ASSERT_EQ(killed.size(), 1u) << "the killed run left its folder";
    // A folder whose marker another process holds: a setup that is running.
    const std::wstring live = temp + L"\\WbKeyPackage_0DEAD002";
    ASSERT_TRUE(CreateDirectoryW(live.c_str(), nullptr));
    ASSERT_TRUE(WriteFileBytes(live + L"\\WbSetup.running", ""));
    FileHolder holder;
    ASSERT_TRUE(holder.Hold(live + L"\\WbSetup.running"));
    // Ours without a marker (an earlier sweep emptied it but could not
    // remove it) goes at once; one planted with default rights stays.
    wchar_t unmarked[520];
    {
        CFileHandle marker;
        ASSERT_EQ(CreateProgramFolder((temp + L"\\").c_str(), unmarked, 520, &marker), 0u);
        marker.Close();
        ASSERT_TRUE(DeleteFileW((std::wstring(unmarked) + L"WbSetup.running").c_str()));
    }
    const std::wstring planted = temp + L"\\WbKeyPackage_0DEAD003";
    ASSERT_TRUE(CreateDirectoryW(planted.c_str(), nullptr));
    EXPECT_EQ(RunSetup(broken, L"/S"), 1620u);
    EXPECT_FALSE(Exists(temp + L"\\" + killed[0])) << "the killed run's folder is gone";
    EXPECT_TRUE(Exists(live)) << "a running setup's folder stays";
    EXPECT_FALSE(Exists(unmarked)) << "our folder without a marker is gone";
    // Made with default rights, it is not the program's: only where the
    // volume keeps no security can nobody tell, and then nothing is protected.
    EXPECT_EQ(Exists(planted), TempVolumeKeepsDescriptors());
    TerminateProcess(holder.process.Handle(), 0);  // the running setup ends; its folder goes with the test
    holder.process.WaitExit(10000);
    RemoveTree(live);
    RemoveTree(unmarked);
    RemoveTree(planted);
}

// A user whose name lies outside the ANSI code page has such a temp folder.
TEST_F(EngineSystem, InstallsFromATempFolderNamedOutsideTheCodePage) {
    const std::wstring wide = dir / L"\u5f20\u4f1f";
    ASSERT_TRUE(CreateDirectoryW(wide.c_str(), nullptr));
    const std::wstring setup = CopyOfSetup(L"setup.exe");
    ChildProcess install;
    ASSERT_TRUE(install.Start(setup, L"/S", {{L"TMP", wide}, {L"TEMP", wide}}));
    EXPECT_EQ(install.WaitExit(120000), 0u);
    EXPECT_TRUE(Exists(installDir + L"\\tool.txt"));
    ChildProcess uninstall;
    ASSERT_TRUE(uninstall.Start(setup, L"/UNINSTALL /S", {{L"TMP", wide}, {L"TEMP", wide}}));
    EXPECT_EQ(uninstall.WaitExit(120000), 0u);
    EXPECT_FALSE(Exists(installDir));
    EXPECT_TRUE(WaitUntil([&] { return WorkFolders(wide).empty(); }, 20000))
        << (WorkFolders(wide).empty() ? "" : Narrow(WorkFolders(wide)[0]));
}

// /LOG alone names the file after the product and keeps what happened
// before the name was known.
TEST_F(EngineSystem, LogFileIsNewAndKeepsTheEarlyLines) {
    // A killed run's folder, which the sweep removes before the product is known.
    wchar_t stale[520];
    {
        CFileHandle marker;
        ASSERT_EQ(CreateProgramFolder((temp + L"\\").c_str(), stale, 520, &marker), 0u);
    }
    const std::wstring setup = CopyOfSetup(L"setup.exe");
    ASSERT_EQ(RunSetup(setup, L"/S /LOG"), 0u);
    WIN32_FIND_DATAW data;
    CFindHandle find(FindFirstFileW((temp + L"\\Engine Test Product-setup-*.log").c_str(), &data));
    ASSERT_TRUE(find.Valid());
    std::string text;
    ASSERT_TRUE(ReadFileBytes(temp + L"\\" + data.cFileName, &text));
    EXPECT_NE(text.find("of an earlier run removed"), std::string::npos) << text;
    EXPECT_FALSE(Exists(stale));

    // A relative name is taken against the folder the setup was started from.
    wchar_t before[MAX_PATH], system[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, before);
    ASSERT_TRUE(SetCurrentDirectoryW(dir.Path().c_str()));
    // The uninstall's self-removal command runs in the system folder and must make no file there.
    ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
    const std::wstring stray = std::wstring(system) + L"\\nul)";
    DeleteFileW(stray.c_str());  // left by an earlier version
    const DWORD status = RunSetup(setup, L"/UNINSTALL /S /LOG=x.log");
    SetCurrentDirectoryW(before);
    EXPECT_EQ(status, 0u);
    ASSERT_TRUE(ReadFileBytes(dir / L"x.log", &text));
    EXPECT_NE(text.find("mode: uninstall"), std::string::npos) << text;
    EXPECT_TRUE(WaitUntil([&] { return WorkFolders(temp).empty(); }, 20000)) << "the self-removal command ran";
    EXPECT_EQ(GetFileAttributesW(stray.c_str()), INVALID_FILE_ATTRIBUTES);
}

// /LOG=PATH appends to a plain file there, so one log can span runs. Where it
// cannot be written (no such folder, a folder, a hard link: never written
// through) the log is a new file in the temp folder whose first line says
// where it was asked for.
TEST_F(EngineSystem, TheLogIsAppendedWhereAskedOrSaysWhereItWent) {
    const std::wstring setup = dir / L"broken.exe";  // loads, fails on its script, ends: quick, and changes nothing
    ASSERT_TRUE(CopyFileW(BinPath(L"setup_engine_broken.exe").c_str(), setup.c_str(), FALSE));
    ASSERT_TRUE(WriteFileBytes(dir / L"kept.log", "an earlier run\r\n"));
    ASSERT_TRUE(CreateDirectoryW((dir / L"folder.log").c_str(), nullptr));
    ASSERT_TRUE(WriteFileBytes(dir / L"other.txt", "another file"));
    ASSERT_TRUE(CreateHardLinkW((dir / L"linked.log").c_str(), (dir / L"other.txt").c_str(), nullptr));
    const struct {
        const wchar_t* name;
        bool appended;
    } cases[] = {{L"kept.log", true}, {L"missing\\x.log", false}, {L"folder.log", false}, {L"linked.log", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.name));
        const std::wstring asked = dir / c.name;
        EXPECT_EQ(RunSetup(setup, L"/S \"/LOG=" + asked + L"\""), 1620u);
        const std::vector<std::wstring> moved = Matching(temp, L"WbSetup-setup-*.log");
        std::string text;
        if (c.appended) {
            EXPECT_TRUE(moved.empty());
            ASSERT_TRUE(ReadFileBytes(asked, &text));
            EXPECT_EQ(text.rfind("an earlier run\r\n", 0), 0u) << text;
        } else {
            ASSERT_EQ(moved.size(), 1u);
            ASSERT_TRUE(ReadFileBytes(temp + L"\\" + moved[0], &text));
            DeleteFileW((temp + L"\\" + moved[0]).c_str());
            const std::string first = text.substr(0, text.find('\n'));
            EXPECT_NE(first.find("the log could not be written to " + Narrow(asked) + " (error "), std::string::npos)
                << text;
        }
        EXPECT_NE(text.find("mode: install, silent"), std::string::npos) << text;
    }
    std::string other;
    ASSERT_TRUE(ReadFileBytes(dir / L"other.txt", &other));
    EXPECT_EQ(other, "another file") << "nothing was written through the hard link";
}
