#pragma once
// Checks a SetupScript.xml the way the setup program reads it (the same XML
// parser, declaration rules and $(name) expansion) and reports what would
// fail or is likely a mistake. Pure byte code: the same on Linux and Windows.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>
#include "script/Expansion.h"

namespace wbcheck {

// The largest script the program reads: a larger one is not read at all.
constexpr uint64_t kMaxScriptBytes = wbscript::kMaxScriptBytes;

struct Diagnostic {
    int line = 0, column = 0;
    bool error = true;  // false: a warning
    std::string text;
};

// Converts text in a Windows code page to UTF-8; false when it cannot.
typedef std::function<bool(const std::string& bytes, int codePage, std::string* utf8)> TextDecoder;

struct Input {
    std::string script;  // the file's bytes
    // Set instead of reading a script over wbscript::kMaxScriptBytes: its
    // size, and the script stays empty.
    uint64_t oversize = 0;
    // Turns quoted text of a script in a Chinese code page into UTF-8;
    // without it such text shows as U+FFFD.
    TextDecoder decode;
    // The package's paths below its root, upper-cased, with backslashes and
    // no leading one ("PACKAGEFILES\BIN\A.TXT"); known only when haveFiles.
    bool haveFiles = false;
    std::set<std::string> files, folders;
};

std::vector<Diagnostic> CheckScript(const Input& input);

// Adds a package path (backslashes, any case, leading backslash or not) and its folders.
void AddPackagePath(Input* input, const std::string& path, bool folder);

// "FILE:LINE:COL: error: TEXT" lines, or a JSON list.
std::string FormatText(const std::string& file, const std::vector<Diagnostic>& list);
std::string FormatJson(const std::string& file, const std::vector<Diagnostic>& list);
bool HasErrors(const std::vector<Diagnostic>& list);
// As the program reads a version: blanks dropped, commas read as dots, then
// exactly four groups of digits.
bool IsFourNumbers(const std::string& text);
// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
bool IsGuid(const std::string& text);
// ASCII letters upper-cased, other bytes kept: how package paths compare.
std::string UpperAscii(std::string s);
// A JSON string literal; bytes that are not part of well-formed UTF-8 become U+FFFD.
std::string JsonString(const std::string& s);

}  // namespace wbcheck
