#pragma once
#include <windows.h>

// The setup log (/LOG): UTF-8 lines, each with the local time to the
// millisecond and the process id, appended and handed to the system at once,
// so a process that is killed leaves its log up to the last event. Several
// processes (the installed uninstaller and its copy) may append to one file.
// Lines hold names and codes only, never the content of a file.
//
// A new log is created exclusively, never through a link: when the name is
// taken (perhaps planted in a shared temp folder) "-1", "-2"... go before the
// extension. appendExisting opens a file another process of this setup made
// (the uninstall copy's), refusing links.
bool OpenSetupLog(const wchar_t* path, bool appendExisting);
// From now on lines are kept in memory until the log opens, so what happens
// before the product's name is known is not lost.
void KeepEarlyLogLines();
bool IsSetupLogOpen();
const wchar_t* SetupLogPath();
void LogLine(const wchar_t* format, ...);
void CloseSetupLog();
