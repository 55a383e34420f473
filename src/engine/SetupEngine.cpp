#include "SetupEngine.h"
#include "../support/ResultText.h"
#include "../support/SetupLog.h"
#include "../services/FileServices.h"
#include "../services/ProcessServices.h"
#include "../services/RestartSafety.h"
#include "../support/Handles.h"
#include "../support/SafeString.h"
#include "../support/SupportLibrary.h"
#include "../support/SystemInfo.h"
#include <shellapi.h>
#include <tlhelp32.h>
#include <shlwapi.h>
#include <cstring>
#include <new>

namespace {

// The process-wide engine: created on first use under a critical section,
// deleted at process exit through its virtual destructor.
struct EngineHolder {
    CRITICAL_SECTION lock;
    volatile LONG inside = 0;
    bool owns = false;
    CSetupEngine* volatile engine = nullptr;
    EngineHolder() { InitializeCriticalSection(&lock); }
    ~EngineHolder() {
        if (owns) delete engine;
        engine = nullptr;
        DeleteCriticalSection(&lock);
    }
};

EngineHolder g_holder;

void ModuleFileName(wchar_t* out) {
    out[0] = 0;
    GetModuleFileNameW(nullptr, out, MAX_PATH);
    out[MAX_PATH - 1] = 0;
}

bool IsModeSwitch(const wchar_t* arg, int* mode, int* uninstallCopy) {
    static const struct { const wchar_t* text; int mode; int copy; } switches[] = {
        {L"/UNINSTALL", RUNMODE_UNINSTALL, 0},
        {L"/UNINSTALL_COPY", RUNMODE_UNINSTALL, 1},
        {L"/REPAIR", RUNMODE_REPAIR, 0},
        {L"/UPGRADE", RUNMODE_UPGRADE, 0},
    };
    for (const auto& s : switches) {
        if (CompareNoCaseW(arg, s.text) == 0) {
            *mode = s.mode;
            *uninstallCopy = s.copy;
            return true;
        }
    }
    return false;
}

}  // namespace

CommandLineDecision DecideRunMode(int argc, const wchar_t* const* argv, const wchar_t* modulePath) {
    CommandLineDecision d;
    for (int i = 1; i < argc; ++i) {
        const wchar_t* arg = argv[i];
        if (!CompareNoCaseW(arg, L"/SILENT") || !CompareNoCaseW(arg, L"/S") || !CompareNoCaseW(arg, L"-S")) {
            d.silent = 1;
            continue;
        }
        // /LOG=PATH, or /LOG PATH, or /LOG alone.
        if (!CompareNoCaseW(arg, L"/LOG") || !_wcsnicmp(arg, L"/LOG=", 5)) {
            d.log = 1;
            const wchar_t* path = arg[4] == L'=' ? arg + 5 : nullptr;
            if (!path && i + 1 < argc && argv[i + 1][0] != L'/' && argv[i + 1][0] != L'-') path = argv[++i];
            SafeCopyW(d.logPath, MAX_PATH, path ? path : L"");
            continue;
        }
        int mode = RUNMODE_UNSET, copy = 0;
        if (d.mode == RUNMODE_UNSET && IsModeSwitch(arg, &mode, &copy)) {
            d.mode = mode;
            if (copy) d.isUninstallCopy = 1;
        }
    }
    if (d.mode != RUNMODE_UNSET) return d;
    const wchar_t* name = modulePath ? modulePath : L"";
    if (const wchar_t* slash = wcsrchr(name, L'\\')) name = slash + 1;
    wchar_t lowered[MAX_PATH];
    SafeCopyW(lowered, MAX_PATH, name);
    LowerAsciiInPlace(lowered, wcslen(lowered));
    if (wcsstr(lowered, L"uninstall.exe")) {
        d.mode = RUNMODE_UNINSTALL_LAUNCH;
        d.deleteSelf = 0;
    } else {
        d.mode = RUNMODE_INSTALL;
    }
    return d;
}

CSetupEngine* GetEngine() {
    if (g_holder.engine) return g_holder.engine;
    EnterCriticalSection(&g_holder.lock);
    InterlockedIncrement(&g_holder.inside);
    if (!g_holder.engine) {
        g_holder.engine = new CSetupEngine();
        g_holder.owns = true;
    }
    InterlockedDecrement(&g_holder.inside);
    LeaveCriticalSection(&g_holder.lock);
    return g_holder.engine;
}

CSetupEngine::CSetupEngine() {
    InitSupportLibrary();  // kept for the life of the process
    m_deleteSelf = 1;
    m_isUninstallCopy = 0;
    m_registry = new (std::nothrow) CActionRegistry();
    // A relative /LOG path means the folder the user started the setup from.
    const DWORD n = GetCurrentDirectoryW(MAX_PATH, m_startFolder);
    if (n == 0 || n >= MAX_PATH) m_startFolder[0] = 0;
    ApplyWorkDirectory();
    m_cancel = 0;
    char uuid[64];
    CreateUuidString(uuid, sizeof uuid);
    m_sessionId = CDualString(uuid, 0, 65001);
    m_context.sessionId = m_sessionId;
    m_language = 1;
    GetSystemLanguageIndex(&m_language);
    m_instanceMutex = nullptr;
}

CSetupEngine::~CSetupEngine() {
    delete m_registry;
    m_registry = nullptr;
    ReleaseResources();
}

// A folder users cannot write: nothing planted in the current directory can
// be found there by a program or DLL search. Never the work folder: programs
// started by the setup inherit the directory, and one still running (the
// product started at the end) would keep that folder from being deleted.
void CSetupEngine::ApplyWorkDirectory() {
    wchar_t system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    if (n > 0 && n < MAX_PATH) SetCurrentDirectoryW(system);
}

namespace {

const wchar_t* ModeName(int mode) {
    switch (mode) {
    case RUNMODE_INSTALL: return L"install";
    case RUNMODE_REPAIR: return L"repair";
    case RUNMODE_UPGRADE: return L"upgrade";
    case RUNMODE_UNINSTALL_LAUNCH: return L"uninstaller launch";
    case RUNMODE_UNINSTALL: return L"uninstall";
    default: return L"unknown";
    }
}

}  // namespace

StartStep DecideStartStep(int mode, bool isAdmin) {
    if (!isAdmin) return START_NEED_ADMIN;
    return mode == RUNMODE_UNINSTALL_LAUNCH ? START_RELAUNCH : START_LOAD;
}

// A window station without WSF_VISIBLE has no display surface (services and session 0).
bool IsStationVisible(bool flagsRead, DWORD flags) { return !flagsRead || (flags & WSF_VISIBLE) != 0; }

// Since Windows Vista, session 0 holds services only: nobody logs on to it,
// so even its interactive station's windows are never seen.
bool IsServiceSession(bool sessionRead, DWORD sessionId, bool sessionsIsolated) {
    return sessionRead && sessionId == 0 && sessionsIsolated;
}

bool SomeoneCanSeeThisProcess() {
    USEROBJECTFLAGS flags = {};
    DWORD needed = 0, session = 0;
    HWINSTA station = GetProcessWindowStation();
    const bool read = station && GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed);
    const bool sessionRead = ProcessIdToSessionId(GetCurrentProcessId(), &session) != FALSE;
    return IsStationVisible(read, flags.dwFlags) && !IsServiceSession(sessionRead, session, GetOsVersionCode() >= 0x225);
}

SelfRemoval DecideSelfRemoval(int mode, int isUninstallCopy, int deleteSelf, int uninstallFinished) {
    if (mode != RUNMODE_UNINSTALL || !(isUninstallCopy == 1 || deleteSelf == 1)) return SELF_STAYS_NOT_UNINSTALL;
    // The copy is a temporary file of its own, whatever the outcome.
    if (isUninstallCopy == 1 || uninstallFinished == 1) return SELF_REMOVED;
    return SELF_STAYS_UNFINISHED;
}

namespace {

// Characters that no file name may hold, and those below the space.
void MakeFileNamePart(const wchar_t* text, wchar_t* out, size_t capacity) {
    SafeCopyW(out, capacity, text && *text ? text : L"WbSetup");
    for (wchar_t* c = out; *c; ++c)
        if (*c < L' ' || wcschr(L"<>:\"/\\|?*", *c)) *c = L'_';
}

}  // namespace

void ResolveLogPath(const wchar_t* requested, const wchar_t* startFolder, const wchar_t* tempFolder,
                    const wchar_t* productName, const SYSTEMTIME& t, wchar_t* out, size_t capacity) {
    if (requested && *requested) {
        if (PathIsRelativeW(requested) && startFolder && *startFolder) {
            wchar_t combined[MAX_PATH];
            if (PathCombineW(combined, startFolder, requested)) {
                SafeCopyW(out, capacity, combined);
                return;
            }
        }
        SafeCopyW(out, capacity, requested);
        return;
    }
    // /LOG alone: <ProductName>-setup-<yyyyMMdd-HHmmss>.log in the temp folder.
    wchar_t name[MAX_PATH];
    MakeFileNamePart(productName, name, MAX_PATH);
    SafeFormatW(out, capacity, L"%ls%ls-setup-%04u%02u%02u-%02u%02u%02u.log", tempFolder ? tempFolder : L"", name,
                t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

namespace {

// The file asked for is appended to (an administrator may keep one log
// across runs; the uninstall copy is handed the exact file its launcher
// opened). When it cannot be written, or none was asked for, a new file in
// the temp folder is made; `asked` then names the file that was refused.
bool OpenLogFile(const wchar_t* requested, const wchar_t* startFolder, const wchar_t* productName, wchar_t* asked,
                 DWORD* error) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    asked[0] = 0;
    if (requested[0]) {
        ResolveLogPath(requested, startFolder, nullptr, nullptr, t, asked, MAX_PATH);
        if (OpenSetupLog(asked, true, error)) {
            asked[0] = 0;
            return true;
        }
    }
    CDualString temp;
    wchar_t path[MAX_PATH];
    if (!ResolveTempFolder(temp)) return false;
    ResolveLogPath(nullptr, nullptr, temp.Wide(), productName, t, path, MAX_PATH);
    return OpenSetupLog(path, false);
}

// Whoever asked for the log learns where it went, or that there is none.
void TellLogMoved(const wchar_t* asked, const wchar_t* written) {
    wchar_t text[3 * MAX_PATH];
    if (written)
        SafeFormatW(text, 3 * MAX_PATH, L"The setup log could not be written to %ls. It is written to %ls instead.", asked,
                    written);
    else
        SafeFormatW(text, 3 * MAX_PATH, L"The setup log could not be written to %ls, nor to the temp folder.", asked);
    MessageBoxW(nullptr, text, L"Setup", MB_ICONWARNING);
}

}  // namespace

void CSetupEngine::StartLog(const wchar_t* productName) {
    if (!m_log || IsSetupLogOpen()) return;
    wchar_t asked[MAX_PATH];
    DWORD error = 0;
    if (!OpenLogFile(m_logPath, m_startFolder, productName, asked, &error)) {
        CloseSetupLog();  // the lines kept for it go, and later calls try no more
        m_log = 0;
        if (asked[0] && !m_silent) TellLogMoved(asked, nullptr);
        return;
    }
    if (asked[0]) LogLine("the log could not be written to %ls (error %lu); it is written here instead", asked, error);
    wchar_t module[MAX_PATH];
    ModuleFileName(module);
    LogLine("WbSetup 1.0.0.0 (%ls), %ls", sizeof(void*) == 8 ? L"x86_64" : L"x86", module);
    LogLine("command line: %ls", GetCommandLineW());
    typedef void(WINAPI * NtVersionFn)(DWORD*, DWORD*, DWORD*);
    auto ntVersion = reinterpret_cast<NtVersionFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetNtVersionNumbers")));
    DWORD major = 0, minor = 0, build = 0;
    if (ntVersion) ntVersion(&major, &minor, &build);
    LogLine("Windows %lu.%lu.%lu, %ls%ls", major, minor, build & 0xFFFF, IsNative64BitOs() ? L"64-bit" : L"32-bit",
            IsWow64Process32() ? L" (32-bit process under WOW64)" : L"");
    LogLine("administrator: %ls", IsUserAdmin() ? L"yes" : L"no");
    LogLine("mode: %ls%ls", ModeName(m_mode),
            m_unseenStation ? L", silent: nobody can see this window station (a service, or session 0), so it runs as /S"
            : m_silent      ? L", silent"
                            : L"");
    if (asked[0] && !m_silent) TellLogMoved(asked, SetupLogPath());
}

BOOL CSetupEngine::ParseCommandLine(int* relaunched) {
    wchar_t module[MAX_PATH];
    ModuleFileName(module);
    return ApplyCommandLine(GetCommandLineW(), module, relaunched);
}

BOOL CSetupEngine::ApplyCommandLine(const wchar_t* commandLine, const wchar_t* modulePath, int* relaunched) {
    int dummy = 0;
    if (!relaunched) relaunched = &dummy;
    *relaunched = 0;
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(commandLine ? commandLine : L"", &argc);
    CLocalMem argvOwner(argv);
    const CommandLineDecision d = DecideRunMode(argv ? argc : 0, argv, modulePath);
    // A start nobody can see (a service, a task in session 0) never waits on a page.
    m_unseenStation = !d.silent && !SomeoneCanSeeThisProcess() ? 1 : 0;
    m_silent = d.silent || m_unseenStation;
    m_context.silent = m_silent;
    m_mode = d.mode;
    m_context.mode = d.mode;
    m_isUninstallCopy = d.isUninstallCopy;
    m_deleteSelf = d.deleteSelf;
    m_log = d.log;
    SafeCopyW(m_logPath, MAX_PATH, d.logPath);
    if (m_log) KeepEarlyLogLines();
    if (m_log && m_logPath[0]) StartLog(nullptr);
    const StartStep step = DecideStartStep(m_mode, IsUserAdmin() != FALSE);
    if (step == START_NEED_ADMIN) {
        StartLog(nullptr);
        LogLine("not started with administrator rights");
        m_adminRefused = 1;
        ShowAdminMessage();
        return TRUE;
    }
    if (m_isUninstallCopy) PrepareLauncherParking();
    if (step != START_RELAUNCH) return TRUE;
    StartLog(nullptr);
    // No copy of a damaged program is made or started.
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (LoadPackageResource(GetModuleHandleW(nullptr), kPackageResourceId, &bytes, &length) &&
        CheckPackageBytes(bytes, length) == ERR_PACKAGE_DAMAGED) {
        m_packageDamaged = 1;
        ReportDamagedPackage();
        return TRUE;
    }
    *relaunched = 1;
    return RelaunchAsUninstallCopy();
}

BOOL CSetupEngine::RelaunchAsUninstallCopy() {
    // The copy is started elevated: it is made in a fresh folder that only
    // administrators can change, never in one the user can write to. Its
    // marker, held while this process waits, keeps the next sweep away.
    CDualString temp;
    wchar_t folder[520], target[MAX_PATH];
    if (!ResolveTempFolder(temp)) return FALSE;
    const WBRESULT made = CreateProgramFolder(temp.Wide(), folder, 520, &m_workMarker);
    if (made != WB_OK) {
        LogLine("no folder for the uninstall copy in %ls: 0x%08X (%ls)", temp.Wide(), made, LogCause(made).c_str());
        return FALSE;
    }
    SafeFormatW(target, MAX_PATH, L"%lsUninstallation_%08X.exe", folder, SecureRandom32());

    wchar_t module[MAX_PATH];
    ModuleFileName(module);
    if (CopyFileReplacing(module, target, 0, nullptr) != WB_OK) {
        LogLine("the uninstall copy %ls could not be made", target);
        return FALSE;
    }

    wchar_t params[MAX_PATH + 40];
    SafeCopyW(params, MAX_PATH + 40, L"/UNINSTALL_COPY");
    if (m_silent == 1) SafeConcatW(params, MAX_PATH + 40, L" /S");
    if (IsSetupLogOpen()) {  // the copy appends to the same log
        SafeConcatW(params, MAX_PATH + 40, L" \"/LOG=");
        SafeConcatW(params, MAX_PATH + 40, SetupLogPath());
        SafeConcatW(params, MAX_PATH + 40, L"\"");
    }
    LogLine("starting the uninstall copy %ls %ls", target, params);
    // The first process waits for its copy and ends with the copy's status, so
    // a deployment tool that waits for the uninstaller is told the real outcome.
    CHandle copy;
    // The person started this program; the copy's window is what they see next.
    if (!m_silent) AllowSetForegroundWindow(ASFW_ANY);
    const WBRESULT started = StartProgram(target, params, m_silent == 1, copy.Out());
    if (started != WB_OK) {
        LogLine("the uninstall copy could not be started: 0x%08X (%ls)", started, LogCause(started).c_str());
        return FALSE;
    }
    m_relaunchExitCode = 0;
    if (copy) {
        WaitForSingleObject(copy.Get(), INFINITE);
        GetExitCodeProcess(copy.Get(), &m_relaunchExitCode);
    }
    LogLine("the uninstall copy ended with status %lu", m_relaunchExitCode);
    return TRUE;
}

int CSetupEngine::ReleaseResources() {
    if (m_instanceMutex) {
        ReleaseMutex(m_instanceMutex);
        CloseHandle(m_instanceMutex);
        m_instanceMutex = nullptr;
    }
    if (!m_context.packageFolder.IsEmpty() && IsExistingDirectory(m_context.packageFolder.Wide())) DeleteWorkFolder();
    return DeleteSelf();
}

namespace {

// How many times, a second apart, the copy's removal command tries its folder.
constexpr int kSelfRemovalTries = 60;

// The folder of the running program, with its backslash, when it is a folder
// of the program's own (the uninstall copy's).
bool OwnProgramFolder(wchar_t* out, size_t capacity) {
    wchar_t self[MAX_PATH];
    ModuleFileName(self);
    wchar_t* name = wcsrchr(self, L'\\');
    if (!name || _wcsnicmp(name + 1, L"Uninstallation_", 15) != 0) return false;
    *name = 0;
    const wchar_t* parent = wcsrchr(self, L'\\');
    if (!parent || _wcsnicmp(parent + 1, L"WbKeyPackage_", 13) != 0) return false;
    if (!IsProgramFolder(self) && TempVolumeKeepsDescriptors()) return false;
    return SafeFormatW(out, capacity, L"%ls\\", self);
}

// The program that started this one, when it still runs and is older.
bool ParentImage(wchar_t* out, DWORD capacity) {
    CFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return false;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    for (BOOL more = Process32FirstW(snapshot.Get(), &entry); more; more = Process32NextW(snapshot.Get(), &entry))
        if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
    if (!parent) return false;
    CHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent));
    if (!process) return false;
    FILETIME parentStart, ownStart, unused1, unused2, unused3;
    // A parent that has ended may have passed its id on to a later process.
    if (!GetProcessTimes(process.Get(), &parentStart, &unused1, &unused2, &unused3) ||
        !GetProcessTimes(GetCurrentProcess(), &ownStart, &unused1, &unused2, &unused3) ||
        CompareFileTime(&parentStart, &ownStart) > 0)
        return false;
    typedef BOOL(WINAPI * QueryImageFn)(HANDLE, DWORD, LPWSTR, PDWORD);
    auto query = reinterpret_cast<QueryImageFn>(
        reinterpret_cast<void*>(GetSystemProc(L"kernel32.dll", "QueryFullProcessImageNameW")));
    DWORD size = capacity;
    return query && query(process.Get(), 0, out, &size);  // absent before Vista: the launcher is then left as it was
}

}  // namespace

void CSetupEngine::PrepareLauncherParking() {
    wchar_t folder[MAX_PATH], launcher[MAX_PATH];
    if (!OwnProgramFolder(folder, MAX_PATH) || !ParentImage(launcher, MAX_PATH)) return;
    SetLauncherParking(launcher, folder);
}

namespace {

// A directly started uninstaller moves its own running file into a fresh
// folder of the program's own on the temp volume (a running program can be
// renamed, not deleted), so it goes with that folder as the copy's does, and
// a sweep of later setups takes what a busy machine left. False when the temp
// folder lies on another volume or the move fails.
bool ParkOwnFile(const wchar_t* self, wchar_t* folder, size_t capacity) {
    CDualString temp;
    CFileHandle marker;
    if (!ResolveTempFolder(temp) || CreateProgramFolder(temp.Wide(), folder, capacity, &marker) != WB_OK) return false;
    wchar_t target[MAX_PATH];
    const bool moved = SafeFormatW(target, MAX_PATH, L"%lsUninstallation_%08X.exe", folder, SecureRandom32()) &&
                       MoveFileExW(self, target, 0) != FALSE;
    marker.Close();
    if (!moved) {
        wchar_t path[MAX_PATH];
        SafeFormatW(path, MAX_PATH, L"%lsWbSetup.running", folder);
        DeleteFileW(path);
        RemoveDirectoryW(folder);
        return false;
    }
    LogLine("the program's own file is moved to %ls, to be removed with its folder", target);
    return true;
}

// Only a file that truly cannot go now is left for the restart, and only
// where no user can redirect the work done then.
int LeaveOwnFileForRestart(const wchar_t* self) {
    const bool left = self[0] && GetFileAttributesW(self) != INVALID_FILE_ATTRIBUTES && RestartOperationIsSafeFor(self) &&
                      MoveFileExW(self, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    LogLine("the program's own file %ls %ls", self, left ? L"goes at the next restart" : L"stays");
    return 0;
}

}  // namespace

int CSetupEngine::DeleteSelf() {
    const SelfRemoval removal = DecideSelfRemoval(m_context.mode, m_isUninstallCopy, m_deleteSelf, m_uninstallFinished);
    // Decided once: the worker or Finish, the application and the destructor all release.
    if (removal == SELF_STAYS_NOT_UNINSTALL || m_selfRemovalDecided) return 1;
    m_selfRemovalDecided = 1;
    wchar_t self[MAX_PATH], shell[MAX_PATH], ping[MAX_PATH];
    ModuleFileName(self);
    if (removal == SELF_STAYS_UNFINISHED) {
        LogLine("the program's own file %ls stays: %ls", self,
                !m_runStarted       ? L"the uninstall list did not run (cancelled on its page, or refused before it)"
                : m_stoppedByCancel ? L"the uninstall was cancelled"
                                    : L"the uninstall failed");
        return 1;
    }
    // The command interpreter of the system folder, never one found by a search.
    if (!self[0] || !GetSystemProgramPath(L"cmd.exe", shell, MAX_PATH) ||
        !GetSystemProgramPath(L"ping.exe", ping, MAX_PATH))
        return LeaveOwnFileForRestart(self);
    wchar_t command[1100], folder[MAX_PATH];
    bool formatted = false;
    if (OwnProgramFolder(folder, MAX_PATH) || ParkOwnFile(self, folder, MAX_PATH)) {
        // The folder, with the program (and a launcher parked in it), is
        // removed once they have ended: the launcher ends just after the
        // copy, however slowly. The command tries once a second for a minute
        // at most; what stays then is the next sweep's.
        folder[wcslen(folder) - 1] = 0;
        // /s: only the outer pair of quotes is taken off the command. A space
        // ends each redirection's file name: some command interpreters take
        // "nul)" as a file's name and make it in the current folder.
        formatted = SafeFormatW(command, 1100,
                                L"\"%ls\" /s /c \"for /l %%i in (1,1,%d) do @if exist \"%ls\" (\"%ls\" -n 2 127.0.0.1 "
                                L">nul & rd /s /q \"%ls\" 2>nul )\"",
                                shell, kSelfRemovalTries, folder, ping, folder);
    } else if (RestartOperationIsSafeFor(self)) {
        // On another volume: the file by its path, tried in the same way
        // until it is gone, only where no user can swap a folder on the way.
        formatted = SafeFormatW(command, 1100,
                                L"\"%ls\" /s /c \"for /l %%i in (1,1,%d) do @if exist \"%ls\" (\"%ls\" -n 2 127.0.0.1 "
                                L">nul & del /f /q \"%ls\" 2>nul )\"",
                                shell, kSelfRemovalTries, self, ping, self);
    } else {
        LogLine("the program's own file %ls stays: it lies where users may change the folders on its way", self);
        return 0;
    }
    CHandle process, thread;
    if (!formatted || !StartHiddenProcess(command, true, process.Out(), thread.Out())) return LeaveOwnFileForRestart(self);
    LogLine("removing the program's own file: %ls", command);
    SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
    if (GetFileAttributesW(self) != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(self, FILE_ATTRIBUTE_NORMAL);
    SetPriorityClass(process.Get(), IDLE_PRIORITY_CLASS);
    ResumeThread(thread.Get());
    return 1;
}
