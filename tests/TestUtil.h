#pragma once
#include <windows.h>
#include <functional>
#include <string>
#include <vector>
#include "support/Handles.h"

namespace wbtest {

// Folder of the test programs and their helper binaries.
std::wstring BinDir();
std::wstring BinPath(const wchar_t* name);
// A shell folder by CSIDL, and the program files folder of 32-bit programs.
std::wstring ShellFolder(int csidl);
std::wstring ProgramFiles32();

// A fresh folder below the temp folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::wstring& Path() const { return m_path; }
    std::wstring operator/(const std::wstring& name) const { return m_path + L"\\" + name; }
private:
    std::wstring m_path;
};

bool WriteFileBytes(const std::wstring& path, const std::string& bytes);
bool ReadFileBytes(const std::wstring& path, std::string* bytes);
bool Exists(const std::wstring& path);
// A file's access entries as SDDL text ("D:..."), to compare two files' rights.
std::string DaclText(const std::wstring& path);
void RemoveTree(const std::wstring& path);

// A test's time limit on this machine: the limit times WB_TEST_TIME_SCALE
// (a whole number, 1 when unset), which a slow machine such as an emulated
// one sets so that limits meant for real hardware still hold there.
DWORD Scaled(DWORD ms);

// Bounded polling: true as soon as the condition holds, false after the
// limit (scaled).
bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs = 10000);

// Starts a program with a command line; the handle ends it on destruction.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&&) = default;
    ~ChildProcess();
    bool Start(const std::wstring& exe, const std::wstring& args);
    // Same, with some environment variables replaced (for example TMP and
    // TEMP), and in `job` when one is given: it is in the job before it runs.
    // `flags` are more creation flags (DEBUG_ONLY_THIS_PROCESS, say).
    // `desktop` ("station\\desktop") starts it on another window station's desktop.
    bool Start(const std::wstring& exe, const std::wstring& args,
               const std::vector<std::pair<std::wstring, std::wstring>>& env, HANDLE job = nullptr, DWORD flags = 0,
               wchar_t* desktop = nullptr);
    bool Running() const;
    DWORD Pid() const { return m_pid; }
    HANDLE Handle() const { return m_process.Get(); }
    DWORD WaitExit(DWORD timeoutMs);  // the limit is scaled
private:
    CHandle m_process;
    DWORD m_pid = 0;
};

// Holds a file open without delete sharing in another process until destroyed.
class FileHolder {
public:
    bool Hold(const std::wstring& path);
    ChildProcess process;
};

std::vector<std::wstring> PendingRenames();
// Drops the pending entries that mention `fragment`, so a later server restart does not act on them.
void ForgetPendingRenames(const std::wstring& fragment);
bool PendingRenameMentions(const std::wstring& fragment);

bool IsWin64();

// A copy of the helper program under dir\sub\name, and a name of its own for
// it, so that ending processes by name touches nothing else.
std::wstring HelperCopy(const TempDir& dir, const std::wstring& sub, const std::wstring& name);
std::wstring UniqueExeName();
// prefix followed by eight random hexadecimal digits: names of a test's own.
std::wstring UniqueName(const wchar_t* prefix);

// The x86_64 build of the tests stands in for the x86 program where a machine
// runs no 32-bit code; some facts hold only for a 32-bit process.
constexpr bool kSixtyFourBitBuild = sizeof(void*) == 8;


}  // namespace wbtest

// Skips a test whose subject is a fact of 32-bit processes (WOW64 redirection,
// the program's own bitness); the reason appears in the run's list of skips.
#define WB_SKIP_UNLESS_32BIT_PROCESS(why) \
    if (::wbtest::kSixtyFourBitBuild) GTEST_SKIP() << "32-bit only: " << why
