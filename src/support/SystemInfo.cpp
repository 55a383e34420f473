/*
 * Answers questions about the running Windows (version, bitness, language) and controls how the
 * process reaches its system folder and DLLs. Calls that some Windows versions lack are looked up
 * at run time and have a fallback when missing. File system redirection is tracked per thread by
 * nested Off and On scopes, and GetSystemModule opens an On scope around its loads so that they
 * work from inside an Off scope. A scope must therefore be closed on the thread that opened it.
 */
#include "SystemInfo.h"
#include "Buffer.h"
#include "SafeString.h"
#include "SetupLog.h"
#include <rpc.h>
#include <cstring>
#include <new>

namespace {

// Looked up by name because a static import that an older kernel32 lacks would keep the program
// from starting.
FARPROC KernelProc(const char* name) {
    HMODULE k32 = GetModuleHandleA("kernel32.dll");
    return k32 ? GetProcAddress(k32, name) : nullptr;
}

}  // namespace

// Maps version numbers to the program's own code, or -1 for a version it does not list. Any
// product type other than workstation counts as a server: 6.1 gives 0x229 for a workstation and
// 0x230 for a server.
int MapOsVersion(DWORD major, DWORD minor, DWORD platformId, BYTE productType) {
    const bool workstation = productType == VER_NT_WORKSTATION;
    // Windows NT 4.0 and Windows 95 both report 4.0, so only the platform id tells them apart.
    if (major == 4) {
        if (minor == 0 && platformId == VER_PLATFORM_WIN32_NT) return 0x104;
        if (minor == 0 && platformId == VER_PLATFORM_WIN32_WINDOWS) return 0x95;
        if (minor == 10) return 0x98;
        return -1;
    }
    if (major == 5) {
        if (minor == 0) return 0x120;
        if (minor == 1) return 0x121;
        // A 5.2 workstation shares the code of 5.1.
        if (minor == 2) return workstation ? 0x121 : 0x123;
        return -1;
    }
    if (major == 6) {
        switch (minor) {
        case 0: return workstation ? 0x225 : 0x228;
        case 1: return workstation ? 0x229 : 0x230;
        case 2: return workstation ? 0x408 : 0x409;
        case 3: return workstation ? 0x603 : 0x604;
        default: return -1;
        }
    }
    // Windows 11 also reports 10.0, so it gets the same code as Windows 10; the build number is
    // not looked at.
    if (major == 10 && minor == 0) return workstation ? 0x1000 : 0x1001;
    return -1;
}

// Combines two sources: GetVersionExW may report an older version to a program whose manifest does
// not name the current one, while RtlGetNtVersionNumbers gives the real numbers but no product
// type. If both fail, the zeroed structure has major 0 and the result is -1.
int GetOsVersionCode() {
    typedef void(WINAPI * RtlGetNtVersionNumbersFn)(DWORD*, DWORD*, DWORD*);
    static bool looked = false;
    static RtlGetNtVersionNumbersFn rtlVersion = nullptr;
    if (!looked) {
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        rtlVersion = ntdll ? reinterpret_cast<RtlGetNtVersionNumbersFn>(
                                 reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetNtVersionNumbers")))
                           : nullptr;
        looked = true;
    }
    OSVERSIONINFOEXW info;
    std::memset(&info, 0, sizeof info);
    info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
    bool queried = GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info)) != FALSE;
    // Systems that do not know the extended structure accept the shorter one, told apart by its
    // size field.
    if (!queried) {
        info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
        queried = GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info)) != FALSE;
    }
    if (rtlVersion) {
        DWORD major = 0, minor = 0, build = 0;
        rtlVersion(&major, &minor, &build);
        info.dwMajorVersion = major;
        info.dwMinorVersion = minor;
        // The high bits of this build value hold flags, not part of the number.
        info.dwBuildNumber = build & 0xFFFF;
        // With no product type to go by, a workstation is assumed.
        if (!queried) {
            info.wProductType = VER_NT_WORKSTATION;
            info.dwPlatformId = VER_PLATFORM_WIN32_NT;
        }
    }
    return MapOsVersion(info.dwMajorVersion, info.dwMinorVersion, info.dwPlatformId, info.wProductType);
}

// GetNativeSystemInfo is needed because GetSystemInfo describes the emulated x86 processor to a
// 32-bit process. Where the call is missing the answer is false.
bool IsNative64BitOs() {
    typedef void(WINAPI * GetNativeSystemInfoFn)(SYSTEM_INFO*);
    auto fn = reinterpret_cast<GetNativeSystemInfoFn>(reinterpret_cast<void*>(KernelProc("GetNativeSystemInfo")));
    if (!fn) return false;
    SYSTEM_INFO si;
    std::memset(&si, 0, sizeof si);
    fn(&si);
    return si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
           si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64;
}

// True only for a 32-bit process on 64-bit Windows; a missing or failed call counts as false.
bool IsWow64Process32() {
    typedef BOOL(WINAPI * IsWow64ProcessFn)(HANDLE, BOOL*);
    auto fn = reinterpret_cast<IsWow64ProcessFn>(reinterpret_cast<void*>(KernelProc("IsWow64Process")));
    BOOL wow = FALSE;
    return fn && fn(GetCurrentProcess(), &wow) && wow;
}

// Only the outermost Off switches: two nested calls take offDepth from 0 to 1, which disables,
// then to 2, which does nothing. Inside an On scope the depth is counted but redirection stays on.
// The depth rises even when nothing is switched, so each Leave still has its Enter.
void EnterRedirectionOff(Wow64ThreadState* state, const Wow64Switch& fns) {
    if (state->offDepth++ > 0 || state->onDepth > 0 || !fns.disable) return;
    // off records whether the switch took effect, so saved is handed back only after a successful
    // disable.
    state->off = fns.disable(&state->saved) != FALSE;
}

void LeaveRedirectionOff(Wow64ThreadState* state, const Wow64Switch& fns) {
    // A Leave without an Enter is ignored instead of wrapping the count.
    if (state->offDepth == 0 || --state->offDepth > 0) return;
    // If the revert fails, off stays true, so the state still matches the thread.
    if (state->off && fns.revert && fns.revert(state->saved)) state->off = false;
}

void EnterRedirectionOn(Wow64ThreadState* state, const Wow64Switch& fns) {
    // Only the outermost On switches, and only when an Off scope turned it off.
    if (state->onDepth++ > 0 || !state->off || !fns.revert) return;
    if (fns.revert(state->saved)) state->off = false;
}

// Leaving the outermost On turns redirection off again only if an Off scope is still open around
// it; that Off scope's own Leave then reverts with the newly saved value.
void LeaveRedirectionOn(Wow64ThreadState* state, const Wow64Switch& fns) {
    if (state->onDepth == 0 || --state->onDepth > 0) return;
    if (state->offDepth > 0 && !state->off && fns.disable) state->off = fns.disable(&state->saved) != FALSE;
}

namespace {

// The system's switch: only a 32-bit process on 64-bit Windows has one.
const Wow64Switch& SystemSwitch() {
    static const Wow64Switch fns = [] {
        Wow64Switch f;
        if (!IsNative64BitOs()) return f;
        f.disable = reinterpret_cast<decltype(f.disable)>(reinterpret_cast<void*>(KernelProc("Wow64DisableWow64FsRedirection")));
        f.revert = reinterpret_cast<decltype(f.revert)>(reinterpret_cast<void*>(KernelProc("Wow64RevertWow64FsRedirection")));
        // Both functions or neither: a disable without its revert could not be undone.
        if (!f.disable || !f.revert) f = Wow64Switch();
        return f;
    }();
    return fns;
}

void WINAPI FreeThreadState(void* state) { delete static_cast<Wow64ThreadState*>(state); }

// Each thread's own state, freed when the thread ends. (A fiber-local slot for
// its callback; the compiler's thread_local needs a threading runtime.) A
// state shared between threads could act on the wrong system folder: without
// one of its own the process ends, as the runtime's thread-local storage
// ended it when it could not allocate.
Wow64ThreadState& ThreadState() {
    // The slot number is shared by the whole process; the value behind it belongs to the calling
    // thread and is null on its first use.
    static const DWORD slot = FlsAlloc(FreeThreadState);
    auto* state = slot == FLS_OUT_OF_INDEXES ? nullptr : static_cast<Wow64ThreadState*>(FlsGetValue(slot));
    if (!state && slot != FLS_OUT_OF_INDEXES) {
        state = new (std::nothrow) Wow64ThreadState();
        // A state that cannot be stored would be lost by the next call together with its depths,
        // so it counts as no state at all.
        if (state && !FlsSetValue(slot, state)) {
            delete state;
            state = nullptr;
        }
    }
    if (!state) {
        LogLine("no thread state for the system folder's redirection: the setup ends");
        TerminateProcess(GetCurrentProcess(), 3);
    }
    return *state;
}

}  // namespace

// Without a switch (a 64-bit process, 32-bit Windows) there is nothing to
// track, and no thread needs a state of its own.
void SetWow64FsRedirection(bool disable) {
    // Each call with true needs a later one with false on the same thread.
    if (!SystemSwitch().disable) return;
    if (disable) EnterRedirectionOff(&ThreadState(), SystemSwitch());
    else LeaveRedirectionOff(&ThreadState(), SystemSwitch());
}

CWow64RedirectionOn::CWow64RedirectionOn() {
    if (SystemSwitch().disable) EnterRedirectionOn(&ThreadState(), SystemSwitch());
}
CWow64RedirectionOn::~CWow64RedirectionOn() {
    if (SystemSwitch().disable) LeaveRedirectionOn(&ThreadState(), SystemSwitch());
}

// A LANGID holds the primary language in its low 10 bits and the sublanguage above them. 0x0804
// splits into 4 and 2 and gives 0; 0x0404 splits into 4 and 1 and gives 2; 0x0409 has primary 9,
// which is not listed, and gives the default 1.
unsigned LanguageIndexFromLangId(LANGID langId) {
    const unsigned primary = langId & 0x3FF;
    const unsigned sub = langId >> 10;
    switch (primary) {
    case 4:
        if (sub == 2) return 0;
        if (sub == 1 || sub == 3 || sub == 4 || sub == 5) return 2;
        return 1;
    case 12: return 3;
    case 25: return 4;
    case 17: return 5;
    case 33: return 6;
    case 7: return 7;
    case 1: return 8;
    case 18: return 9;
    case 63: return 10;
    default: return 1;
    }
}

// Uses the system's default language, not that of the signed-in user.
WBRESULT GetSystemLanguageIndex(unsigned* out) {
    if (!out) return ERR_INVALID_PARAMETER;
    *out = LanguageIndexFromLangId(GetSystemDefaultLangID());
    return WB_OK;
}

void CreateUuidString(char* buffer, size_t capacity) {
    if (!buffer) return;
    // Cleared first, so every early return below leaves an empty string when there is room for
    // one.
    std::memset(buffer, 0, capacity);
    // The text form takes 36 characters and a terminator.
    if (capacity < 37) return;
    UUID uuid;
    // This also turns down RPC_S_UUID_LOCAL_ONLY, an identifier unique only on this computer.
    if (UuidCreate(&uuid) != RPC_S_OK) return;
    RPC_CSTR text = nullptr;
    if (UuidToStringA(&uuid, &text) != RPC_S_OK || !text) return;
    uint32_t length = static_cast<uint32_t>(capacity);
    CopyBytesTerminated(text, static_cast<uint32_t>(std::strlen(reinterpret_cast<char*>(text))), buffer, &length);
    RpcStringFreeA(&text);
}

unsigned GetCurveCoordinateSize(CurveId curve) {
    // Indexed by CurveId, so the sizes must stay in the order of that enumeration.
    static const unsigned sizes[CURVE_COUNT] = {32, 24, 28, 32, 48, 66, 24, 28, 32};
    return curve < CURVE_COUNT ? sizes[curve] : 0;
}

namespace {

// The system folder that holds this process's own kind of DLLs: SysWOW64 for
// a 32-bit process on 64-bit Windows, so a thread with redirection off still
// gets 32-bit modules.
bool NativeSystemFolder(wchar_t* out, size_t capacity) {
    UINT n = 0;
    if (IsWow64Process32()) n = GetSystemWow64DirectoryW(out, static_cast<UINT>(capacity));
    // Both calls return the length without the terminator on success, but the size needed when the
    // buffer is too small, so n >= capacity means the path did not fit.
    if (n == 0 || n >= capacity) n = GetSystemDirectoryW(out, static_cast<UINT>(capacity));
    return n > 0 && n < capacity;
}

// The search flags arrived together with this function, so its presence shows that LoadLibraryExW
// accepts them.
bool HasSearchSystem32() { return KernelProc("SetDefaultDllDirectories") != nullptr; }

}  // namespace

// Returns null when the name is empty or the DLL cannot be loaded from the system folder. Callers
// do not free the module.
HMODULE GetSystemModule(const wchar_t* dllName) {
    if (!dllName || !*dllName) return nullptr;
    // Modules are loaded once and kept for the life of the process.
    if (HMODULE loaded = GetModuleHandleW(dllName)) return loaded;
    // Loading depends on redirection: with it off, a 32-bit process would reach the 64-bit DLLs.
    CWow64RedirectionOn redirection;
    if (HasSearchSystem32()) {
        if (HMODULE h = LoadLibraryExW(dllName, nullptr, 0x00000800 /* LOAD_LIBRARY_SEARCH_SYSTEM32 */))
            return h;
    }
    // Without the flag, or when that load failed, the DLL is named by its full path, so no other
    // folder is searched for it.
    wchar_t path[MAX_PATH];
    if (!NativeSystemFolder(path, MAX_PATH)) return nullptr;
    // The result needs no check: if the backslash does not fit, the name after it does not fit
    // either and the next call returns false.
    SafeConcatW(path, MAX_PATH, L"\\");
    if (!SafeConcatW(path, MAX_PATH, dllName)) return nullptr;
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// Null means that the DLL or the function is missing; ReachedAsNamed in the log code relies on
// this to recognise older systems.
FARPROC GetSystemProc(const wchar_t* dllName, const char* procName) {
    HMODULE h = GetSystemModule(dllName);
    return h ? GetProcAddress(h, procName) : nullptr;
}

// Affects only loads that come after it, so it belongs at the start of the process.
void HardenDllSearch() {
    typedef BOOL(WINAPI * SetDefaultDllDirectoriesFn)(DWORD);
    auto fn = reinterpret_cast<SetDefaultDllDirectoriesFn>(
        reinterpret_cast<void*>(KernelProc("SetDefaultDllDirectories")));
    if (fn && fn(0x00000800 /* LOAD_LIBRARY_SEARCH_SYSTEM32 */)) return;
    typedef BOOL(WINAPI * SetDllDirectoryFn)(LPCWSTR);
    auto setDir = reinterpret_cast<SetDllDirectoryFn>(reinterpret_cast<void*>(KernelProc("SetDllDirectoryW")));
    if (setDir) setDir(L"");  // at least drop the current directory from the search
}

// Builds the path without checking that the program exists. In a 32-bit process on 64-bit Windows,
// the thread's redirection decides which folder the path reaches when it is used. After a false
// result, out may hold a cut path.
bool GetSystemProgramPath(const wchar_t* exeName, wchar_t* out, size_t capacity) {
    if (!exeName || !*exeName || !out || !capacity) return false;
    out[0] = 0;
    const UINT n = GetSystemDirectoryW(out, static_cast<UINT>(capacity));
    if (n == 0 || n >= capacity) return false;
    return SafeConcatW(out, capacity, L"\\") && SafeConcatW(out, capacity, exeName);
}

// Wine's ntdll exports this function; the one in Windows does not.
bool IsRunningUnderWine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

uint32_t SecureRandom32() {
    typedef BOOLEAN(WINAPI * GenRandomFn)(PVOID, ULONG);
    // SystemFunction036 is the name under which advapi32 exports RtlGenRandom; it is looked up
    // once.
    static GenRandomFn genRandom = reinterpret_cast<GenRandomFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"advapi32.dll"), "SystemFunction036")));
    uint32_t value = 0;
    if (genRandom && genRandom(&value, sizeof value)) return value;
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<uint32_t>(counter.QuadPart) ^ (GetCurrentProcessId() << 16) ^ GetTickCount();
}
