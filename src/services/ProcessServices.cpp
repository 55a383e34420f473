#include "ProcessServices.h"
#include "../support/Handles.h"
#include "../support/SafeString.h"
#include "../support/SystemInfo.h"
#include <psapi.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <cstring>

namespace {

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

}  // namespace

WBRESULT StartProgram(const wchar_t* file, const wchar_t* parameters, int hidden, HANDLE* process) {
    SHELLEXECUTEINFOW info;
    std::memset(&info, 0, sizeof info);
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpFile = file;
    info.lpParameters = (parameters && *parameters) ? parameters : L"";
    info.nShow = hidden ? SW_HIDE : SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) return GetLastError();
    *process = info.hProcess;
    return WB_OK;
}

WBRESULT RunProgram(const wchar_t* file, const wchar_t* parameters, int hidden, DWORD waitMs) {
    CHandle process;
    const WBRESULT r = StartProgram(file, parameters, hidden, process.Out());
    if (r != WB_OK) return r;
    if (waitMs && process) WaitForSingleObject(process.Get(), waitMs);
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

HWND FindProcessTopWindow(DWORD processId) {
    for (HWND w = GetTopWindow(nullptr); w; w = GetWindow(w, GW_HWNDNEXT)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == processId) return w;
    }
    return nullptr;
}

bool EndProcessById(DWORD processId) {
    EnablePrivilege(SE_DEBUG_NAME, true);
    CHandle process(OpenWithFallback(PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE,
                                     PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, processId));
    if (!process) return false;
    if (HWND w = FindProcessTopWindow(processId)) {
        PostMessageW(w, WM_CLOSE, 0, 0);
        PostMessageW(w, WM_QUIT, 0, 0);
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        TerminateProcess(process.Get(), 0);
        Sleep(100);
        DWORD code = 0;
        if (GetExitCodeProcess(process.Get(), &code) && code != STILL_ACTIVE) return true;
    }
    // Last resort: the system's own tool, by its full path in the system folder.
    wchar_t taskkill[MAX_PATH], params[256];
    if (!GetSystemProgramPath(L"taskkill.exe", taskkill, MAX_PATH)) return false;
    SafeFormatW(params, 256, L"/F /PID %u", unsigned(processId));
    return RunProgram(taskkill, params, 1, 500) == WB_OK;
}

WBRESULT KillProcessesByImage(const wchar_t* target) {
    QueryImageName();
    if (!target || !*target) return ERR_INVALID_PARAMETER;
    wchar_t targetName[MAX_PATH];
    FileNamePart(target, targetName, MAX_PATH);
    const bool bareName = CompareNoCaseW(target, targetName) == 0;

    EnablePrivilege(SE_DEBUG_NAME, true);
    DWORD ids[1024];
    DWORD bytes = 0;
    if (!EnumProcesses(ids, sizeof ids, &bytes)) return GetLastError();
    const DWORD self = GetCurrentProcessId();
    for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i) {
        if (ids[i] == 0 || ids[i] == self) continue;
        wchar_t path[MAX_PATH] = L"";
        if (!ReadImagePath(ids[i], path, MAX_PATH)) continue;
        bool match = CompareNoCaseW(path, target) == 0;
        if (!match && bareName) {
            wchar_t imageName[MAX_PATH];
            FileNamePart(path, imageName, MAX_PATH);
            match = CompareNoCaseW(imageName, targetName) == 0;
        }
        if (match) EndProcessById(ids[i]);
    }
    return WB_OK;
}
