#include "SetupLog.h"
#include "Handles.h"
#include "SafeString.h"
#include "SystemInfo.h"
#include <aclapi.h>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <string>

namespace {

struct LogState {
    LogState() { InitializeCriticalSection(&lock); }
    ~LogState() { DeleteCriticalSection(&lock); }
    CRITICAL_SECTION lock;
    CFileHandle file;
    wchar_t path[MAX_PATH] = L"";
    bool keepEarly = false;
    std::string early;  // UTF-8 lines written before the file opened
};

LogState& State() {
    static LogState state;
    return state;
}

constexpr int kNameAttempts = 100;
constexpr size_t kEarlyLimit = 256 * 1024;

// A plain file with one name: not a symbolic link or junction, not a hard link.
bool IsPlainFile(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileInformationByHandle(file, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && info.nNumberOfLinks == 1;
}

HANDLE OpenForAppend(const wchar_t* path, DWORD disposition) {
    // Appending only, shared with the other process of an uninstall.
    return CreateFileW(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// name.ext, then name-1.ext, name-2.ext...
void NumberedName(const wchar_t* path, int n, wchar_t* out, size_t capacity) {
    if (n == 0) {
        SafeCopyW(out, capacity, path);
        return;
    }
    const wchar_t* slash = wcsrchr(path, L'\\');
    const wchar_t* dot = wcsrchr(path, L'.');
    if (!dot || (slash && dot < slash)) dot = path + wcslen(path);
    wchar_t stem[MAX_PATH];
    SafeCopyW(stem, MAX_PATH, path);
    if (size_t(dot - path) < MAX_PATH) stem[dot - path] = 0;
    SafeFormatW(out, capacity, L"%ls-%d%ls", stem, n, dot);
}

HANDLE CreateExclusive(const wchar_t* path, wchar_t* created, size_t capacity) {
    for (int n = 0; n < kNameAttempts; ++n) {
        NumberedName(path, n, created, capacity);
        HANDLE h = OpenForAppend(created, CREATE_NEW);
        if (h != INVALID_HANDLE_VALUE) return h;
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED)
            return INVALID_HANDLE_VALUE;
    }
    return INVALID_HANDLE_VALUE;
}

void WriteRaw(LogState& s, const char* bytes, size_t length) {
    DWORD written = 0;
    // One write per line: with append access it lands whole at the end of the file.
    WriteFile(s.file.Get(), bytes, DWORD(length), &written, nullptr);
}

// A path as the system names it, for comparing: full, long names, without
// the "\\?\" prefix the final path carries.
std::wstring ComparablePath(const wchar_t* path) {
    std::wstring p = path;
    if (p.compare(0, 8, L"\\\\?\\UNC\\") == 0) p = L"\\\\" + p.substr(8);
    else if (p.compare(0, 4, L"\\\\?\\") == 0) p = p.substr(4);
    wchar_t full[MAX_PATH], longer[MAX_PATH];
    const DWORD n = GetFullPathNameW(p.c_str(), MAX_PATH, full, nullptr);
    if (n == 0 || n >= MAX_PATH) return p;
    const DWORD m = GetLongPathNameW(full, longer, MAX_PATH);
    return m == 0 || m >= MAX_PATH ? std::wstring(full) : std::wstring(longer);
}

// The file opened is the one the path names: no folder on the way was a link
// that led elsewhere. Systems without the final-path call (before Vista) pass.
bool ReachedAsNamed(HANDLE h, const wchar_t* path) {
    typedef DWORD(WINAPI * FinalPathFn)(HANDLE, LPWSTR, DWORD, DWORD);
    auto finalPath = reinterpret_cast<FinalPathFn>(
        reinterpret_cast<void*>(GetSystemProc(L"kernel32.dll", "GetFinalPathNameByHandleW")));
    if (!finalPath) return true;
    wchar_t reached[MAX_PATH + 8];
    const DWORD n = finalPath(h, reached, MAX_PATH + 8, 0);  // FILE_NAME_NORMALIZED, VOLUME_NAME_DOS
    if (n == 0 || n >= MAX_PATH + 8) return false;
    return _wcsicmp(ComparablePath(reached).c_str(), ComparablePath(path).c_str()) == 0;
}

bool ReadTokenUser(std::string* sid) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    CHandle token(raw);
    BYTE buffer[256];
    DWORD length = 0;
    if (!GetTokenInformation(token.Get(), TokenUser, buffer, sizeof buffer, &length)) return false;
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    sid->assign(static_cast<const char*>(user), GetLengthSid(user));
    return true;
}

// An existing file may be appended to when its owner is one whose files no
// ordinary user controls; a descriptor that cannot be read (a volume that
// keeps none) cannot show a planted file either.
bool OwnerAllowsAppend(HANDLE h) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
        ERROR_SUCCESS)
        return true;
    CLocalMem sdOwner(sd);
    std::string user;
    return owner && IsValidSid(owner) &&
           LogOwnerMayBeAppended(owner, ReadTokenUser(&user) ? reinterpret_cast<PSID>(&user[0]) : nullptr);
}

// The handle just opened, when it is a plain file that the path names and
// (when it was there before) whose owner is trusted; the handle is checked,
// not the name, so nothing can be swapped in between.
HANDLE CheckedLogFile(HANDLE h, const wchar_t* path, bool existed, DWORD* error) {
    if (h == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return h;
    }
    if (IsPlainFile(h) && ReachedAsNamed(h, path) && (!existed || OwnerAllowsAppend(h))) return h;
    CloseHandle(h);
    // A link, a hard link, a folder, a folder on the way that led elsewhere, or another user's file.
    *error = ERROR_CANT_ACCESS_FILE;
    return INVALID_HANDLE_VALUE;
}

}  // namespace

bool LogOwnerMayBeAppended(PSID owner, PSID tokenUser) {
    if (!owner || !IsValidSid(owner)) return false;
    if (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid)) return true;
    return tokenUser && IsValidSid(tokenUser) && EqualSid(owner, tokenUser);
}

bool OpenSetupLog(const wchar_t* path, bool appendExisting, DWORD* error) {
    DWORD unused = 0;
    if (!error) error = &unused;
    *error = ERROR_SUCCESS;
    if (!path || !*path) {
        *error = ERROR_INVALID_PARAMETER;
        return false;
    }
    LogState& s = State();
    EnterCriticalSection(&s.lock);
    if (!s.file) {
        wchar_t opened[MAX_PATH] = L"";
        SafeCopyW(opened, MAX_PATH, path);
        // An existing file is appended to, a missing one created.
        const HANDLE h = appendExisting ? OpenForAppend(path, OPEN_ALWAYS) : CreateExclusive(path, opened, MAX_PATH);
        const bool existed = appendExisting && h != INVALID_HANDLE_VALUE && GetLastError() == ERROR_ALREADY_EXISTS;
        s.file.Reset(CheckedLogFile(h, opened, existed, error));
        if (s.file) {
            SafeCopyW(s.path, MAX_PATH, opened);
            if (!s.early.empty()) WriteRaw(s, s.early.data(), s.early.size());
            s.early.clear();
            s.early.shrink_to_fit();
            s.keepEarly = false;
        }
    }
    const bool ok = s.file.Valid();
    LeaveCriticalSection(&s.lock);
    return ok;
}

void KeepEarlyLogLines() {
    LogState& s = State();
    EnterCriticalSection(&s.lock);
    if (!s.file) s.keepEarly = true;
    LeaveCriticalSection(&s.lock);
}

bool IsSetupLogOpen() { return State().file.Valid(); }

const wchar_t* SetupLogPath() { return State().path; }

void LogLine(const char* format, ...) {
    LogState& s = State();
    if ((!s.file && !s.keepEarly) || !format) return;
    // The formats are ASCII, kept narrow to keep the program small; the
    // values they take (%ls) stay wide.
    wchar_t wideFormat[512];
    size_t i = 0;
    for (; format[i] && i < 511; ++i) wideFormat[i] = wchar_t(static_cast<unsigned char>(format[i]));
    wideFormat[i] = 0;
    wchar_t text[1024];
    va_list args;
    va_start(args, format);
    const int n = _vsnwprintf(text, 1023, wideFormat, args);
    va_end(args);
    text[n < 0 ? 1023 : n] = 0;
    SYSTEMTIME t;
    GetLocalTime(&t);
    wchar_t line[1100];
    SafeFormatW(line, 1100, L"%04u-%02u-%02u %02u:%02u:%02u.%03u [%lu] %ls\r\n", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond, t.wMilliseconds, GetCurrentProcessId(), text);
    char utf8[3400];
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8, sizeof utf8, nullptr, nullptr);
    if (bytes <= 1) return;
    EnterCriticalSection(&s.lock);
    if (s.file) WriteRaw(s, utf8, size_t(bytes - 1));
    else if (s.keepEarly && s.early.size() < kEarlyLimit) s.early.append(utf8, size_t(bytes - 1));
    LeaveCriticalSection(&s.lock);
}

void CloseSetupLog() {
    LogState& s = State();
    EnterCriticalSection(&s.lock);
    s.file.Close();
    s.path[0] = 0;
    s.keepEarly = false;
    s.early.clear();
    LeaveCriticalSection(&s.lock);
}
