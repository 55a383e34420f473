#pragma once
#include <windows.h>
#include "../support/Handles.h"
#include "../support/ResultCodes.h"
#include <functional>
#include <string>
#include <vector>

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

// A program named without any folder or drive is looked for as the shell
// does, less the two places anyone may have put a file of that name (the
// current folder and the setup's own): the system folder, the Windows
// folder, its App Paths entry, then the folders of the machine's PATH.
// Any other path is kept as given.
bool IsBareFileName(const wchar_t* file);

// The places of that search, with what the machine says of them.
struct ProgramPlaces {
    std::wstring systemFolder, windowsFolder;
    // The App Paths entry of a name (HKLM, its default value), "" without one.
    std::function<std::wstring(const std::wstring& name)> appPath;
    std::vector<std::wstring> pathFolders;  // the machine's PATH, expanded, in order
    std::function<bool(const std::wstring& path)> isFile;
    // A file in a PATH folder that no ordinary user could have put there.
    std::function<bool(const std::wstring& path)> protectedPlace;
};
// The full path of the first match, or false (the caller reports "not found").
bool FindBareProgram(const std::wstring& name, const ProgramPlaces& places, std::wstring* out);
// This machine's places, for a process of this kind.
bool MachineProgramPlaces(ProgramPlaces* places);
// The folder a started program runs in: its own for a program or a command
// script named by a full path; "" (the setup's current folder) otherwise.
std::wstring StartFolderOf(const std::wstring& program);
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

// Restarts the computer through the documented shutdown call, as a planned
// restart for an installation; the shutdown privilege is enabled around it.
WBRESULT RestartComputer();
