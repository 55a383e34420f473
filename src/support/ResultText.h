#pragma once
#include <string>
#include "ResultCodes.h"

// A result code's cause in words, for the log ("en_us") or for a person in
// the script's language ("zh_cn", "zh_tw", else English). Our own codes come
// from a table; Win32 and COM codes from the system's message table (in the
// system's language for a person, in English for the log where the system has it).
std::wstring ResultCause(WBRESULT code, const char* languageTag);

// The same, for the log: English words.
inline std::wstring LogCause(WBRESULT code) { return ResultCause(code, "en_us"); }
