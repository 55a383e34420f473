#include "SetupEngine.h"
#include "../services/FileServices.h"
#include "../services/ProcessServices.h"
#include "../support/Handles.h"
#include "../support/SafeString.h"
#include "../support/SupportLibrary.h"
#include "../support/SystemInfo.h"
#include <shellapi.h>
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

void CSetupEngine::ApplyWorkDirectory() {
    CDualString temp;
    ResolveTempFolder(temp);
    SetCurrentDirectoryW(temp.Wide());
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
    m_silent = d.silent;
    m_context.silent = d.silent;
    m_mode = d.mode;
    m_context.mode = d.mode;
    m_isUninstallCopy = d.isUninstallCopy;
    m_deleteSelf = d.deleteSelf;
    if (m_mode != RUNMODE_UNINSTALL_LAUNCH) return TRUE;
    *relaunched = 1;
    return RelaunchAsUninstallCopy();
}

BOOL CSetupEngine::RelaunchAsUninstallCopy() {
    // The copy lands in a folder the user can write to and is then started
    // elevated, so its name is drawn from the secure source, not the clock.
    const unsigned number = SecureRandom32();
    CDualString temp;
    wchar_t target[MAX_PATH];
    if (ResolveTempFolder(temp)) SafeFormatW(target, MAX_PATH, L"%lsUninstallation_%08X.exe", temp.Wide(), number);
    else SafeFormatW(target, MAX_PATH, L"Uninstallation_%08X.exe", number);

    wchar_t module[MAX_PATH];
    ModuleFileName(module);
    if (CopyFileReplacing(module, target, 0, nullptr) != WB_OK) return FALSE;

    wchar_t params[100];
    SafeCopyW(params, 100, L"/UNINSTALL_COPY");
    if (m_silent == 1) SafeConcatW(params, 100, L" /S");
    // The first process waits for its copy and ends with the copy's status, so
    // a deployment tool that waits for the uninstaller is told the real outcome.
    CHandle copy;
    if (StartProgram(target, params, m_silent == 1, copy.Out()) != WB_OK) return FALSE;
    m_relaunchExitCode = 0;
    if (copy) {
        WaitForSingleObject(copy.Get(), INFINITE);
        GetExitCodeProcess(copy.Get(), &m_relaunchExitCode);
    }
    return TRUE;
}

int CSetupEngine::ReleaseResources() {
    if (m_instanceMutex) {
        ReleaseMutex(m_instanceMutex);
        CloseHandle(m_instanceMutex);
        m_instanceMutex = nullptr;
    }
    if (!m_context.packageFolder.IsEmpty()) DeleteDirectoryTree(m_context.packageFolder.Wide(), nullptr);
    return DeleteSelf();
}

int CSetupEngine::DeleteSelf() {
    if (m_context.mode != RUNMODE_UNINSTALL || !(m_isUninstallCopy == 1 || m_deleteSelf == 1)) return 1;
    wchar_t self[MAX_PATH], shell[MAX_PATH];
    ModuleFileName(self);
    // The command interpreter of the system folder, never one found by a search.
    if (!self[0] || !GetSystemProgramPath(L"cmd.exe", shell, MAX_PATH)) return 0;
    MoveFileExW(self, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);  // fall-back if del finds it in use
    wchar_t shortPath[MAX_PATH];
    const DWORD n = GetShortPathNameW(self, shortPath, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 0;
    wchar_t command[520];
    SafeFormatW(command, 520, L"\"%ls\" /c del \"%ls\"", shell, shortPath);
    CHandle process, thread;
    if (!StartHiddenProcess(command, true, process.Out(), thread.Out())) return 0;
    SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
    SetFileAttributesW(self, FILE_ATTRIBUTE_NORMAL);
    SetPriorityClass(process.Get(), IDLE_PRIORITY_CLASS);
    ResumeThread(thread.Get());
    return 1;
}
