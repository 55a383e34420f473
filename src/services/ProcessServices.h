#pragma once
#include <windows.h>
#include "../support/ResultCodes.h"

WBRESULT RunProgram(const wchar_t* file, const wchar_t* parameters, int hidden, DWORD waitMs);
// The same start, handing over the started process (null when the shell gave none).
WBRESULT StartProgram(const wchar_t* file, const wchar_t* parameters, int hidden, HANDLE* process);
WBRESULT KillProcessesByImage(const wchar_t* target);
bool EndProcessById(DWORD processId);
bool EnablePrivilege(const wchar_t* privilegeName, bool enable);
HWND FindProcessTopWindow(DWORD processId);

// Starts a command line with a hidden window (no inherited handles);
// `suspended` leaves its first thread waiting for ResumeThread.
bool StartHiddenProcess(wchar_t* commandLine, bool suspended, HANDLE* process, HANDLE* thread);
