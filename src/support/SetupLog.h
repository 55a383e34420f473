#pragma once
#include <windows.h>

// The setup log (/LOG): UTF-8 lines, each with the local time to the
// millisecond and the process id, appended and handed to the system at once,
// so a process that is killed leaves its log up to the last event. Several
// processes (the installed uninstaller and its copy) may append to one file.
// Lines hold names and codes only, never the content of a file.
//
// A new log (/LOG alone, or in place of an asked-for file that cannot be
// written) is created exclusively, never through a link: when the name is
// taken (perhaps planted in a shared temp folder) "-1", "-2"... go before the
// extension. appendExisting (a file that was asked for, or the one the
// uninstall copy is handed) appends to that file, so one log can span several
// runs, or creates it when missing; either way only a plain file with one
// name is written, never a link, a hard link or a folder. On failure the
// lines kept so far stay kept, and *error (when given) says why.
bool OpenSetupLog(const wchar_t* path, bool appendExisting, DWORD* error = nullptr);
// An existing log file is appended to only when its owner is Administrators,
// SYSTEM or this process's own user: a file another user made beforehand in
// the folder an administrator named (to read or forge what the run writes)
// is not, nor one reached through a folder that is a link.
bool LogOwnerMayBeAppended(PSID owner, PSID tokenUser);
// From now on lines are kept in memory until the log opens, so what happens
// before the product's name is known is not lost.
void KeepEarlyLogLines();
bool IsSetupLogOpen();
const wchar_t* SetupLogPath();
// format: ASCII text with the wide printf's conversions (%ls for wide
// strings, %hs for narrow ones), at most 511 characters.
void LogLine(const char* format, ...);
// Closes the log and drops the lines kept for it.
void CloseSetupLog();
