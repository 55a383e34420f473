#include "SetupLog.h"
#include "Handles.h"
#include "SafeString.h"
#include <cstdarg>
#include <cstdio>
#include <cwchar>

namespace {

struct LogState {
    LogState() { InitializeCriticalSection(&lock); }
    ~LogState() { DeleteCriticalSection(&lock); }
    CRITICAL_SECTION lock;
    CFileHandle file;
    wchar_t path[MAX_PATH] = L"";
};

LogState& State() {
    static LogState state;
    return state;
}

}  // namespace

bool OpenSetupLog(const wchar_t* path) {
    if (!path || !*path) return false;
    LogState& s = State();
    EnterCriticalSection(&s.lock);
    if (!s.file) {
        // Appending only, shared with the other process of an uninstall.
        s.file.Reset(CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (s.file) SafeCopyW(s.path, MAX_PATH, path);
    }
    const bool ok = s.file.Valid();
    LeaveCriticalSection(&s.lock);
    return ok;
}

bool IsSetupLogOpen() { return State().file.Valid(); }

const wchar_t* SetupLogPath() { return State().path; }

void LogLine(const wchar_t* format, ...) {
    LogState& s = State();
    if (!s.file || !format) return;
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
    DWORD written = 0;
    // One write per line: with append access it lands whole at the end of the file.
    WriteFile(s.file.Get(), utf8, DWORD(bytes - 1), &written, nullptr);
    LeaveCriticalSection(&s.lock);
}

void CloseSetupLog() {
    LogState& s = State();
    EnterCriticalSection(&s.lock);
    s.file.Close();
    LeaveCriticalSection(&s.lock);
}
