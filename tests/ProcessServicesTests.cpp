/*
 * Exercises starting, finding and ending programs, mostly with real processes made from uniquely
 * named copies of a helper. The search for a bare program name is tested on an invented machine, a
 * ProgramPlaces whose file, App Paths and folder checks are answered from a table row, and then on
 * the real one. The ending tests cover full paths, bare names, other spellings of a path, long
 * process lists, windows that need time to close and the debug privilege. Current directory,
 * registry and privileges are shared state, so the tests that change them for a check put them
 * back.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <psapi.h>
#include "TestUtil.h"
#include "services/ProcessServices.h"
#include "support/Buffer.h"
#include "support/SystemInfo.h"

using namespace wbtest;

TEST(RunProgram, StartsWaitsAndReportsShellErrors) {
    TempDir dir;
    const std::wstring exe = HelperCopy(dir, L"a", UniqueExeName());
    DWORD code = 0;
    EXPECT_EQ(RunProgram(exe.c_str(), L"exitcode 3010", 1, INFINITE, &code), WB_OK);
    EXPECT_EQ(code, 3010u);
    EXPECT_EQ(RunProgram(exe.c_str(), nullptr, 1, 10000, &code), WB_OK);  // no parameters: ends at once with 1
    EXPECT_EQ(code, 1u);
    // A wait of 0 returns at once. The exit code is then STILL_ACTIVE even though this helper is
    // about to end with 0.
    EXPECT_EQ(RunProgram(exe.c_str(), L"exitcode 0", 1, 0, &code), WB_OK);
    EXPECT_EQ(code, DWORD(STILL_ACTIVE)) << "not waited for: no exit code";
    EXPECT_EQ(RunProgram((dir / L"missing.exe").c_str(), L"", 1, 0), DWORD(ERROR_FILE_NOT_FOUND));
}

namespace {

// Cuts each wide character down to one char, which is enough for ASCII text in failure messages
// but garbles anything else.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// A machine of the table: the files that exist, the App Paths entries, and
// the PATH folders no ordinary user can change.
struct SearchCase {
    // Wide, because this is also the program name handed to the search.
    const wchar_t* name;
    std::vector<std::wstring> files;
    const wchar_t* expected;  // null: not found
    std::vector<std::pair<std::wstring, std::wstring>> appPaths;
};

// The stream is a narrow one and would print a wide string as a pointer, so the characters are
// written singly.
void PrintTo(const SearchCase& c, std::ostream* os) {
    for (const wchar_t* p = c.name; *p; ++p) *os << char(*p);  // the table's names are ASCII
}

// Builds the places a search looks in, with functions that answer from the row instead of the disk
// and registry. The functions capture copies of the row's lists, so the result may outlive the
// row.
ProgramPlaces TableMachine(const SearchCase& c) {
    ProgramPlaces places;
    places.systemFolder = L"C:\\Windows\\SysWOW64";
    places.windowsFolder = L"C:\\Windows";
    // The PATH mixes good and bad entries: a folder below the system folder, two relative ones,
    // one a user can change, and one with a trailing backslash. File names are compared as plain
    // text, so joining that last one must not double the separator, or C:\Tools\helper.bat would
    // not be found.
    places.pathFolders = {L"C:\\Windows\\SysWOW64\\WindowsPowerShell\\v1.0", L".", L"tools",
                          L"C:\\Users\\u\\bin", L"C:\\Tools\\"};
    const std::vector<std::wstring> files = c.files;
    const auto apps = c.appPaths;
    places.isFile = [files](const std::wstring& p) {
        for (const std::wstring& f : files)
            if (_wcsicmp(f.c_str(), p.c_str()) == 0) return true;
        return false;
    };
    // An empty string means that the name has no App Paths entry.
    places.appPath = [apps](const std::wstring& name) {
        for (const auto& a : apps)
            if (_wcsicmp(a.first.c_str(), name.c_str()) == 0) return a.second;
        return std::wstring();
    };
    places.protectedPlace = [](const std::wstring& p) { return p.compare(0, 9, L"C:\\Users\\") != 0; };
    return places;
}

// Used by the table test only. The plain tests with the same suite name do not use this class, and
// the table's tests are registered with the prefix Table/, which keeps the two groups apart.
class ProgramSearch : public ::testing::TestWithParam<SearchCase> {};

// Restores the current directory at the end of a test.
class CurrentDirectory {
public:
    // The current directory belongs to the whole process, so an object of this class should live
    // only as long as the call under test.
    explicit CurrentDirectory(const std::wstring& path) {
        GetCurrentDirectoryW(MAX_PATH, m_saved);
        SetCurrentDirectoryW(path.c_str());
    }
    // Must run before the TempDir it points to is destroyed, because Windows does not remove a
    // folder that is a process's current directory. The tests declare the TempDir first and keep
    // this object in an inner block.
    ~CurrentDirectory() { SetCurrentDirectoryW(m_saved); }

private:
    wchar_t m_saved[MAX_PATH];
};

}  // namespace

TEST_P(ProgramSearch, FollowsTheShellsOrderLessTheCurrentAndOwnFolders) {
    std::wstring found;
    const bool ok = FindBareProgram(GetParam().name, TableMachine(GetParam()), &found);
    // Stops the test on a mismatch, so the comparison below never meets a null expected path. The
    // message shows what was found by mistake.
    ASSERT_EQ(ok, GetParam().expected != nullptr) << Narrow(found);
    if (ok) {
        EXPECT_EQ(found, GetParam().expected);
    }
}

// The regedit.exe row has a file in the Windows folder and another that both App Paths and PATH
// lead to; the Windows folder wins. For setenv, the system folder is looked at first but holds
// only a .txt, which is no program, so the .cmd in the Windows folder is taken. Rows that expect
// null often list a file at the very path a careless search would build, as with sub\tool.exe and
// C:tool.exe, so only the rule itself can make them fail.
INSTANTIATE_TEST_SUITE_P(
    Table, ProgramSearch,
    ::testing::Values(
        SearchCase{L"msiexec.exe", {L"C:\\Windows\\SysWOW64\\msiexec.exe"}, L"C:\\Windows\\SysWOW64\\msiexec.exe", {}},
        // The system folder before the Windows folder, both before App Paths and PATH.
        SearchCase{L"regedit.exe", {L"C:\\Windows\\regedit.exe", L"C:\\Tools\\regedit.exe"}, L"C:\\Windows\\regedit.exe",
                   {{L"regedit.exe", L"C:\\Tools\\regedit.exe"}}},
        SearchCase{L"notepad", {L"C:\\Windows\\SysWOW64\\notepad.exe"}, L"C:\\Windows\\SysWOW64\\notepad.exe", {}},
        SearchCase{L"setenv", {L"C:\\Windows\\setenv.cmd", L"C:\\Windows\\SysWOW64\\setenv.txt"}, L"C:\\Windows\\setenv.cmd", {}},
        // App Paths: the name as registered, with .exe added to a bare one; quotes taken off by the reader.
        SearchCase{L"VendorApp.exe", {L"C:\\Program Files\\Vendor\\app.exe"}, L"C:\\Program Files\\Vendor\\app.exe",
                   {{L"vendorapp.exe", L"C:\\Program Files\\Vendor\\app.exe"}}},
        SearchCase{L"VendorApp", {L"C:\\Program Files\\Vendor\\app.exe"}, L"C:\\Program Files\\Vendor\\app.exe",
                   {{L"VendorApp.exe", L"C:\\Program Files\\Vendor\\app.exe"}}},
        SearchCase{L"gone.exe", {}, nullptr, {{L"gone.exe", L"C:\\Program Files\\Vendor\\gone.exe"}}},
        SearchCase{L"near.exe", {L"near.exe"}, nullptr, {{L"near.exe", L"near.exe"}}},  // a relative entry names nothing
        // The machine's PATH, in its order; relative entries and folders users can change are passed over.
        SearchCase{L"powershell.exe", {L"C:\\Windows\\SysWOW64\\WindowsPowerShell\\v1.0\\powershell.exe"},
                   L"C:\\Windows\\SysWOW64\\WindowsPowerShell\\v1.0\\powershell.exe", {}},
        SearchCase{L"helper.exe", {L".\\helper.exe", L"tools\\helper.exe", L"C:\\Users\\u\\bin\\helper.exe"}, nullptr, {}},
        SearchCase{L"helper", {L"C:\\Users\\u\\bin\\helper.exe", L"C:\\Tools\\helper.bat"}, L"C:\\Tools\\helper.bat", {}},
        SearchCase{L"sub\\tool.exe", {L"C:\\Windows\\SysWOW64\\sub\\tool.exe"}, nullptr, {}},  // not a bare name
        SearchCase{L"C:tool.exe", {L"C:\\Windows\\SysWOW64\\C:tool.exe"}, nullptr, {}},
        SearchCase{L"", {}, nullptr, {}}));

// A program starts in its own folder; a document, a relative path or an
// address keeps the setup's current folder.
TEST(ProgramSearch, WhereAStartedProgramRuns) {
    const struct {
        const wchar_t* program;
        const wchar_t* folder;
    } cases[] = {{L"C:\\App\\tool.exe", L"C:\\App"},
                 {L"C:\\tool.exe", L"C:\\"},
                 {L"C:\\App\\Tools\\setup.CMD", L"C:\\App\\Tools"},
                 {L"C:\\App\\run.bat", L"C:\\App"},
                 {L"\\\\server\\share\\x.exe", L"\\\\server\\share"},
                 {L"C:\\Docs\\readme.txt", L""},
                 {L"C:\\Docs\\setup.msi", L""},
                 {L"tools\\x.exe", L""},
                 {L"https://example.com/x.exe", L""}};
    for (const auto& c : cases) EXPECT_EQ(StartFolderOf(c.program), c.folder) << Narrow(c.program);
}

TEST(ProgramSearch, TheMachinesPlacesAreItsOwn) {
    ProgramPlaces places;
    ASSERT_TRUE(MachineProgramPlaces(&places));
    wchar_t system[MAX_PATH], windows[MAX_PATH];
    ASSERT_TRUE(ProgramSystemFolder(system, MAX_PATH));
    ASSERT_TRUE(GetSystemWindowsDirectoryW(windows, MAX_PATH));
    EXPECT_EQ(places.systemFolder, system);
    EXPECT_EQ(places.windowsFolder, windows);
    EXPECT_FALSE(places.pathFolders.empty()) << "the machine's PATH";
    std::wstring found;
    // No extension is given, so this also shows .exe being added on the real machine. The path is
    // compared ignoring case, since the spelling on disk may differ.
    EXPECT_TRUE(FindBareProgram(L"cmd", places, &found));
    EXPECT_EQ(_wcsicmp(found.c_str(), (std::wstring(system) + L"\\cmd.exe").c_str()), 0) << Narrow(found);
}

TEST(ProgramPath, TheSystemFolderIsThatOfThisProcesssKind) {
    // A 32-bit process on 64-bit Windows gets the 32-bit system folder, SysWOW64.
    wchar_t folder[MAX_PATH], expected[MAX_PATH];
    ASSERT_TRUE(ProgramSystemFolder(folder, MAX_PATH));
    // GetSystemDirectoryW names System32 even in a 32-bit process on 64-bit Windows, where file
    // access is redirected, so that case must ask for the SysWOW64 folder by its own call.
    if (IsWow64Process32()) ASSERT_TRUE(GetSystemWow64DirectoryW(expected, MAX_PATH));
    else ASSERT_TRUE(GetSystemDirectoryW(expected, MAX_PATH));
    EXPECT_STREQ(folder, expected);
}

TEST(RunProgram, ABareNameNeverStartsFromTheCurrentOrTheOwnFolder) {
    TempDir dir;
    const std::wstring planted = UniqueExeName();
    // The empty subfolder puts the copy directly into the folder that becomes the current one.
    HelperCopy(dir, L"", planted);
    const std::wstring marker = dir / L"ran.txt";
    // Both refused starts below would write this same marker, so one check after them covers both.
    const std::wstring touch = L"touch \"" + marker + L"\" 0";
    {
        CurrentDirectory inPlantedFolder(dir.Path());
        EXPECT_EQ(RunProgram(planted.c_str(), touch.c_str(), 1, 10000), DWORD(ERROR_FILE_NOT_FOUND));
    }
    // wbhelper.exe lies beside this test program, as a download lies beside the setup.
    EXPECT_EQ(RunProgram(L"wbhelper.exe", touch.c_str(), 1, 10000), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(Exists(marker));
    DWORD code = 0;
    // A control: bare names do work when they lead to a system program, so the refusals above are
    // not simply a failure of every bare name.
    EXPECT_EQ(RunProgram(L"cmd.exe", L"/c exit 3", 1, 10000, &code), WB_OK) << "a system program by name";
    EXPECT_EQ(code, 3u);
}

// A name registered under App Paths starts, in its own folder: what it
// writes by a relative path lands beside it, never in the system folder.
TEST(RunProgram, AnAppPathsNameStartsInItsOwnFolder) {
    TempDir dir;
    const std::wstring name = UniqueExeName();
    const std::wstring exe = HelperCopy(dir, L"app", name);
    const std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + name;
    HKEY raw = nullptr;
    // Writing below HKEY_LOCAL_MACHINE needs administrator rights; without them the test stops
    // here.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &raw, nullptr),
              ERROR_SUCCESS);
    // The path is registered in quotes, as some installers do, so the start succeeds only if the
    // quotes are taken off.
    const std::wstring quoted = L"\"" + exe + L"\"";
    RegSetValueExW(raw, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(quoted.c_str()),
                   DWORD((quoted.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(raw);
    const std::wstring probe = L"wb-cwd-probe.txt";
    TempDir current;
    WBRESULT r = ERROR_GEN_FAILURE;
    DWORD code = 0;
    {
        CurrentDirectory elsewhere(current.Path());
        // The probe is a relative path, so where it lands shows which folder the program was
        // started in: app if the rule holds, the other temporary folder if the current directory
        // was passed on.
        r = RunProgram(name.c_str(), (L"touch " + probe + L" 0").c_str(), 1, 30000, &code);
    }
    // The result is kept in r and checked afterwards, so the machine-wide key is gone before any
    // check is made.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
    EXPECT_EQ(r, WB_OK);
    EXPECT_TRUE(Exists(dir / (L"app\\" + probe))) << "written in the program's own folder";
    EXPECT_FALSE(Exists(current / probe)) << "never in the setup's current folder";
}

TEST(RunProgram, WithoutWaitReturnsWhileTheProgramRuns) {
    TempDir dir;
    const std::wstring name = UniqueExeName();
    const std::wstring exe = HelperCopy(dir, L"a", name);
    ASSERT_EQ(RunProgram(exe.c_str(), L"sleep 60", 1, 0), WB_OK);
    // It is still running afterwards: find it by its image and end it.
    auto running = [&] {
        // EnumProcesses reports bytes, not entries, hence the division by 4, the size of one id.
        // The array has room for 1024 ids.
        DWORD ids[1024], bytes = 0;
        EnumProcesses(ids, sizeof ids, &bytes);
        for (DWORD i = 0; i < bytes / 4; ++i) {
            // This limited right is enough to read the image path and is granted for more
            // processes than full query access. Processes that still cannot be opened give an
            // empty handle and are passed over.
            CHandle p(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ids[i]));
            wchar_t path[MAX_PATH];
            DWORD size = MAX_PATH;
            if (p && QueryFullProcessImageNameW(p.Get(), 0, path, &size) && !_wcsicmp(path, exe.c_str())) return true;
        }
        return false;
    };
    // Polled, because the call did not wait for the program and it may take a moment to show up in
    // the list.
    EXPECT_TRUE(WaitUntil(running));
    EXPECT_EQ(KillProcessesByImage(exe.c_str()), WB_OK);
    // Waits for the process to be gone, since a running image cannot be deleted and the temporary
    // folder is removed at the end.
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
    // b has the same file name, so only the folder part of the given path can have spared it.
    EXPECT_TRUE(b.Running());

    std::wstring upper = name;
    // Changes the string in place, which needs at least one character.
    CharUpperW(&upper[0]);  // names compare ignoring case
    EXPECT_EQ(KillProcessesByImage(upper.c_str()), WB_OK);
    EXPECT_NE(b.WaitExit(10000), DWORD(STILL_ACTIVE));
}

namespace {

// The other spellings of one path.
std::wstring Slashes(const std::wstring& path) {
    std::wstring p = path;
    for (auto& c : p) if (c == L'\\') c = L'/';
    return p;
}
// C:\one\t.exe becomes C:\one\\t.exe.
std::wstring DoubledSeparators(const std::wstring& p) {
    const size_t last = p.rfind(L'\\');
    return p.substr(0, last) + L"\\\\" + p.substr(last + 1);
}
// C:\one\t.exe becomes C:\one\.\..\one\t.exe, which leads back to the same file. The path needs a
// folder between the drive and the file, or there is no earlier backslash to find.
std::wstring DotSegments(const std::wstring& p) {
    const size_t last = p.rfind(L'\\');
    return p.substr(0, last) + L"\\.\\..\\" + p.substr(p.rfind(L'\\', last - 1) + 1);
}
std::wstring Upper(const std::wstring& path) {
    std::wstring p = path;
    CharUpperW(&p[0]);
    return p;
}
// The call returns 0 on failure and the size needed when the buffer is too small; both fall back
// to the path as given. On a volume without short names the result equals the input.
std::wstring ShortForm(const std::wstring& p) {
    wchar_t s[MAX_PATH];
    const DWORD n = GetShortPathNameW(p.c_str(), s, MAX_PATH);
    return n && n < MAX_PATH ? std::wstring(s) : p;
}
// Lets a row change the spelling on one side only, so a failure tells which side was not
// understood.
std::wstring Plain(const std::wstring& p) { return p; }

struct SpellingCase {
    const char* name;
    // Two spellings of one path: this one starts the program, the next one names it to be ended.
    std::wstring (*started)(const std::wstring&);
    std::wstring (*named)(const std::wstring&);
};

void PrintTo(const SpellingCase& c, std::ostream* os) { *os << c.name; }

class KillBySpelling : public ::testing::TestWithParam<SpellingCase> {};

}  // namespace

// Script paths are built from variables ($(InstallDir)\Tool.exe may double a
// separator); programs may have been started by a short or slashed path.
TEST_P(KillBySpelling, AnySpellingOfTheImagePathMatches) {
    TempDir dir;
    // The folder name is longer than eight characters and has spaces, so its short form differs
    // from the long one.
    const std::wstring exe = HelperCopy(dir, L"long folder name for kill", UniqueExeName());
    ChildProcess child;
    ASSERT_TRUE(child.Start(GetParam().started(exe), L"sleep 60"));
    EXPECT_EQ(KillProcessesByImage(GetParam().named(exe).c_str()), WB_OK);
    EXPECT_NE(child.WaitExit(10000), DWORD(STILL_ACTIVE));
}

// The last argument names each test after its row. GoogleTest accepts only letters, digits and
// underscores there, which is why the names have no spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, KillBySpelling,
    ::testing::Values(SpellingCase{"named_with_slashes", Plain, Slashes},
                      SpellingCase{"named_with_doubled_separator", Plain, DoubledSeparators},
                      SpellingCase{"named_with_dot_segments", Plain, DotSegments},
                      SpellingCase{"named_in_upper_case", Plain, Upper},
                      SpellingCase{"named_by_short_path", Plain, ShortForm},
                      SpellingCase{"started_with_slashes", Slashes, Plain},
                      SpellingCase{"started_with_doubled_separator", DoubledSeparators, Plain},
                      SpellingCase{"started_by_short_path", ShortForm, Plain}),
    [](const ::testing::TestParamInfo<SpellingCase>& info) { return std::string(info.param.name); });

TEST(KillProcesses, ShortNamesExistForTheSpellingTable) {
    // Without them the short-path rows above would test nothing.
    TempDir dir;
    const std::wstring exe = HelperCopy(dir, L"long folder name for kill", UniqueExeName());
    EXPECT_NE(ShortForm(exe), exe);
}

namespace {

// A stand-in for EnumProcesses over a list of a chosen length.
DWORD g_fakeProcessCount = 0;
// Like the real function, it fills what fits and returns TRUE even if ids were left out. With 1025
// processes and room for 1024 it reports 4096 bytes, just as it would for exactly 1024, so a full
// buffer is the only sign that there may be more.
BOOL WINAPI FakeEnumProcesses(DWORD* ids, DWORD bytes, DWORD* returned) {
    const DWORD fits = bytes / sizeof(DWORD) < g_fakeProcessCount ? bytes / sizeof(DWORD) : g_fakeProcessCount;
    // The ids are 4, 8, 12 and so on, so the last of n ids is n * 4 and a test can tell a complete
    // list from a cut one.
    for (DWORD i = 0; i < fits; ++i) ids[i] = (i + 1) * 4;
    *returned = fits * sizeof(DWORD);
    return TRUE;
}
// Sets the last error itself, so the test can check that this very code is passed on.
BOOL WINAPI FailingEnumProcesses(DWORD*, DWORD, DWORD*) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

}  // namespace

TEST(KillProcesses, ListsEveryProcessIdHoweverMany) {
    // The totals lie on both sides of 1024 and on it, where a list that just fills a buffer of
    // that size looks the same as a cut one. 5000 needs far more room.
    for (DWORD total : {0u, 5u, 1023u, 1024u, 1025u, 5000u}) {
        g_fakeProcessCount = total;
        CHeapBlock ids;
        DWORD count = 0;
        ASSERT_EQ(ListProcessIds(&ids, &count, FakeEnumProcesses), WB_OK) << total;
        EXPECT_EQ(count, total);
        // With no processes there is no last entry, and total - 1 would wrap around to a huge
        // index.
        if (total) {
            EXPECT_EQ(ids.As<DWORD>()[total - 1], total * 4) << "the last one is there";
        }
    }
    CHeapBlock ids;
    // Starts at a value other than 0, so the check below proves that a failure resets it.
    DWORD count = 7;
    EXPECT_EQ(ListProcessIds(&ids, &count, FailingEnumProcesses), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(count, 0u);
}

TEST(KillProcesses, RefusesEmptyTargets) {
    EXPECT_EQ(KillProcessesByImage(nullptr), ERR_INVALID_PARAMETER);
    EXPECT_EQ(KillProcessesByImage(L""), ERR_INVALID_PARAMETER);
}

TEST(KillProcesses, NeverEndsTheCallingProcess) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The path matches this very process, which is skipped, and that still counts as success.
    EXPECT_EQ(KillProcessesByImage(self), WB_OK);
    SUCCEED();  // still here
}

TEST(EndProcess, EndsARunningProcessAndReportsMissingOnes) {
    TempDir dir;
    ChildProcess child;
    ASSERT_TRUE(child.Start(HelperCopy(dir, L"a", UniqueExeName()), L"sleep 60"));
    EXPECT_TRUE(EndProcessById(child.Pid()));
    EXPECT_NE(child.WaitExit(5000), DWORD(STILL_ACTIVE));
    // An id that no process is expected to have; the call reports false.
    EXPECT_FALSE(EndProcessById(0xFFFFFFF0u));
}

TEST(EndProcess, GivesAWindowTimeToCloseBeforeForce) {
    TempDir dir;
    const std::wstring eventName = UniqueName(L"WbWindowReady_");
    // The helper opens this event by name and sets it once its window is up. Manual reset keeps it
    // set if that happens before the wait below.
    CHandle ready(CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
    ASSERT_TRUE(ready.Valid());
    const std::wstring saved = dir / L"saved.txt";
    ChildProcess child;
    ASSERT_TRUE(child.Start(HelperCopy(dir, L"a", UniqueExeName()), L"window " + eventName + L" \"" + saved + L"\" 60"));
    // Without this wait the end could come before the window exists, and there would be nothing to
    // ask to close.
    ASSERT_EQ(WaitForSingleObject(ready.Get(), Scaled(10000)), WAIT_OBJECT_0) << "needs a display";
    EXPECT_TRUE(EndProcessById(child.Pid()));
    // 7 is the helper's own exit code after a normal close, so it shows that the process was not
    // ended by force.
    EXPECT_EQ(child.WaitExit(5000), 7u) << "it closed itself, after saving";
    EXPECT_TRUE(Exists(saved));
}

namespace {

// Looks the privilege up in the token of this process by its LUID, because the numeric value is
// assigned by the system and not fixed. A token that lacks the privilege gives false, the same as
// one where it is disabled.
bool DebugPrivilegeEnabled() {
    CHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Out())) return false;
    LUID luid;
    if (!LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &luid)) return false;
    // The privilege list has a variable length, so it is read into raw bytes aligned for the
    // structure laid over them.
    alignas(TOKEN_PRIVILEGES) BYTE buffer[4096];
    DWORD length = 0;
    if (!GetTokenInformation(token.Get(), TokenPrivileges, buffer, sizeof buffer, &length)) return false;
    const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer);
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
        const LUID_AND_ATTRIBUTES& p = privileges->Privileges[i];
        if (p.Luid.LowPart == luid.LowPart && p.Luid.HighPart == luid.HighPart)
            return (p.Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
    return false;
}

}  // namespace

// Children inherit the token as it is: a privilege left enabled would be enabled in them.
TEST(EndProcess, TheDebugPrivilegeIsPutBackAsItWas) {
    const bool original = DebugPrivilegeEnabled();
    // Both starting states matter: a scope that simply switched the privilege off at its end would
    // pass for false but fail for true.
    for (bool before : {false, true}) {
        // Fails if the token does not hold the privilege at all, so this test needs an elevated
        // process.
        ASSERT_TRUE(EnablePrivilege(SE_DEBUG_NAME, before));
        ASSERT_EQ(DebugPrivilegeEnabled(), before);
        {
            CPrivilegeScope scope(SE_DEBUG_NAME);
            EXPECT_TRUE(scope.Held());
            EXPECT_TRUE(DebugPrivilegeEnabled());
        }
        EXPECT_EQ(DebugPrivilegeEnabled(), before) << "after the scope";
        // Nothing matches the new name and the id below does not exist, so the privilege must be
        // restored on these paths too.
        EXPECT_EQ(KillProcessesByImage(UniqueExeName().c_str()), WB_OK);
        EXPECT_FALSE(EndProcessById(0xFFFFFFF0u));
        EXPECT_EQ(DebugPrivilegeEnabled(), before) << "after ending processes";
    }
    EXPECT_FALSE(CPrivilegeScope(L"SeNoSuchPrivilegeWb").Held());
    // The token is shared by the whole test process, so later tests get the state they would have
    // had.
    EnablePrivilege(SE_DEBUG_NAME, original);
}

TEST(EndProcess, PrivilegesAndWindows) {
    EXPECT_TRUE(EnablePrivilege(SE_DEBUG_NAME, true));
    EXPECT_FALSE(EnablePrivilege(L"SeNoSuchPrivilegeWb", true));
    // A window of the built-in STATIC class needs no class registration. WS_VISIBLE is left out,
    // so the window stays hidden.
    HWND w = CreateWindowExW(0, L"STATIC", L"wbtest", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr) << "needs a display";
    EXPECT_NE(FindProcessTopWindow(GetCurrentProcessId()), nullptr);  // hidden windows count too
    DestroyWindow(w);
    EXPECT_EQ(FindProcessTopWindow(0xFFFFFFF0u), nullptr);
}
