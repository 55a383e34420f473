// A run of the sample product that is cancelled, fails or is killed at any
// point of its install list must leave a machine that the product's uninstall
// returns to exactly its earlier state; with rollback, the machine is in that
// state again without an uninstall (after a kill, once the setup starts
// again); and installing or uninstalling twice changes nothing the first run
// did not.
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>
#include <wincrypt.h>
#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include "MachineSnapshot.h"
#include "StopAtLogLine.h"
#include "TestUtil.h"
#include "engine/JournalLocation.h"
#include "engine/RollbackJournal.h"
#include "engine/RunDecisions.h"
#include "engine/SetupEngine.h"
#include "services/ProcessServices.h"
#include "services/RegistryServices.h"
#include "support/SystemInfo.h"

using namespace wbtest;

namespace {

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

const wchar_t kScript[] = L"\\PackageFiles\\SetupScript.xml";
const wchar_t kViewer[] = L"WbSampleViewer.exe";
const wchar_t kZoneMap[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap";
const wchar_t kProductCode[] = L"{7D3B2A10-5C1E-4F7A-9E2D-3B4C5D6E7F80}";
const wchar_t kProductKey[] = L"SOFTWARE\\WbSample\\Viewer";

struct Element {
    unsigned index = 0;
    std::string kind;
    std::string where;  // always, os64 or os32
    bool RunsHere() const { return where == "always" || (where == "os64") == (IsNative64BitOs() != FALSE); }
};

// The install list as the build wrote it beside the failing variants.
std::vector<Element> InstallList() {
    std::vector<Element> list;
    std::string text;
    ReadFileBytes(BinDir() + L"\\sample_fail\\sample_actions.txt", &text);
    std::istringstream in(text);
    Element e;
    while (in >> e.index >> e.kind >> e.where) list.push_back(e);
    return list;
}

enum class Stop { Cancel, Fail, Kill };

struct Case {
    Stop way;
    unsigned k;  // 1-based element; one past the list: a run that is not stopped
    std::string kind;
};

std::vector<Case> AllCases() {
    std::vector<Case> cases;
    const auto list = InstallList();
    for (Stop way : {Stop::Cancel, Stop::Fail, Stop::Kill}) {
        for (const auto& e : list) cases.push_back({way, e.index, e.kind});
        if (way != Stop::Kill) cases.push_back({way, unsigned(list.size() + 1), "Complete"});
    }
    return cases;
}

// With rollback, every element at which the run stops here: a site that
// cannot be trusted is passed over, and an element for another system never
// runs, so neither stops a run.
std::vector<Case> RollbackCases() {
    std::vector<Case> cases;
    const auto list = InstallList();
    for (Stop way : {Stop::Cancel, Stop::Fail, Stop::Kill})
        for (const auto& e : list)
            if (way != Stop::Fail || (e.RunsHere() && e.kind != "AddTrustedSite")) cases.push_back({way, e.index, e.kind});
    return cases;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    const char* way = info.param.way == Stop::Cancel ? "Cancel" : info.param.way == Stop::Fail ? "Fail" : "Kill";
    char k[8];
    snprintf(k, sizeof k, "%02u", info.param.k);
    return std::string(way) + "At" + k + "_" + info.param.kind;
}

// The thumbprint of the product's root certificate, in upper-case hex.
std::wstring Thumbprint(const std::string& der) {
    BYTE hash[20];
    DWORD size = sizeof hash;
    if (!CryptHashCertificate(0, CALG_SHA1, 0, reinterpret_cast<const BYTE*>(der.data()), DWORD(der.size()), hash,
                              &size))
        return L"";
    wchar_t text[41];
    for (int i = 0; i < 20; ++i) swprintf(text + 2 * i, 3, L"%02X", hash[i]);
    return text;
}

// Through the store, and through its registry key where the store keeps a
// deleted root (as Wine's does).
void RemoveRootCertificate(const std::string& der, const std::wstring& thumbprint) {
    const std::wstring key = L"SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates\\" + thumbprint;
    for (REGSAM view : {REGSAM(KEY_WOW64_32KEY), REGSAM(KEY_WOW64_64KEY)})
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), view, 0);
    RemoveCertificate(CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT", der.data(), der.size());
}

// The file a restart operation of the snapshot ("pending:\\??\\SOURCE -> ")
// would delete; false for any other entry.
bool PendingDeletion(const std::wstring& name, std::wstring* source) {
    const std::wstring head = L"pending:\\??\\", tail = L" -> ";
    if (name.compare(0, head.size(), head) != 0 || name.size() < head.size() + tail.size() ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    *source = name.substr(head.size(), name.size() - head.size() - tail.size());
    return true;
}

// Windows always has these; a fresh prefix may lack some until first used,
// and the snapshot would count their creation as the product's residue.
void CreateWhatWindowsAlwaysHas() {
    for (REGSAM view : {REGSAM(KEY_WOW64_32KEY), REGSAM(KEY_WOW64_64KEY)}) {
        CRegKey key;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", 0, nullptr, 0,
                        KEY_READ | view, nullptr, key.Out(), nullptr);
    }
    for (auto store : {std::make_pair(CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT"),
                       std::make_pair(CERT_SYSTEM_STORE_CURRENT_USER, L"MY")})
        if (HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, store.first, store.second))
            CertCloseStore(s, 0);
    CRegKey zones;
    RegCreateKeyExW(HKEY_CURRENT_USER, (std::wstring(kZoneMap) + L"\\Domains").c_str(), 0, nullptr, 0, KEY_READ,
                    nullptr, zones.Out(), nullptr);
    CreateDirectoryW(ShellFolder(CSIDL_COMMON_PROGRAMS).c_str(), nullptr);
    CreateDirectoryW(ShellFolder(CSIDL_COMMON_DESKTOPDIRECTORY).c_str(), nullptr);
}

// The system tools the setup starts for its work; its own program is not one.
bool IsWorkTool(const wchar_t* image) {
    for (const wchar_t* tool : {L"regsvr32.exe", L"regedit.exe", L"reg.exe"})
        if (_wcsicmp(image, tool) == 0) return true;
    return false;
}

// The processes in a job, by the job's own list (a process id that a parent
// id names may since belong to another program; the job's list may not).
std::vector<DWORD> ProcessesIn(HANDLE job) {
    for (DWORD room = 64; room <= 4096; room *= 4) {
        std::vector<BYTE> buffer(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + room * sizeof(ULONG_PTR));
        auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
        if (QueryInformationJobObject(job, JobObjectBasicProcessIdList, list, DWORD(buffer.size()), nullptr) ||
            GetLastError() != ERROR_MORE_DATA) {
            std::vector<DWORD> ids;
            for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) ids.push_back(DWORD(list->ProcessIdList[i]));
            return ids;
        }
    }
    return {};
}

std::wstring ImageName(HANDLE process) {
    wchar_t path[MAX_PATH];
    DWORD size = MAX_PATH;
    if (!QueryFullProcessImageNameW(process, 0, path, &size)) return L"";
    const wchar_t* slash = wcsrchr(path, L'\\');
    return slash ? slash + 1 : path;
}

// Ends what the killed setup had started to do its work (a registration
// tool, the registry editor), as a restart or an administrator would, after
// a short grace for one that is finishing its work. Under Wine a console tool
// whose parent was killed while it started can hang for good; on Windows it
// has ended.
void EndWorkToolsIn(HANDLE job) {
    for (DWORD id : ProcessesIn(job)) {
        CHandle tool(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
        if (!tool || !IsWorkTool(ImageName(tool.Get()).c_str())) continue;
        if (WaitForSingleObject(tool.Get(), Scaled(5000)) == WAIT_TIMEOUT) {
            TerminateProcess(tool.Get(), 1);
            WaitForSingleObject(tool.Get(), Scaled(5000));
        }
    }
}

// Stops the install list before element `k` (1-based), as the dialog's Cancel does.
struct CancelAt {
    unsigned k;
    static int Callback(CActionProgress* progress, void* user) {
        const unsigned k = static_cast<CancelAt*>(user)->k;
        if (progress->phase == 0) return progress->index + 1 == k ? RUN_STOP : RUN_GO_ON;
        return IsToleratedFailure(*progress) ? RUN_GO_ON : RUN_STOP;
    }
};

class SampleMachine : public ::testing::Test {
protected:
    void SetUp() override {
        temp = dir / L"tmp";
        CreateDirectoryW(temp.c_str(), nullptr);
        // This program's own engine runs see the same temp folder as the setups it starts.
        SetEnvironmentVariableW(L"TMP", temp.c_str());
        SetEnvironmentVariableW(L"TEMP", temp.c_str());
        product = ProgramFiles32() + L"\\WbSample";
        installDir = product + L"\\Viewer";
        setup = BinPath(L"..\\samples\\WbSampleSetup.exe");
        for (const std::wstring& exe : {setup, BinPath(L"setup_upgrade_v1.exe"), BinPath(L"setup_upgrade_v2.exe"),
                                        BinPath(L"WbSampleSetup-signed.exe"), BinPath(L"WbSampleSetup-compressed.exe"),
                                        BinPath(L"sample_fail\\setup_sample_plain.exe")}) {
            std::string bytes;
            ASSERT_TRUE(ReadFileBytes(exe, &bytes)) << Narrow(exe);
            installers.push_back(bytes);
        }
        upgradeDir = ProgramFiles32() + L"\\WbUpgradeTest";
        ASSERT_TRUE(ReadFileBytes(BinPath(L"sample_fail\\WbSampleRoot.cer"), &rootDer));
        rootThumbprint = Thumbprint(rootDer);
        ASSERT_FALSE(rootThumbprint.empty());
        CreateWhatWindowsAlwaysHas();
        RemoveLeftovers();

        before = Machine();
    }
    void TearDown() override {
        RemoveRootCertificate(rootDer, rootThumbprint);  // should a failed test have left it
        ForgetPendingRenames(dir.Path());
        Snapshot pending;
        AddPendingRenames(&pending);
        for (const auto& kv : pending)  // parked uninstallers
            if (std::wstring source; !before.count(kv.first) && IsUninstallerSelfDelete(kv.first) &&
                                     PendingDeletion(kv.first, &source)) {
                DeleteFileW(source.c_str());
                ForgetPendingRenames(source);
            }
        SetEnvironmentVariableW(L"TMP", nullptr);
        SetEnvironmentVariableW(L"TEMP", nullptr);
    }

    // What a test run that was itself ended before its cleanup (a time limit)
    // left installed, so that this test starts from a machine without it.
    void RemoveLeftovers() {
        if (Exists(product) || Exists(ShellFolder(CSIDL_COMMON_PROGRAMS) + L"\\WbSample Viewer"))
            RunSetup(CopyOf(setup, L"remove.exe"), L"/UNINSTALL /S");
        if (Exists(upgradeDir)) {
            RunSetup(CopyOf(BinPath(L"setup_upgrade_v2.exe"), L"remove.exe"), L"/UNINSTALL /S");
            RemoveTree(upgradeDir);
        }
        RemoveRootCertificate(rootDer, rootThumbprint);
        RemoveJournals();
    }
    // Every journal folder of this program, and the product's entry.
    static std::vector<std::wstring> JournalFolders() {
        std::vector<std::wstring> folders;
        const std::wstring common = ShellFolder(CSIDL_COMMON_APPDATA);
        WIN32_FIND_DATAW data;
        CFindHandle find(FindFirstFileW((common + L"\\WbSetupRollback_*").c_str(), &data));
        if (!find.Valid()) return folders;
        do folders.push_back(common + L"\\" + data.cFileName);
        while (FindNextFileW(find.Get(), &data));
        return folders;
    }
    static void RemoveJournals() {
        for (const std::wstring& f : JournalFolders()) RemoveTree(f);
        RemoveJournalEntry(kProductCode);
    }

    Snapshot Machine() const {
        Snapshot s;
        AddMachineSoftware(&s);
        AddRegistryTree(HKEY_CURRENT_USER, kZoneMap, 0, L"user:", &s);
        AddPendingRenames(&s);
        AddFileTree(product, &s);
        AddFileTree(upgradeDir, &s);
        AddFileTree(ShellFolder(CSIDL_COMMON_PROGRAMS), &s);
        AddFileTree(ShellFolder(CSIDL_COMMON_DESKTOPDIRECTORY), &s);
        AddFileTree(temp, &s);
        AddCertificateStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT", &s);
        AddCertificateStore(CERT_SYSTEM_STORE_CURRENT_USER, L"MY", &s);
        AddScheduledTasks(&s);
        AddProcessCount(kViewer, &s);
        for (const std::wstring& f : JournalFolders()) {
            s[L"journal:" + f] = "";
            AddFileTree(f, &s);
        }
        return s;
    }

    // What stays after an uninstall by design, named here, never hidden:
    // - the uninstaller's own file, deleted at the next restart: a copy that
    //   deletes itself schedules that as its fall-back (the entry stays until
    //   then even when the file is already gone), and the installed
    //   Uninstall.exe, in use while its copy removes the install folder, is
    //   parked in the system's temp folder until then.
    bool IsUninstallerSelfDelete(const std::wstring& name) const {
        std::wstring source;
        if (!PendingDeletion(name, &source)) return false;
        if (source.find(L"\\Uninstallation_") != std::wstring::npos) return true;
        if (source.size() > 11 && source.compare(source.size() - 11, 11, L"\\remove.exe") == 0) return true;
        std::string bytes;
        if (!ReadFileBytes(source, &bytes)) return false;
        for (const auto& installer : installers)
            if (bytes == installer) return true;
        return false;
    }
    Snapshot WithoutResidue(Snapshot s) const {
        for (auto it = s.begin(); it != s.end();) {
            if (!before.count(it->first) && IsUninstallerSelfDelete(it->first)) it = s.erase(it);
            else ++it;
        }
        return s;
    }

    // Equal to the snapshot before the install, waiting a bounded time for
    // what ends on its own (an uninstaller's copy deleting itself).
    ::testing::AssertionResult MachineIsAsBefore() {
        Snapshot now;
        const bool equal = WaitUntil([&] {
            now = WithoutResidue(Machine());
            return now == before;
        }, 20000);
        if (equal) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the machine differs from before the install:\n"
                                             << Differences(before, now);
    }

    // Installs with a variant of the sample installer, checks the product's
    // files and the installed uninstaller, and uninstalls with it.
    void InstallsAndUninstallsAlike(const wchar_t* variant) {
        const std::wstring exe = BinPath(variant);
        std::string bytes, viewer, product, installed;
        ASSERT_TRUE(ReadFileBytes(exe, &bytes));
        ASSERT_EQ(RunSetup(CopyOf(exe, L"setup.exe"), L"/S"), 0u);
        ASSERT_TRUE(ReadFileBytes(installDir + L"\\WbSampleViewer.exe", &viewer));
        ASSERT_TRUE(ReadFileBytes(BinPath(L"..\\samples\\product\\PackageFiles\\bin\\WbSampleViewer.exe"), &product));
        EXPECT_TRUE(viewer == product) << "the installed program has the bytes of the product's";
        ASSERT_TRUE(ReadFileBytes(installDir + L"\\Uninstall.exe", &installed));
        EXPECT_TRUE(installed == bytes) << "the installed uninstaller is this installer";
        std::string how;
        EXPECT_EQ(Uninstall(&how), 0u) << how;
        EXPECT_TRUE(MachineIsAsBefore()) << "the root certificate included";
    }

    // Each run logs to a file of its own, so that a failure can show what the setup did.
    DWORD RunSetup(const std::wstring& exe, const std::wstring& args) {
        lastLog = dir / (L"run" + std::to_wstring(++runs) + L".log");
        ChildProcess p;
        if (!p.Start(exe, args + L" \"/LOG=" + lastLog + L"\"", {{L"TMP", temp}, {L"TEMP", temp}})) return 0xFFFFFFFF;
        return p.WaitExit(120000);
    }
    // The lines of the last run's log that name a stopped or failed action.
    std::string LastLogFailures() const {
        std::string text, out;
        if (!ReadFileBytes(lastLog, &text)) return "(no log)";
        for (size_t at = 0; at < text.size();) {
            const size_t end = std::min(text.find('\n', at), text.size());
            const std::string line = text.substr(at, end - at);
            if (line.find("stopped") != std::string::npos || line.find("tolerated") != std::string::npos ||
                line.find("exit status") != std::string::npos)
                out += line + "\n";
            at = end + 1;
        }
        return out;
    }
    std::wstring CopyOf(const std::wstring& source, const wchar_t* name) {
        const std::wstring exe = dir / name;
        CopyFileW(source.c_str(), exe.c_str(), FALSE);
        return exe;
    }

    // The installed uninstaller where a whole one was put in place, otherwise
    // the installer with /UNINSTALL: what an administrator has at hand.
    DWORD Uninstall(std::string* how) {
        const std::wstring installed = installDir + L"\\Uninstall.exe";
        std::string a;
        if (Exists(installed) && ReadFileBytes(installed, &a) &&
            std::find(installers.begin(), installers.end(), a) != installers.end()) {
            *how = "the installed Uninstall.exe /S";
            return RunSetup(installed, L"/S");
        }
        *how = "setup.exe /UNINSTALL /S";
        return RunSetup(CopyOf(setup, L"remove.exe"), L"/UNINSTALL /S");
    }

    // This program's own engine over the installer's package, stopped before
    // element k: the engine's run as the dialog drives it.
    WBRESULT CancelledInstall(unsigned k) {
        const std::wstring copy = CopyOf(setup, L"setup.exe");
        CModule module(LoadLibraryExW(copy.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
        if (!module.Valid()) return WBRESULT(GetLastError());
        CSetupEngine engine;
        engine.m_deleteSelf = 0;
        if (!engine.LoadPackage(170, kScript, 0, module.Get())) return engine.m_lastLoadCode;
        // $(srcexe) names the running program; here that must be the installer, not this test.
        const std::wstring scriptPath = std::wstring(engine.m_context.packageFolder.Wide()) + (kScript + 1);
        std::string text;
        if (!ReadFileBytes(scriptPath, &text)) return ERR_NOT_FOUND;
        for (size_t at; (at = text.find("$(srcexe)")) != std::string::npos;) text.replace(at, 9, Narrow(copy));
        WriteFileBytes(scriptPath, text);
        engine.m_script.Clear();
        WBRESULT r = engine.m_script.Load(Narrow(scriptPath).c_str());
        if (r == WB_OK && !engine.m_script.DefineBuiltinVariables(engine.m_context.packageFolder.Ansi()))
            r = ERR_INVALID_DATA;
        if (r == WB_OK) r = engine.m_script.ExpandVariables();
        if (r != WB_OK) return r;
        engine.m_context.mode = engine.m_mode = RUNMODE_INSTALL;
        CancelAt stop{k};
        engine.Run(CancelAt::Callback, &stop);
        engine.ReleaseResources();
        return engine.m_lastRunCode;
    }

    // The real installer, ended with TerminateProcess in element k: at the
    // first thing it writes after it logged element k-1 done (element k's
    // file or journal record, or else element k's own log line).
    void KilledInstall(unsigned k) {
        char marker[64];
        if (k == 1) snprintf(marker, sizeof marker, "list \"Insall\"");
        else snprintf(marker, sizeof marker, "action %u of ", k - 1);
        KilledRun(setup, marker, 1);
    }
    // An installer ended with TerminateProcess inside the write of the log
    // line that says `marker`, or the `thenWrites`-th write after it.
    void KilledRun(const std::wstring& installer, const char* marker, unsigned thenWrites) {
        const std::wstring log = dir / L"killed.log";
        DeleteFileW(log.c_str());
        CHandle job(CreateJobObjectW(nullptr, nullptr));
        ASSERT_TRUE(job.Valid());
        ChildProcess p;
        // The heap a program has under a debugger is the one it has without.
        ASSERT_TRUE(p.Start(CopyOf(installer, L"setup.exe"), L"/S \"/LOG=" + log + L"\"",
                            {{L"TMP", temp}, {L"TEMP", temp}, {L"_NO_DEBUG_HEAP", L"1"}}, job.Get(),
                            DEBUG_ONLY_THIS_PROCESS));
        std::string why, written;
        const bool ended = EndWhereItWrites(p.Handle(), marker, thenWrites, 60000, &why);
        // A program that ended by itself says why in its log.
        if (!ended) ReadFileBytes(log, &written);
        EXPECT_TRUE(ended) << "the kill at \"" << marker << "\" and " << thenWrites << " writes on: " << why
                           << "\nits log:\n" << written.substr(written.size() > 3000 ? written.size() - 3000 : 0);
        p.WaitExit(10000);
        EndWorkToolsIn(job.Get());
        // The rest of what it started ends with it, as an administrator would
        // end it: the product's program (which an undo does not end), even
        // one that does not run yet and so is in no list of processes.
        TerminateJobObject(job.Get(), 1);
        WaitUntil([&] {
            JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info = {};
            return !QueryInformationJobObject(job.Get(), JobObjectBasicAccountingInformation, &info, sizeof info,
                                              nullptr) ||
                   info.ActiveProcesses == 0;
        });
    }
    bool LastLogSays(const char* text) const {
        std::string log;
        return ReadFileBytes(lastLog, &log) && log.find(text) != std::string::npos;
    }

    TempDir dir;
    std::wstring temp, product, installDir, setup, rootThumbprint, upgradeDir;
    std::string rootDer;
    std::vector<std::string> installers;  // what an installed uninstaller is a copy of
    std::wstring lastLog;
    int runs = 0;
    Snapshot before;
};

// Without rollback: the sample with its Rollback element taken out.
class StoppedInstall : public SampleMachine, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        SampleMachine::SetUp();
        setup = BinPath(L"sample_fail\\setup_sample_plain.exe");
    }
};

// With rollback, on a machine where a file and a value of the administrator's
// own stand where the product writes its own: the undo brings them back.
class RolledBackMachine : public SampleMachine {
protected:
    void SetUp() override {
        SampleMachine::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Plant());
        before = Machine();
    }
    bool Plant() {
        CreateDirectoryW(product.c_str(), nullptr);
        CreateDirectoryW(installDir.c_str(), nullptr);
        const RegValueLocation value = PlantedValue();
        return WriteFileBytes(installDir + L"\\readme.txt", "the administrator's own readme\r\n") &&
               WriteRegistryString(&value, L"D:\\Elsewhere\\Viewer") == WB_OK;
    }
    void TearDown() override {
        RemoveTree(product);
        RegValueLocation key = PlantedValue();
        key.subKey = L"SOFTWARE\\WbSample";
        DeleteRegistryKeyTree(&key);
        key.use64View = 1;  // what a failed case left of the product's 64-bit keys never reaches the next one
        DeleteRegistryKeyTree(&key);
        SampleMachine::TearDown();
    }
    // The product writes its InstallDir value in the 32-bit view.
    static RegValueLocation PlantedValue() {
        RegValueLocation l;
        l.root = HKEY_LOCAL_MACHINE;
        l.subKey = kProductKey;
        l.valueName = L"InstallDir";
        return l;
    }
    // The next start of the setup, in a mode that changes nothing itself (the
    // format has no repair list): it undoes what the killed run left.
    void StartAgain(bool journalLeft) {
        EXPECT_EQ(RunSetup(CopyOf(setup, L"setup.exe"), L"/REPAIR /S"), 1603u);
        if (journalLeft) {
            EXPECT_TRUE(LastLogSays("rollback: a run of this product was interrupted")) << LastLogFailures();
        }
    }
    bool JournalLeft() const { return !CRollbackJournal::FolderOf(kProductCode).empty(); }
};

class RolledBackInstall : public RolledBackMachine, public ::testing::WithParamInterface<Case> {};

}  // namespace

TEST_P(StoppedInstall, UninstallLeavesTheMachineAsBefore) {
    const Case c = GetParam();
    const auto list = InstallList();
    ASSERT_FALSE(list.empty());
    const bool complete = c.k > list.size();
    bool runStops = !complete;  // whether the elements after k stay undone
    switch (c.way) {
    case Stop::Cancel:
        EXPECT_EQ(CancelledInstall(c.k), complete ? WB_OK : ERR_CANCELLED);
        break;
    case Stop::Fail: {
        const std::wstring variant =
            complete ? setup : BinPath((L"sample_fail\\setup_sample_fail_" + std::to_wstring(c.k) + L".exe").c_str());
        // A site that cannot be trusted is passed over; an element for another system never runs.
        runStops = !complete && list[c.k - 1].RunsHere() && c.kind != "AddTrustedSite";
        EXPECT_EQ(RunSetup(CopyOf(variant, L"setup.exe"), L"/S"), runStops ? 1603u : 0u);
        break;
    }
    case Stop::Kill:
        KilledInstall(c.k);
        break;
    }
    std::string how;
    EXPECT_EQ(Uninstall(&how), 0u) << how << "\n" << LastLogFailures();
    EXPECT_TRUE(MachineIsAsBefore()) << "uninstalled with " << how;
    if (c.way == Stop::Kill) {
        // A killed run leaves what no snapshot shows (an abandoned mutex, a
        // work folder the next setup removes): a fresh install still works,
        // and its uninstall is clean again.
        EXPECT_EQ(RunSetup(CopyOf(setup, L"setup.exe"), L"/S"), 0u) << "a fresh install after the killed one";
        EXPECT_EQ(Uninstall(&how), 0u) << how;
        EXPECT_TRUE(MachineIsAsBefore()) << "after the fresh install, uninstalled with " << how;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryElement, StoppedInstall, ::testing::ValuesIn(AllCases()), CaseName);

TEST_P(RolledBackInstall, LeavesTheMachineAsBeforeWithoutAnUninstall) {
    const Case c = GetParam();
    switch (c.way) {
    case Stop::Cancel:
        EXPECT_EQ(CancelledInstall(c.k), ERR_CANCELLED);
        break;
    case Stop::Fail:
        EXPECT_EQ(RunSetup(CopyOf(BinPath((L"sample_fail\\setup_sample_rollback_fail_" + std::to_wstring(c.k) + L".exe").c_str()),
                                  L"setup.exe"),
                           L"/S"),
                  1603u);
        EXPECT_TRUE(LastLogSays("rollback: the run's changes are undone: 0x00000000")) << LastLogFailures();
        break;
    case Stop::Kill: {
        // The kill lands in element k, before the run commits.
        KilledInstall(c.k);
        const std::wstring journal = CRollbackJournal::FileOf(kProductCode);
        EXPECT_TRUE(!journal.empty() && Exists(journal)) << "the killed run left its journal";
        StartAgain(JournalLeft());
        break;
    }
    }
    EXPECT_TRUE(MachineIsAsBefore());
}

INSTANTIATE_TEST_SUITE_P(EveryElement, RolledBackInstall, ::testing::ValuesIn(RollbackCases()), CaseName);

// An undo that is itself killed is completed by the next start: the run
// fails at its last element, and is ended while it undoes the others.
TEST_F(RolledBackMachine, AnUndoThatIsKilledIsCompletedByTheNextStart) {
    const auto list = InstallList();
    ASSERT_FALSE(list.empty());
    // In the undo, after its first steps (a step writes what it puts back, then its mark).
    KilledRun(BinPath((L"sample_fail\\setup_sample_rollback_fail_" + std::to_wstring(list.back().index) + L".exe").c_str()),
              "rollback: undoing", 3);
    ASSERT_TRUE(JournalLeft()) << "the kill came before the undo was done";
    StartAgain(true);
    EXPECT_TRUE(MachineIsAsBefore());
}

// A run killed once its list is done is undone by the next start if it had
// not committed yet, and left installed if it had: the uninstall then
// removes it.
TEST_F(RolledBackMachine, AKillAroundTheCommitIsUndoneOnlyBeforeIt) {
    const auto list = InstallList();
    ASSERT_FALSE(list.empty());
    const std::string last = "action " + std::to_string(list.back().index) + " of ";
    for (const auto& row : {std::make_pair(last, false), std::make_pair(std::string("rollback journal removed"), true)}) {
        SCOPED_TRACE(row.first);
        KilledRun(setup, row.first.c_str(), 0);
        const bool committed = row.second;
        EXPECT_EQ(JournalLeft(), !committed);
        StartAgain(!committed);
        EXPECT_EQ(LastLogSays("rollback: a run of this product was interrupted"), !committed);
        EXPECT_FALSE(JournalLeft());
        if (committed) {
            EXPECT_TRUE(Exists(installDir + L"\\WbSampleViewer.exe")) << "the committed install stays";
            std::string how;
            EXPECT_EQ(Uninstall(&how), 0u) << how << "\n" << LastLogFailures();
            ASSERT_TRUE(Plant());  // the administrator's own file and value, as before the run
        }
        EXPECT_TRUE(MachineIsAsBefore());
    }
}

// A journal that an interrupted run left and that cannot be followed (here a
// file that a user made where its folder should be) stops every run with
// rollback: the exit status says so, the log names the place and what to do,
// and nothing is changed, the file included.
TEST_F(RolledBackMachine, AJournalThatCannotBeFollowedStopsTheInstallAndSaysWhere) {
    const std::wstring planted = ShellFolder(CSIDL_COMMON_APPDATA) + L"\\WbSetupRollback_planted";
    ASSERT_TRUE(WriteFileBytes(planted, "a user's file"));
    JournalEntry entry;
    entry.folder = planted + L"\\";
    entry.key = std::string(32, 'k');
    ASSERT_EQ(WriteJournalEntry(kProductCode, entry), WB_OK);
    EXPECT_EQ(RunSetup(CopyOf(setup, L"setup.exe"), L"/S"), 1610u);
    EXPECT_TRUE(LastLogSays(("a rollback journal in " + Narrow(planted)).c_str())) << LastLogFailures();
    EXPECT_TRUE(LastLogSays("An administrator must"));
    std::string bytes;
    EXPECT_TRUE(ReadFileBytes(planted, &bytes) && bytes == "a user's file");
    DeleteFileW(planted.c_str());
    RemoveJournalEntry(kProductCode);
    EXPECT_TRUE(MachineIsAsBefore());
}

// Installing over the installed product and uninstalling a removed one change
// nothing the first run did not: one of each shortcut, task, certificate and
// site, the same values and files, no file left waiting beside its place.
TEST_F(SampleMachine, RepeatedRunsChangeNothingMore) {
    ASSERT_EQ(RunSetup(CopyOf(setup, L"setup.exe"), L"/S"), 0u);
    const Snapshot once = Machine();
    EXPECT_EQ(RunSetup(CopyOf(setup, L"setup.exe"), L"/S"), 0u) << "installing again";
    Snapshot twice;
    EXPECT_TRUE(WaitUntil([&] { return (twice = Machine()) == once; }, 20000))
        << "the second install changed:\n" << Differences(once, twice);
    // The script format has no repair list: a silent repair ends at once with
    // the failure status and changes nothing (it never waits for a button).
    EXPECT_EQ(RunSetup(CopyOf(setup, L"setup.exe"), L"/REPAIR /S"), 1603u);
    EXPECT_TRUE(WaitUntil([&] { return (twice = Machine()) == once; }, 20000))
        << "the repair changed:\n" << Differences(once, twice);
    std::string how;
    EXPECT_EQ(Uninstall(&how), 0u) << how;
    EXPECT_TRUE(MachineIsAsBefore());
    EXPECT_EQ(RunSetup(CopyOf(setup, L"remove.exe"), L"/UNINSTALL /S"), 0u) << "uninstalling again";
    EXPECT_TRUE(MachineIsAsBefore());
}

// A vendor signs the installer after embedding, or embeds the files
// compressed: the signed one carries its signature, the compressed one is the
// smaller; either installs and uninstalls as the plain one does, and its
// installed uninstaller is that same program.
TEST_F(SampleMachine, SignedInstallerInstallsAndUninstallsAlike) {
    std::string bytes;
    ASSERT_TRUE(ReadFileBytes(BinPath(L"WbSampleSetup-signed.exe"), &bytes));
    ASSERT_GT(bytes.size(), installers[0].size()) << "it carries its signature";
    InstallsAndUninstallsAlike(L"WbSampleSetup-signed.exe");
}

TEST_F(SampleMachine, CompressedInstallerInstallsAndUninstallsAlike) {
    std::string bytes;
    ASSERT_TRUE(ReadFileBytes(BinPath(L"WbSampleSetup-compressed.exe"), &bytes));
    ASSERT_LT(bytes.size(), installers[0].size()) << "the compressed installer is the smaller one";
    InstallsAndUninstallsAlike(L"WbSampleSetup-compressed.exe");
}

namespace {

// What a restart does with the operations waiting for it. Wine's wineboot -r
// carries them out as Windows' session manager does at boot; without it (on
// Windows) the test carries out those that concern `folder` itself.
bool SimulateRestart(const std::wstring& folder) {
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring wineboot = std::wstring(system) + L"\\wineboot.exe";
    if (Exists(wineboot)) {
        ChildProcess boot;
        return boot.Start(wineboot, L"-r") && boot.WaitExit(60000) == 0;
    }
    const std::vector<std::wstring> items = PendingRenames();
    std::wstring lower = folder;
    CharLowerW(&lower[0]);
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
        std::wstring source = items[i].compare(0, 4, L"\\??\\") == 0 ? items[i].substr(4) : items[i];
        std::wstring target = items[i + 1];
        if (!target.empty() && target[0] == L'!') target.erase(0, 1);  // "!": replace an existing file
        if (target.compare(0, 4, L"\\??\\") == 0) target.erase(0, 4);
        std::wstring s = source;
        CharLowerW(&s[0]);
        if (s.find(lower) == std::wstring::npos) continue;
        if (target.empty()) DeleteFileW(source.c_str()) || RemoveDirectoryW(source.c_str());
        else MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    ForgetPendingRenames(folder);
    return true;
}

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// Version 2 over version 1 while its files are in use. The product's own
// running program is ended by the install (an exe is never replaced under a
// running copy of itself); the program and DLL that other programs keep open
// are replaced at the restart (3010). Afterwards nothing of the old files or
// of the waiting ones remains, and the uninstall is clean.
TEST_F(SampleMachine, FilesInUseAreReplacedAtTheRestart) {
    ASSERT_EQ(RunSetup(CopyOf(BinPath(L"setup_upgrade_v1.exe"), L"setup.exe"), L"/S"), 0u);
    const std::wstring app = upgradeDir + L"\\app.exe", dll = upgradeDir + L"\\lib.dll";
    ChildProcess program, other;
    for (ChildProcess* p : {&program, &other}) {  // the product's program, and another that uses its DLL
        const std::wstring eventName = UniqueName(L"WbTestLoaded_");
        CHandle loaded(CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
        ASSERT_TRUE(p->Start(p == &program ? app : BinPath(L"wbhelper.exe"), L"load \"" + dll + L"\" " + eventName + L" 120"));
        HANDLE waits[2] = {loaded.Get(), p->Handle()};
        ASSERT_EQ(WaitForMultipleObjects(2, waits, FALSE, Scaled(20000)), WAIT_OBJECT_0) << "the DLL is loaded";
    }
    FileHolder holder;  // a program that keeps the product's program file open, as a scanner may
    ASSERT_TRUE(holder.Hold(app));
    EXPECT_EQ(RunSetup(CopyOf(BinPath(L"setup_upgrade_v2.exe"), L"setup.exe"), L"/S"), 3010u);
    std::string bytes;
    EXPECT_FALSE(program.Running()) << "the install ended the product's own program";
    for (ChildProcess* p : {&other, &holder.process}) {  // the restart ends them
        TerminateProcess(p->Handle(), 0);
        p->WaitExit(10000);
    }
    ASSERT_TRUE(SimulateRestart(upgradeDir));
    // The restart also carried out what earlier runs had left waiting for it.
    for (auto it = before.begin(); it != before.end();) it = it->first.compare(0, 8, L"pending:") == 0 ? before.erase(it) : std::next(it);

    ASSERT_TRUE(ReadFileBytes(app, &bytes));
    EXPECT_TRUE(EndsWith(bytes, "upgrade test v2")) << "the new program is in place";
    std::string v2dll;
    ASSERT_TRUE(ReadFileBytes(BinPath(L"verdll_1_0_0_2.dll"), &v2dll));
    ASSERT_TRUE(ReadFileBytes(dll, &bytes));
    EXPECT_TRUE(bytes == v2dll) << "the new DLL is in place";
    Snapshot files;
    AddFileTree(upgradeDir, &files);
    for (const auto& kv : files) EXPECT_EQ(kv.first.find(L"_Discard_"), std::wstring::npos) << Narrow(kv.first);
    EXPECT_EQ(files.size(), 3u) << Differences({}, files);
    EXPECT_FALSE(PendingRenameMentions(upgradeDir));

    EXPECT_EQ(RunSetup(upgradeDir + L"\\Uninstall.exe", L"/S"), 0u);
    EXPECT_TRUE(MachineIsAsBefore());
}
