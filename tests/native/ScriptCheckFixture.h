#pragma once
// The script check's test fixture: a small product, the check of a script
// with its package, and a case that expects one diagnostic at its place.
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <vector>
#include "ScriptCheck.h"

namespace scriptcheck {

// A small product that the check passes without a word: every action the
// install list creates is removed by the uninstall list.
constexpr char kHead[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
constexpr char kInfo[] =
    "<Config>\n"
    "<SetupInfo><ProductCode>{11111111-2222-3333-4444-555555555555}</ProductCode><ProductName>P</ProductName><Publisher>V</Publisher>"
    "<Version>1.0.0.0</Version><InstallDir>$(pf32)\\P</InstallDir></SetupInfo>\n"
    "<ActionDescString><File>c</File><DelDir>d</DelDir><AddRegister>a</AddRegister><DelRegister>r</DelRegister>"
    "<SetAppTaskScheduler>t</SetAppTaskScheduler><KillProcess>k</KillProcess></ActionDescString>\n";

inline std::string Script(const std::string& install, const std::string& uninstall = "",
                   const std::string& info = kInfo) {
    return std::string(kHead) + info + "<Action name=\"Insall\">\n" + install + "\n</Action>\n" +
           "<Action name=\"Uninstall\">\n" + uninstall + "\n<DelDir Src=\"$(InstallDir)\" CheckIsEmpty=\"false\"/>\n" +
           "</Action>\n</Config>\n";
}

// The descriptions of two more actions.
inline std::string MoreInfo() {
    std::string info = kInfo;
    return info.replace(info.find("</ActionDescString>"), 0,
                        "<CreateShortcut>s</CreateShortcut><DelFile>f</DelFile><RegCertFile>c</RegCertFile>"
                        "<UnRegCert>u</UnRegCert>");
}

inline std::vector<wbcheck::Diagnostic> Check(const std::string& script, const wbcheck::TextDecoder& decode = nullptr) {
    wbcheck::Input in;
    in.script = script;
    in.decode = decode;
    in.haveFiles = true;
    wbcheck::AddPackagePath(&in, "\\PackageFiles\\SetupScript.xml", false);
    wbcheck::AddPackagePath(&in, "\\PackageFiles\\bin\\a.txt", false);
    return wbcheck::CheckScript(in);
}

struct Case {
    const char* what;
    std::string script;
    int line, column;
    bool error;
    std::string fragment;
};

// The case placed at the first `token`, in line and column as the check counts them.
inline Case At(const Case& c, const std::string& token) {
    Case placed = c;
    const size_t found = c.script.find(token), lineStart = c.script.rfind('\n', found);
    placed.line = 1 + int(std::count(c.script.begin(), c.script.begin() + found, '\n'));
    placed.column = int(found - (lineStart == std::string::npos ? 0 : lineStart + 1)) + 1;
    return placed;
}

inline void ExpectOnly(const Case& c) {
    const auto list = Check(c.script);
    ASSERT_EQ(list.size(), 1u) << c.what << "\n" << wbcheck::FormatText("s", list);
    EXPECT_EQ(list[0].line, c.line) << c.what;
    EXPECT_EQ(list[0].column, c.column) << c.what << " at line " << list[0].line;
    EXPECT_EQ(list[0].error, c.error) << c.what;
    EXPECT_NE(list[0].text.find(c.fragment), std::string::npos) << c.what << ": " << list[0].text;
    EXPECT_EQ(wbcheck::HasErrors(list), c.error);
}

}  // namespace scriptcheck
