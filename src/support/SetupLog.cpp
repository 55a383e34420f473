#include "SetupLog.h"
#include "Handles.h"
#include "SafeString.h"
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
    return CreateFileW(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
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

}  // namespace

bool OpenSetupLog(const wchar_t* path, bool appendExisting) {
    if (!path || !*path) return false;
    LogState& s = State();
    EnterCriticalSection(&s.lock);
    if (!s.file) {
        wchar_t opened[MAX_PATH] = L"";
        if (appendExisting) {
            s.file.Reset(OpenForAppend(path, OPEN_EXISTING));
            SafeCopyW(opened, MAX_PATH, path);
        } else {
            s.file.Reset(CreateExclusive(path, opened, MAX_PATH));
        }
        if (s.file && !IsPlainFile(s.file.Get())) s.file.Close();
        if (s.file) {
            SafeCopyW(s.path, MAX_PATH, opened);
            if (!s.early.empty()) WriteRaw(s, s.early.data(), s.early.size());
        }
        s.early.clear();
        s.early.shrink_to_fit();
        s.keepEarly = false;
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

void LogLine(const wchar_t* format, ...) {
    LogState& s = State();
    if ((!s.file && !s.keepEarly) || !format) return;
    wchar_t text[1024];
    va_list args;
    va_start(args, format);
    const int n = _vsnwprintf(text, 1023, format, args);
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
