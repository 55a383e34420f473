#pragma once
// Checks a SetupScript.xml the way the setup program reads it (the same XML
// parser, declaration rules and $(name) expansion) and reports what would
// fail or is likely a mistake. Pure byte code: the same on Linux and Windows.
#include <set>
#include <string>
#include <vector>

namespace wbcheck {

struct Diagnostic {
    int line = 0, column = 0;
    bool error = true;  // false: a warning
    std::string text;
};

struct Input {
    std::string script;  // the file's bytes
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
// ASCII letters upper-cased, other bytes kept: how package paths compare.
std::string UpperAscii(std::string s);
// A JSON string literal of UTF-8 text.
std::string JsonString(const std::string& s);

}  // namespace wbcheck
