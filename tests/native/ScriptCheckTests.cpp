#include <gtest/gtest.h>
#include <string>
#include "ScriptCheck.h"

namespace {

// A small product that the check passes without a word: every action the
// install list creates is removed by the uninstall list.
const char kHead[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
const char kInfo[] =
    "<Config>\n"
    "<SetupInfo><ProductCode>{1}</ProductCode><ProductName>P</ProductName><Publisher>V</Publisher>"
    "<Version>1.0.0.0</Version><InstallDir>$(pf32)\\P</InstallDir></SetupInfo>\n"
    "<ActionDescString><File>c</File><DelDir>d</DelDir><AddRegister>a</AddRegister><DelRegister>r</DelRegister>"
    "<SetAppTaskScheduler>t</SetAppTaskScheduler><KillProcess>k</KillProcess></ActionDescString>\n";

std::string Script(const std::string& install, const std::string& uninstall = "",
                   const std::string& info = kInfo) {
    return std::string(kHead) + info + "<Action name=\"Insall\">\n" + install + "\n</Action>\n" +
           "<Action name=\"Uninstall\">\n" + uninstall + "\n<DelDir Src=\"$(InstallDir)\" CheckIsEmpty=\"false\"/>\n" +
           "</Action>\n</Config>\n";
}

std::vector<wbcheck::Diagnostic> Check(const std::string& script) {
    wbcheck::Input in;
    in.script = script;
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
    const char* fragment;
};

}  // namespace

TEST(ScriptCheck, AGoodScriptPassesWithoutAWord) {
    const auto list = Check(Script("<File Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" Dest=\"$(InstallDir)\\a.txt\"/>"));
    EXPECT_TRUE(list.empty()) << wbcheck::FormatText("s", list);
}

TEST(ScriptCheck, EachDefectIsReportedOnceAtItsPlace) {
    const std::string file = "<File Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" Dest=\"$(InstallDir)\\a.txt\"/>";
    const Case cases[] = {
        {"not well-formed", Script("<File Src=\"a\" Dest=\"b\">"), 7, 1, true, "not well-formed"},
        {"no declaration", Script(file).substr(sizeof kHead - 1), 1, 1, true, "XML declaration"},
        {"unsupported encoding", "<?xml version=\"1.0\" encoding=\"latin1\"?>\n" + Script(file).substr(sizeof kHead - 1),
         1, 1, true, "unsupported encoding"},
        {"no Config", std::string(kHead) + "<Other/>\n", 1, 1, true, "no Config"},
        {"required value missing",
         Script(file, "", std::string(kInfo).replace(std::string(kInfo).find("<Publisher>V</Publisher>"), 24, "")), 3, 1,
         true, "requires Publisher"},
        {"unknown action", Script(file + "\n<CopyFile Src=\"a\"/>"), 7, 1, true, "no action handles the element CopyFile"},
        {"required attribute absent", Script("<File Dest=\"$(InstallDir)\\a.txt\"/>"), 6, 1, true, "needs the attribute Src"},
        {"required attribute empty", Script(file + "\n<DelDir Src=\"\"/>"), 7, 1, true, "attribute Src is empty"},
        {"boolean", Script(file + "\n<DelDir Src=\"$(InstallDir)\\x\" CheckIsEmpty=\"yes\"/>"), 7, 1, true, "not true or false"},
        {"integer", Script(file + "\n<KillProcess Name=\"a.exe\" Pid=\"first\"/>"), 7, 1, true, "not a number"},
        {"no description", Script(file + "\n<DelFile Src=\"$(InstallDir)\\x\"/>"), 7, 1, true, "no description"},
        {"undefined variable", Script(file + "\n<DelDir Src=\"$(Nowhere)\\x\"/>"), 7, 14, true, "$(Nowhere) is not defined"},
        {"undefined in a comment", Script(file + "\n<!-- $(Gone) -->"), 7, 6, true, "$(Gone) is not defined"},
        {"endless variables",
         Script(file, "", std::string(kInfo).replace(std::string(kInfo).find("</SetupInfo>"), 0, "<A>x$(A)</A>")),
         3, 154, true, "without end"},
        {"source not in the package", Script("<File Src=\"$(srcroot)\\PackageFiles\\bin\\b.txt\" Dest=\"$(InstallDir)\\b.txt\"/>"),
         6, 1, true, "holds no file PACKAGEFILES\\BIN\\B.TXT"},
        {"misspelt attribute",
         Script(file + "\n<AddRegister Root=\"HKEY_CURRENT_USER\" SubKey=\"S\\P\" ValueData=\"1\" ValueType=\"REG_SZ\" Sbukey=\"x\"/>",
                "<DelRegister Root=\"HKEY_CURRENT_USER\" SubKey=\"S\\P\"/>"),
         7, 85, false, "does not read the attribute Sbukey"},
        {"unknown os", Script("<File Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" Dest=\"$(InstallDir)\\a.txt\" os=\"win64\"/>"), 6, 74, false,
         "not a known value"},
        {"created, never removed",
         Script(file + "\n<SetAppTaskScheduler Name=\"T\" Type=\"Create\" AppPath=\"a.exe\" Interval=\"5\"/>"), 7, 1, false,
         "the scheduled task T"},
        {"registry value never removed",
         Script(file + "\n<AddRegister Root=\"HKEY_CURRENT_USER\" SubKey=\"S\\P\" ValueData=\"1\" ValueType=\"REG_SZ\"/>"),
         7, 1, false, "the registry value"},
    };
    for (const Case& c : cases) {
        const auto list = Check(c.script);
        ASSERT_EQ(list.size(), 1u) << c.what << "\n" << wbcheck::FormatText("s", list);
        EXPECT_EQ(list[0].line, c.line) << c.what;
        EXPECT_EQ(list[0].column, c.column) << c.what << " at line " << list[0].line;
        EXPECT_EQ(list[0].error, c.error) << c.what;
        EXPECT_NE(list[0].text.find(c.fragment), std::string::npos) << c.what << ": " << list[0].text;
        EXPECT_EQ(wbcheck::HasErrors(list), c.error);
    }
}

TEST(ScriptCheck, Formats) {
    const std::vector<wbcheck::Diagnostic> list = {{3, 7, true, "a \"b\""}, {4, 1, false, "c"}};
    EXPECT_EQ(wbcheck::FormatText("PackageFiles/SetupScript.xml", list),
              "PackageFiles/SetupScript.xml:3:7: error: a \"b\"\nPackageFiles/SetupScript.xml:4:1: warning: c\n");
    EXPECT_EQ(wbcheck::FormatJson("f", list),
              "[{\"file\": \"f\", \"line\": 3, \"column\": 7, \"severity\": \"error\", \"text\": \"a \\\"b\\\"\"}, "
              "{\"file\": \"f\", \"line\": 4, \"column\": 1, \"severity\": \"warning\", \"text\": \"c\"}]\n");
}
