#pragma once
#include <windows.h>
#include "../support/Handles.h"
#include "../support/ResultCodes.h"

class CHeapBlock;

// With a non-zero wait, `exitCode` (may be null) receives the program's exit
// status, or STILL_ACTIVE when it had not ended by then or the shell handed
// over no process (a document opened in a program already running).
WBRESULT RunProgram(const wchar_t* file, const wchar_t* parameters, int hidden, DWORD waitMs,
                    DWORD* exitCode = nullptr);
// The same start, handing over the started process (null when the shell gave none).
WBRESULT StartProgram(const wchar_t* file, const wchar_t* parameters, int hidden, HANDLE* process);
WBRESULT KillProcessesByImage(const wchar_t* target);
bool EndProcessById(DWORD processId);
bool EnablePrivilege(const wchar_t* privilegeName, bool enable);
HWND FindProcessTopWindow(DWORD processId);

// Starts a command line with a hidden window (no inherited handles);
// `suspended` leaves its first thread waiting for ResumeThread.
bool StartHiddenProcess(wchar_t* commandLine, bool suspended, HANDLE* process, HANDLE* thread);

// A program named without any folder or drive is started from the system
// folder (never from the current or the setup's own folder, where anyone may
// have put a file of that name); any other path is kept as given.
bool IsBareFileName(const wchar_t* file);
bool ResolveProgramPath(const wchar_t* file, const wchar_t* systemFolder, wchar_t* out, size_t capacity);
// The system folder of this process's own kind: SysWOW64 for a 32-bit process
// on 64-bit Windows, whatever the thread's redirection state.
bool ProgramSystemFolder(wchar_t* out, size_t capacity);

// Enables a privilege of the process token for a scope and then puts back
// the state it found, so that programs started later do not inherit it enabled.
class CPrivilegeScope {
public:
    explicit CPrivilegeScope(const wchar_t* privilegeName);
    ~CPrivilegeScope();
    CPrivilegeScope(const CPrivilegeScope&) = delete;
    CPrivilegeScope& operator=(const CPrivilegeScope&) = delete;
    bool Held() const { return m_held; }

private:
    CHandle m_token;
    TOKEN_PRIVILEGES m_previous;  // what the enabling changed; a count of 0: nothing to put back
    bool m_held = false;
};

// Every running process id. EnumProcesses reports no total, so the list is
// read again into a larger buffer until it leaves room to spare.
typedef BOOL(WINAPI* EnumProcessIdsFn)(DWORD* ids, DWORD bytes, DWORD* bytesReturned);
WBRESULT ListProcessIds(CHeapBlock* ids, DWORD* count, EnumProcessIdsFn enumerate);

// The one form of a file's path that every spelling of it shares: full (no
// relative parts, no "/", no doubled separators) and long (no 8.3 names).
void NormalizeImagePath(const wchar_t* path, wchar_t* out, size_t capacity);
bool SameFilePath(const wchar_t* a, const wchar_t* b);

// Exit statuses by which an installer asks for a restart.
bool IsRestartExitCode(DWORD exitCode);
// Remembers a restart request of a program the setup started and waited for;
// the setup's own exit code then asks for the restart too.
void NoteChildExitCode(DWORD exitCode);
bool ChildRequestedRestart();
