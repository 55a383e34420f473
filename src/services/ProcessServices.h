#pragma once
#include <windows.h>
#include "../support/ResultCodes.h"

WBRESULT RunProgram(const wchar_t* file, const wchar_t* parameters, int hidden, DWORD waitMs);
WBRESULT KillProcessesByImage(const wchar_t* target);
bool EndProcessById(DWORD processId);
bool EnablePrivilege(const wchar_t* privilegeName, bool enable);
HWND FindProcessTopWindow(DWORD processId);
