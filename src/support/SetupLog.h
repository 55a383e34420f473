#pragma once
#include <windows.h>

// The setup log (/LOG): UTF-8 lines, each with the local time to the
// millisecond and the process id, appended and handed to the system at once,
// so a process that is killed leaves its log up to the last event. Several
// processes (the installed uninstaller and its copy) may append to one file.
// Lines hold names and codes only, never the content of a file.
bool OpenSetupLog(const wchar_t* path);
bool IsSetupLogOpen();
const wchar_t* SetupLogPath();
void LogLine(const wchar_t* format, ...);
void CloseSetupLog();
