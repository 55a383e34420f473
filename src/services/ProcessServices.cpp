#include "ProcessServices.h"
#include "../support/Buffer.h"
#include "../support/SafeString.h"
#include "../support/SystemInfo.h"
#include "RestartSafety.h"
#include <psapi.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <cstring>
#include <cwchar>

namespace {

// How long a window is given to close after WM_CLOSE before the process is ended by force.
constexpr DWORD kCloseGraceMs = 2000;
// EnumProcesses is read with 1,024 ids first and at most this many in the end.
constexpr DWORD kFirstProcessIds = 1024;
constexpr DWORD kMaxProcessIds = 1024 * 1024;

volatile LONG g_childRequestedRestart = 0;

WBRESULT LastErrorOr(WBRESULT fallback) {
    const DWORD err = GetLastError();
    return err ? err : fallback;
}

typedef BOOL(WINAPI* QueryFullProcessImageNameFn)(HANDLE, DWORD, LPWSTR, PDWORD);

QueryFullProcessImageNameFn QueryImageName() {
    static bool looked = false;
    static QueryFullProcessImageNameFn fn = nullptr;
    if (!looked) {
        HMODULE k32 = GetModuleHandleA("kernel32.dll");
        fn = k32 ? reinterpret_cast<QueryFullProcessImageNameFn>(
                       reinterpret_cast<void*>(GetProcAddress(k32, "QueryFullProcessImageNameW")))
                 : nullptr;
        looked = true;
    }
    return fn;
}

HANDLE OpenWithFallback(DWORD access, DWORD limitedAccess, DWORD pid) {
    HANDLE h = OpenProcess(access, FALSE, pid);
    if (!h) h = OpenProcess(limitedAccess, FALSE, pid);
    return h;
}

bool ReadImagePath(DWORD pid, wchar_t* path, DWORD capacity) {
    CHandle process(OpenWithFallback(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ,
                                     PROCESS_QUERY_LIMITED_INFORMATION, pid));
    if (!process) return false;
    if (GetModuleFileNameExW(process.Get(), nullptr, path, capacity)) return true;
    DWORD size = capacity;
    QueryFullProcessImageNameFn query = QueryImageName();
    return query && query(process.Get(), 0, path, &size);
}

// The file-name part of a path; a trailing backslash is dropped first, so a
// folder path yields the folder's name.
void FileNamePart(const wchar_t* path, wchar_t* out, size_t capacity) {
    SafeCopyW(out, capacity, path);
    size_t len = wcslen(out);
    if (len && out[len - 1] == L'\\') out[len - 1] = 0;
    PathStripPathW(out);
    len = wcslen(out);
    if (len && out[len - 1] == L'\\') out[len - 1] = 0;
}

// Whether the image of `pid` is the target: the same file, or for a bare
// name a file of that name anywhere.
bool ImageMatches(DWORD pid, const wchar_t* target, const wchar_t* targetName, bool bareName) {
    wchar_t path[MAX_PATH] = L"";
    if (!ReadImagePath(pid, path, MAX_PATH)) return false;
    if (bareName) {
        wchar_t imageName[MAX_PATH];
        FileNamePart(path, imageName, MAX_PATH);
        return SameFilePath(imageName, targetName);
    }
    wchar_t image[MAX_PATH];
    NormalizeImagePath(path, image, MAX_PATH);
    return SameFilePath(image, target);
}

// Gives the process's window a chance to close on its own (to save its work).
void AskWindowToClose(HANDLE process, DWORD processId) {
    HWND w = FindProcessTopWindow(processId);
    if (!w) return;
    PostMessageW(w, WM_CLOSE, 0, 0);
    PostMessageW(w, WM_QUIT, 0, 0);
    WaitForSingleObject(process, kCloseGraceMs);
}

bool HasEnded(HANDLE process) {
    DWORD code = 0;
    return GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
}

bool TerminateWithRetries(HANDLE process) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (HasEnded(process)) return true;
        TerminateProcess(process, 0);
        WaitForSingleObject(process, 100);
    }
    return HasEnded(process);
}

// Last resort: the system's own tool, by its full path in the system folder.
bool RunTaskkill(DWORD processId) {
    wchar_t taskkill[MAX_PATH], params[256];
    if (!GetSystemProgramPath(L"taskkill.exe", taskkill, MAX_PATH)) return false;
    SafeFormatW(params, 256, L"/F /PID %u", unsigned(processId));
    return RunProgram(taskkill, params, 1, 500) == WB_OK;
}

typedef int(WINAPI* CompareStringOrdinalFn)(LPCWCH, int, LPCWCH, int, BOOL);

CompareStringOrdinalFn CompareOrdinal() {
    static bool looked = false;
    static CompareStringOrdinalFn fn = nullptr;
    if (!looked) {
        HMODULE k32 = GetModuleHandleA("kernel32.dll");
        fn = k32 ? reinterpret_cast<CompareStringOrdinalFn>(
                       reinterpret_cast<void*>(GetProcAddress(k32, "CompareStringOrdinal")))
                 : nullptr;
        looked = true;
    }
    return fn;
}

}  // namespace

bool IsBareFileName(const wchar_t* file) {
    return file && *file && !wcspbrk(file, L"\\/:");
}

namespace {

bool HasExtension(const std::wstring& name) {
    const size_t dot = name.rfind(L'.');
    return dot != std::wstring::npos && dot + 1 < name.size();
}

// The names tried in each place: as given when it has an extension, else
// with the extensions of programs the shell starts, in its order.
std::vector<std::wstring> CandidateNames(const std::wstring& name) {
    if (HasExtension(name)) return {name};
    std::vector<std::wstring> names;
    for (const wchar_t* ext : {L".exe", L".com", L".bat", L".cmd"}) names.push_back(name + ext);
    return names;
}

bool IsFullLocalOrSharePath(const std::wstring& path) {
    const bool drive = path.size() >= 3 && iswalpha(path[0]) && path[1] == L':' && path[2] == L'\\';
    const bool share = path.size() >= 3 && path[0] == L'\\' && path[1] == L'\\' && path[2] != L'?' && path[2] != L'.';
    return drive || share;
}

std::wstring Joined(const std::wstring& folder, const std::wstring& name) {
    if (folder.empty()) return std::wstring();
    return folder.back() == L'\\' ? folder + name : folder + L'\\' + name;
}

}  // namespace

bool FindBareProgram(const std::wstring& name, const ProgramPlaces& places, std::wstring* out) {
    if (!IsBareFileName(name.c_str())) return false;
    const std::vector<std::wstring> names = CandidateNames(name);
    for (const std::wstring* folder : {&places.systemFolder, &places.windowsFolder}) {
        if (folder->empty()) continue;
        for (const std::wstring& n : names) {
            const std::wstring path = Joined(*folder, n);
            if (places.isFile(path)) return (*out = path, true);
        }
    }
    if (places.appPath) {
        // Registered by an administrator under the name the shell looks up.
        const std::wstring registered = places.appPath(HasExtension(name) ? name : name + L".exe");
        if (IsFullLocalOrSharePath(registered) && places.isFile(registered)) return (*out = registered, true);
    }
    for (const std::wstring& folder : places.pathFolders) {
        // A relative entry names the current folder's neighbours: never searched.
        if (!IsFullLocalOrSharePath(folder)) continue;
        for (const std::wstring& n : names) {
            const std::wstring path = Joined(folder, n);
            if (places.isFile(path) && places.protectedPlace && places.protectedPlace(path))
                return (*out = path, true);
        }
    }
    return false;
}

namespace {

// The machine's PATH may run to thousands of characters: sized as asked.
std::wstring Expanded(const std::wstring& text) {
    const DWORD need = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    if (need == 0 || need > 64 * 1024) return std::wstring();
    std::wstring out(need, L'\0');
    const DWORD n = ExpandEnvironmentStringsW(text.c_str(), &out[0], need);
    if (n == 0 || n > need) return std::wstring();
    out.resize(wcsnlen(out.c_str(), out.size()));
    return out;
}

// A string value of HKLM, expanded when it is REG_EXPAND_SZ; "" without one.
std::wstring MachineString(const wchar_t* subkey, const wchar_t* value) {
    HKEY raw = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, KEY_QUERY_VALUE, &raw) != ERROR_SUCCESS) return std::wstring();
    CRegKey key(raw);
    DWORD type = 0, bytes = 0;
    if (RegQueryValueExW(key.Get(), value, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || bytes > 64 * 1024)
        return std::wstring();
    std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key.Get(), value, nullptr, &type, reinterpret_cast<BYTE*>(&text[0]), &bytes) != ERROR_SUCCESS)
        return std::wstring();
    text.resize(wcsnlen(text.c_str(), text.size()));
    return type == REG_EXPAND_SZ ? Expanded(text) : text;
}

std::wstring Unquoted(std::wstring text) {
    while (!text.empty() && (text.back() == L' ' || text.back() == L'\t')) text.pop_back();
    size_t start = 0;
    while (start < text.size() && (text[start] == L' ' || text[start] == L'\t')) ++start;
    text.erase(0, start);
    if (text.size() >= 2 && text.front() == L'"' && text.back() == L'"') text = text.substr(1, text.size() - 2);
    return text;
}

bool IsPlainFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

bool MachineProgramPlaces(ProgramPlaces* places) {
    wchar_t folder[MAX_PATH];
    if (!ProgramSystemFolder(folder, MAX_PATH)) return false;
    places->systemFolder = folder;
    const UINT n = GetSystemWindowsDirectoryW(folder, MAX_PATH);
    places->windowsFolder = n > 0 && n < MAX_PATH ? folder : L"";
    places->appPath = [](const std::wstring& name) {
        const std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + name;
        return Unquoted(MachineString(key.c_str(), nullptr));
    };
    // The system's own PATH, never a user's additions to it.
    const std::wstring path =
        MachineString(L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", L"Path");
    places->pathFolders.clear();
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find(L';', start);
        if (end == std::wstring::npos) end = path.size();
        const std::wstring entry = Unquoted(path.substr(start, end - start));
        if (!entry.empty()) places->pathFolders.push_back(entry);
        start = end + 1;
    }
    places->isFile = IsPlainFile;
    places->protectedPlace = [](const std::wstring& file) { return ProgramPlaceIsProtected(file.c_str()); };
    return true;
}

// A program (or a command script) starts in its own folder, as Explorer and
// shortcuts start programs: what it writes by a relative path lands beside
// it, never in the setup's current folder. A document keeps the setup's
// current folder (the system folder): the program that opens it is
// another's, and a document's folder may be anyone's.
std::wstring StartFolderOf(const std::wstring& program) {
    const size_t slash = program.rfind(L'\\');
    if (PathIsRelativeW(program.c_str()) || slash == std::wstring::npos) return std::wstring();
    const wchar_t* ext = PathFindExtensionW(program.c_str());
    bool runs = false;
    for (const wchar_t* e : {L".exe", L".com", L".bat", L".cmd"}) runs = runs || _wcsicmp(ext, e) == 0;
    if (!runs) return std::wstring();
    return program.substr(0, slash == 2 ? 3 : slash);
}

bool ProgramSystemFolder(wchar_t* out, size_t capacity) {
    UINT n = 0;
    if (IsWow64Process32()) n = GetSystemWow64DirectoryW(out, UINT(capacity));
    if (n == 0 || n >= capacity) n = GetSystemDirectoryW(out, UINT(capacity));
    return n > 0 && n < capacity;
}

WBRESULT StartProgram(const wchar_t* file, const wchar_t* parameters, int hidden, HANDLE* process) {
    if (!file || !*file) return ERR_INVALID_PARAMETER;
    std::wstring program = file;
    if (IsBareFileName(file)) {
        ProgramPlaces places;
        if (!MachineProgramPlaces(&places)) return LastErrorOr(ERR_GENERAL_FAILURE);
        if (!FindBareProgram(file, places, &program)) return ERROR_FILE_NOT_FOUND;
    }
    const std::wstring directory = StartFolderOf(program);
    SHELLEXECUTEINFOW info;
    std::memset(&info, 0, sizeof info);
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpFile = program.c_str();
    info.lpDirectory = directory.empty() ? nullptr : directory.c_str();
    info.lpParameters = (parameters && *parameters) ? parameters : L"";
    info.nShow = hidden ? SW_HIDE : SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) return GetLastError();
    *process = info.hProcess;
    return WB_OK;
}

WBRESULT RunProgram(const wchar_t* file, const wchar_t* parameters, int hidden, DWORD waitMs, DWORD* exitCode) {
    if (exitCode) *exitCode = STILL_ACTIVE;
    CHandle process;
    const WBRESULT r = StartProgram(file, parameters, hidden, process.Out());
    if (r != WB_OK) return r;
    if (!waitMs || !process) return WB_OK;
    if (WaitForSingleObject(process.Get(), waitMs) == WAIT_OBJECT_0 && exitCode)
        GetExitCodeProcess(process.Get(), exitCode);
    return WB_OK;
}

bool StartHiddenProcess(wchar_t* commandLine, bool suspended, HANDLE* process, HANDLE* thread) {
    STARTUPINFOW si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi;
    std::memset(&pi, 0, sizeof pi);
    // A console tool needs no console of its own here: without one nothing can show, and nothing waits on it.
    const DWORD flags = CREATE_NO_WINDOW | (suspended ? CREATE_SUSPENDED : 0);
    if (!CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE, flags, nullptr,
                        nullptr, &si, &pi))
        return false;
    *process = pi.hProcess;
    *thread = pi.hThread;
    return true;
}

bool EnablePrivilege(const wchar_t* privilegeName, bool enable) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &raw)) return false;
    CHandle token(raw);
    TOKEN_PRIVILEGES tp;
    std::memset(&tp, 0, sizeof tp);
    if (!LookupPrivilegeValueW(nullptr, privilegeName, &tp.Privileges[0].Luid)) return false;
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    if (!AdjustTokenPrivileges(token.Get(), FALSE, &tp, sizeof tp, nullptr, nullptr)) return false;
    return GetLastError() != ERROR_NOT_ALL_ASSIGNED;
}

CPrivilegeScope::CPrivilegeScope(const wchar_t* privilegeName) {
    std::memset(&m_previous, 0, sizeof m_previous);
    // Reading the previous state needs TOKEN_QUERY besides the right to adjust.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, m_token.Out())) return;
    TOKEN_PRIVILEGES tp;
    std::memset(&tp, 0, sizeof tp);
    if (!LookupPrivilegeValueW(nullptr, privilegeName, &tp.Privileges[0].Luid)) return;
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    DWORD length = 0;
    if (!AdjustTokenPrivileges(m_token.Get(), FALSE, &tp, sizeof m_previous, &m_previous, &length)) {
        m_previous.PrivilegeCount = 0;
        return;
    }
    m_held = GetLastError() != ERROR_NOT_ALL_ASSIGNED;
}

CPrivilegeScope::~CPrivilegeScope() {
    // PreviousState lists only what the call changed: an already enabled privilege stays enabled.
    if (m_token && m_previous.PrivilegeCount)
        AdjustTokenPrivileges(m_token.Get(), FALSE, &m_previous, 0, nullptr, nullptr);
}

HWND FindProcessTopWindow(DWORD processId) {
    for (HWND w = GetTopWindow(nullptr); w; w = GetWindow(w, GW_HWNDNEXT)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == processId) return w;
    }
    return nullptr;
}

bool EndProcessById(DWORD processId) {
    CPrivilegeScope debug(SE_DEBUG_NAME);
    CHandle process(OpenWithFallback(PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE,
                                     PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE,
                                     processId));
    if (!process) return false;
    AskWindowToClose(process.Get(), processId);
    if (TerminateWithRetries(process.Get())) return true;
    return RunTaskkill(processId);
}

WBRESULT ListProcessIds(CHeapBlock* ids, DWORD* count, EnumProcessIdsFn enumerate) {
    *count = 0;
    for (DWORD capacity = kFirstProcessIds;; capacity *= 2) {
        const DWORD bytes = capacity * sizeof(DWORD);
        if (AllocBuffer(ids->Out(), nullptr, bytes) != WB_OK) return ERR_OUT_OF_MEMORY;
        DWORD returned = 0;
        if (!enumerate(ids->As<DWORD>(), bytes, &returned)) return LastErrorOr(ERR_GENERAL_FAILURE);
        // A full buffer may have cut the list short; at the cap what came back is used.
        if (returned < bytes || capacity >= kMaxProcessIds) {
            *count = returned / sizeof(DWORD);
            return WB_OK;
        }
    }
}

void NormalizeImagePath(const wchar_t* path, wchar_t* out, size_t capacity) {
    wchar_t full[MAX_PATH];
    const DWORD n = GetFullPathNameW(path, MAX_PATH, full, nullptr);
    if (n == 0 || n >= MAX_PATH) SafeCopyW(full, MAX_PATH, path);
    // Only a name with a tilde can be an 8.3 alias that differs from its long name.
    if (wcschr(full, L'~')) {
        const DWORD m = GetLongPathNameW(full, out, DWORD(capacity));
        if (m > 0 && m < capacity) return;
    }
    SafeCopyW(out, capacity, full);
}

bool SameFilePath(const wchar_t* a, const wchar_t* b) {
    // File names compare by the system's upper-case table, as the file system does.
    if (CompareStringOrdinalFn compare = CompareOrdinal()) return compare(a, -1, b, -1, TRUE) == CSTR_EQUAL;
    return CompareNoCaseW(a, b) == 0;
}

WBRESULT KillProcessesByImage(const wchar_t* target) {
    QueryImageName();
    if (!target || !*target) return ERR_INVALID_PARAMETER;
    wchar_t targetName[MAX_PATH], targetPath[MAX_PATH];
    FileNamePart(target, targetName, MAX_PATH);
    const bool bareName = CompareNoCaseW(target, targetName) == 0;
    NormalizeImagePath(target, targetPath, MAX_PATH);

    CPrivilegeScope debug(SE_DEBUG_NAME);
    CHeapBlock ids;
    DWORD count = 0;
    const WBRESULT listed = ListProcessIds(&ids, &count, EnumProcesses);
    if (listed != WB_OK) return listed;
    const DWORD self = GetCurrentProcessId();
    for (DWORD i = 0; i < count; ++i) {
        const DWORD pid = ids.As<DWORD>()[i];
        if (pid == 0 || pid == self) continue;
        if (ImageMatches(pid, targetPath, targetName, bareName)) EndProcessById(pid);
    }
    return WB_OK;
}

bool IsRestartExitCode(DWORD exitCode) {
    return exitCode == ERROR_SUCCESS_REBOOT_REQUIRED || exitCode == ERROR_SUCCESS_REBOOT_INITIATED;
}

void NoteChildExitCode(DWORD exitCode) {
    if (IsRestartExitCode(exitCode)) InterlockedExchange(&g_childRequestedRestart, 1);
}

bool ChildRequestedRestart() { return g_childRequestedRestart != 0; }

WBRESULT RestartComputer() {
    CPrivilegeScope shutdown(SE_SHUTDOWN_NAME);
    // Open applications are asked to close (not forced), with no countdown.
    if (InitiateSystemShutdownExW(nullptr, nullptr, 0, FALSE, TRUE,
                                  SHTDN_REASON_MAJOR_APPLICATION | SHTDN_REASON_MINOR_INSTALLATION |
                                      SHTDN_REASON_FLAG_PLANNED))
        return WB_OK;
    return LastErrorOr(ERR_GENERAL_FAILURE);
}
