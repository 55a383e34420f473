/*
 * Shared helpers for the test programs: temporary folders and files, child processes, waiting, and
 * the list of file operations Windows keeps for the next restart. Objects such as TempDir and
 * ChildProcess clean up in their destructors, so a test that stops early leaves little behind.
 * Waits on processes and conditions pass through Scaled, which lets one environment variable
 * stretch them on a slow machine. Names come from random numbers so that runs at the same time do
 * not meet.
 */
#include "TestUtil.h"
#include "support/SystemInfo.h"
#include <shlobj.h>
#include <aclapi.h>
#include <sddl.h>
#include <cstdio>

namespace wbtest {

std::wstring BinDir() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path);
    return p.substr(0, p.find_last_of(L'\\'));
}

std::wstring BinPath(const wchar_t* name) { return BinDir() + L"\\" + name; }

// Returns the folder's default location, even if the user has moved it, or an empty string when
// the lookup fails.
std::wstring ShellFolder(int csidl) {
    wchar_t path[MAX_PATH] = L"";
    SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_DEFAULT, path);
    return path;
}

// 64-bit Windows keeps 32-bit programs in a folder of their own; on 32-bit Windows the ordinary
// Program Files folder is the one.
std::wstring ProgramFiles32() {
    return ShellFolder(IsNative64BitOs() ? CSIDL_PROGRAM_FILESX86 : CSIDL_PROGRAM_FILES);
}

// Creating a directory fails if the name is taken, so success means that the folder is new and
// belongs to this object. After 100 failed attempts m_path stays empty, and the destructor then
// removes nothing.
TempDir::TempDir() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    for (int attempt = 0; attempt < 100; ++attempt) {
        wchar_t name[64];
        swprintf(name, 64, L"wbtest_%08x", unsigned(SecureRandom32()));
        // GetTempPathW ends its result with a backslash, so the name is appended directly.
        std::wstring candidate = std::wstring(temp) + name;
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            m_path = candidate;
            return;
        }
    }
}

TempDir::~TempDir() {
    if (!m_path.empty()) RemoveTree(m_path);
}

// Replaces any existing content. The file is not shared while open, and a write that stores fewer
// bytes than asked counts as a failure.
bool WriteFileBytes(const std::wstring& path, const std::string& bytes) {
    CFileHandle f(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (!f) return false;
    DWORD written = 0;
    return WriteFile(f.Get(), bytes.data(), DWORD(bytes.size()), &written, nullptr) && written == bytes.size();
}

bool ReadFileBytes(const std::wstring& path, std::string* bytes) {
    // Sharing read, write and delete lets the file be read while another process still has it open
    // for writing.
    CFileHandle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr));
    if (!f) return false;
    bytes->clear();
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(f.Get(), buffer, sizeof buffer, &got, nullptr) && got) bytes->append(buffer, got);
    return true;
}

// Gives the file's access list as SDDL text for comparison. Failures come back as text in
// parentheses, which no valid SDDL equals.
std::string DaclText(const std::wstring& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS)
        return "(unreadable)";
    // dacl points into sd, so freeing sd releases both.
    CLocalMem owner(sd);
    wchar_t* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                              nullptr))
        return "(unconvertible)";
    CLocalMem textOwner(text);
    std::string narrow;
    for (const wchar_t* c = text; *c; ++c) narrow += char(*c);  // SDDL is ASCII
    return narrow;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void RemoveTree(const std::wstring& path) {
    const DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return;
    // A read-only file or folder cannot be deleted, so the attributes are cleared first. The
    // checks below use the attributes read before this.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileW(path.c_str());
        return;
    }
    // A junction or directory link is removed itself, without going into it; otherwise the files
    // it points to would be deleted as well.
    if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW data;
        // The search handle closes at the end of this block. Left open, it would keep the folder
        // in use when RemoveDirectoryW is called.
        CFindHandle find(FindFirstFileW((path + L"\\*").c_str(), &data));
        if (find) {
            do {
                if (!wcscmp(data.cFileName, L".") || !wcscmp(data.cFileName, L"..")) continue;
                RemoveTree(path + L"\\" + data.cFileName);
            } while (FindNextFileW(find.Get(), &data));
        }
    }
    RemoveDirectoryW(path.c_str());
}

// Multiplies a timeout by WB_TEST_TIME_SCALE, read once per process: with 3, 20000 ms becomes
// 60000. A value that is unset, too long, not a number or outside 1 to 100 counts as 1.
DWORD Scaled(DWORD ms) {
    static const DWORD scale = [] {
        wchar_t text[16] = L"";
        const DWORD n = GetEnvironmentVariableW(L"WB_TEST_TIME_SCALE", text, 16);
        const long value = (n > 0 && n < 16) ? wcstol(text, nullptr, 10) : 1;
        return DWORD(value >= 1 && value <= 100 ? value : 1);
    }();
    if (ms == INFINITE) return ms;
    // The result is capped just below INFINITE, so a large timeout neither wraps round to a short
    // one nor turns into an endless wait.
    return ms > (INFINITE - 1) / scale ? INFINITE - 1 : ms * scale;
}

bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs) {
    timeoutMs = Scaled(timeoutMs);
    const DWORD start = GetTickCount();
    for (;;) {
        if (condition()) return true;
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // is 32 ms. The condition is tried once more at the end because it may have come true
        // since the last look.
        if (GetTickCount() - start >= timeoutMs) return condition();
        Sleep(20);
    }
}

ChildProcess::~ChildProcess() {
    if (Running()) {
        TerminateProcess(m_process.Get(), 1);
        // Termination finishes after the call returns, so wait for it; until then the program file
        // is still in use and its folder cannot be removed.
        WaitForSingleObject(m_process.Get(), Scaled(5000));
    }
}

bool ChildProcess::Start(const std::wstring& exe, const std::wstring& args) { return Start(exe, args, {}); }

// Starts exe with the caller's environment, changed by env, and optionally inside a job. On
// failure it returns false and leaves m_process and m_pid as they were.
bool ChildProcess::Start(const std::wstring& exe, const std::wstring& args,
                         const std::vector<std::pair<std::wstring, std::wstring>>& env, HANDLE job,
                         DWORD moreFlags, wchar_t* desktop) {
    std::wstring cmd = L"\"" + exe + L"\" " + args;
    std::wstring block;
    if (!env.empty()) {
        wchar_t* current = GetEnvironmentStringsW();
        for (const wchar_t* p = current; *p; p += wcslen(p) + 1) {
            std::wstring entry(p);
            bool replaced = false;
            for (const auto& kv : env)
                if (_wcsnicmp(entry.c_str(), (kv.first + L"=").c_str(), kv.first.size() + 1) == 0) replaced = true;
            if (!replaced) block += entry + L'\0';
        }
        FreeEnvironmentStringsW(current);
        for (const auto& kv : env) block += kv.first + L"=" + kv.second + L'\0';
        // Each entry ends with a zero, and one more zero ends the block.
        block += L'\0';
    }
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.lpDesktop = desktop;
    PROCESS_INFORMATION pi = {};
    // With a job the child starts suspended, so it cannot run code or start processes of its own
    // before it belongs to the job.
    const DWORD flags = (env.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT) | (job ? CREATE_SUSPENDED : 0) | moreFlags;
    // CreateProcessW may write to the command line, so it gets the string's own buffer and not a
    // constant one.
    if (!CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, FALSE, flags, env.empty() ? nullptr : &block[0],
                        nullptr, &si, &pi))
        return false;
    CHandle thread(pi.hThread), process(pi.hProcess);
    if (job && !AssignProcessToJobObject(job, process.Get())) {
        TerminateProcess(process.Get(), 1);
        if (moreFlags & (DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS)) DebugActiveProcessStop(pi.dwProcessId);
        return false;
    }
    if (job) ResumeThread(thread.Get());
    m_process.Reset(process.Detach());
    m_pid = pi.dwProcessId;
    return true;
}

bool ChildProcess::Running() const {
    return m_process && WaitForSingleObject(m_process.Get(), 0) == WAIT_TIMEOUT;
}

// Returns STILL_ACTIVE (259) when the process was not started or has not ended in time, so a child
// under test should not use 259 as its exit code.
DWORD ChildProcess::WaitExit(DWORD timeoutMs) {
    if (!m_process || WaitForSingleObject(m_process.Get(), Scaled(timeoutMs)) != WAIT_OBJECT_0) return STILL_ACTIVE;
    DWORD code = 0;
    GetExitCodeProcess(m_process.Get(), &code);
    return code;
}

// Starts a helper that holds the file open and waits for its signal, so the file is in use once
// this returns true.
bool FileHolder::Hold(const std::wstring& path) {
    wchar_t eventName[64];
    swprintf(eventName, 64, L"WbTestHold_%08x", unsigned(SecureRandom32()));
    CHandle ready(CreateEventW(nullptr, TRUE, FALSE, eventName));
    if (!ready) return false;
    if (!process.Start(BinPath(L"wbhelper.exe"), L"hold \"" + path + L"\" " + eventName + L" 120")) return false;
    // Waiting on the process too ends the wait early if the helper exits without signalling; that
    // gives the second index and so false.
    HANDLE waits[2] = {ready.Get(), process.Handle()};
    return WaitForMultipleObjects(2, waits, FALSE, Scaled(20000)) == WAIT_OBJECT_0;
}

namespace {
const wchar_t kSessionKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
}

// Returns source and target strings in turn, or an empty list when the value cannot be read.
std::vector<std::wstring> PendingRenames() {
    std::vector<std::wstring> out;
    CRegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.Out()) != 0)
        return out;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key.Get(), L"PendingFileRenameOperations", nullptr, &type, nullptr, &size) != 0) return out;
    // The two extra zeros make sure that the last string is terminated even if the stored data is
    // not.
    std::wstring data(size / sizeof(wchar_t) + 2, L'\0');
    if (RegQueryValueExW(key.Get(), L"PendingFileRenameOperations", nullptr, &type,
                         reinterpret_cast<BYTE*>(&data[0]), &size) != 0)
        return out;
    // Pairs of source and target; an empty target means delete.
    size_t pos = 0;
    const size_t count = size / sizeof(wchar_t);
    while (pos < count) {
        // Reads up to the next zero. A pending delete of a is stored as a and three zeros, giving
        // a and two empty strings; the loop after this one drops the last, which only ended the
        // list, and keeps the pair.
        std::wstring item(&data[pos]);
        out.push_back(item);
        pos += item.size() + 1;
    }
    while (!out.empty() && out.back().empty() && out.size() % 2) out.pop_back();
    return out;
}

bool PendingRenameMentions(const std::wstring& fragment) {
    std::wstring lower = fragment;
    CharLowerW(&lower[0]);
    for (auto item : PendingRenames()) {
        if (item.empty()) continue;
        CharLowerW(&item[0]);
        if (item.find(lower) != std::wstring::npos) return true;
    }
    return false;
}

// Drops each pair whose source or target contains the fragment, ignoring case, and writes the rest
// back with its original spelling. The list belongs to the whole machine and an empty fragment
// matches every pair, so pass a name unique to the test.
void ForgetPendingRenames(const std::wstring& fragment) {
    std::vector<std::wstring> items = PendingRenames();
    std::wstring lower = fragment;
    CharLowerW(&lower[0]);
    std::wstring kept;
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
        std::wstring a = items[i], b = items[i + 1];
        std::wstring la = a, lb = b;
        if (!la.empty()) CharLowerW(&la[0]);
        if (!lb.empty()) CharLowerW(&lb[0]);
        if (la.find(lower) != std::wstring::npos || lb.find(lower) != std::wstring::npos) continue;
        kept += a;
        kept.push_back(0);
        kept += b;
        kept.push_back(0);
    }
    CRegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionKey, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, key.Out()) != 0) return;
    // With no pairs left the value is deleted, not stored empty.
    if (kept.empty()) {
        RegDeleteValueW(key.Get(), L"PendingFileRenameOperations");
        return;
    }
    // One more zero ends the list: a kept pair a and b takes five characters, so ten bytes are
    // written.
    kept.push_back(0);
    RegSetValueExW(key.Get(), L"PendingFileRenameOperations", 0, REG_MULTI_SZ,
                   reinterpret_cast<const BYTE*>(kept.data()), DWORD(kept.size() * sizeof(wchar_t)));
}

bool IsWin64() { return IsNative64BitOs(); }

// Places a copy of the helper in a folder one level below dir and returns its path. An existing
// folder is reused and an existing file replaced; the copy's result is not reported.
std::wstring HelperCopy(const TempDir& dir, const std::wstring& sub, const std::wstring& name) {
    const std::wstring folder = dir / sub;
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring path = folder + L"\\" + name;
    CopyFileW(BinPath(L"wbhelper.exe").c_str(), path.c_str(), FALSE);
    return path;
}

std::wstring UniqueName(const wchar_t* prefix) {
    wchar_t digits[16];
    swprintf(digits, 16, L"%08x", unsigned(SecureRandom32()));
    return prefix + std::wstring(digits);
}

std::wstring UniqueExeName() { return UniqueName(L"wbtool_") + L".exe"; }

}  // namespace wbtest
