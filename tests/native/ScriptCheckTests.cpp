#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <string>
#include "HostFs.h"
#include "ScriptCheck.h"
#include "ScriptInit.h"
#include "script/Expansion.h"

namespace {

// A small product that the check passes without a word: every action the
// install list creates is removed by the uninstall list.
const char kHead[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
const char kInfo[] =
    "<Config>\n"
    "<SetupInfo><ProductCode>{11111111-2222-3333-4444-555555555555}</ProductCode><ProductName>P</ProductName><Publisher>V</Publisher>"
    "<Version>1.0.0.0</Version><InstallDir>$(pf32)\\P</InstallDir></SetupInfo>\n"
    "<ActionDescString><File>c</File><DelDir>d</DelDir><AddRegister>a</AddRegister><DelRegister>r</DelRegister>"
    "<SetAppTaskScheduler>t</SetAppTaskScheduler><KillProcess>k</KillProcess></ActionDescString>\n";

std::string Script(const std::string& install, const std::string& uninstall = "",
                   const std::string& info = kInfo) {
    return std::string(kHead) + info + "<Action name=\"Insall\">\n" + install + "\n</Action>\n" +
           "<Action name=\"Uninstall\">\n" + uninstall + "\n<DelDir Src=\"$(InstallDir)\" CheckIsEmpty=\"false\"/>\n" +
           "</Action>\n</Config>\n";
}

// The descriptions of two more actions.
std::string MoreInfo() {
    std::string info = kInfo;
    return info.replace(info.find("</ActionDescString>"), 0,
                        "<CreateShortcut>s</CreateShortcut><DelFile>f</DelFile><RegCertFile>c</RegCertFile>"
                        "<UnRegCert>u</UnRegCert>");
}

std::string Nested(size_t levels) {
    std::string s;
    for (size_t i = 0; i < levels; ++i) s += "<a>";
    for (size_t i = 0; i < levels; ++i) s += "</a>";
    return s;
}

bool Decode(const std::string& bytes, int codePage, std::string* utf8) {
    std::u16string wide;
    if (!host::DecodeName(bytes, codePage, &wide)) return false;
    *utf8 = host::Utf16ToUtf8(wide);
    return true;
}

std::vector<wbcheck::Diagnostic> Check(const std::string& script, const wbcheck::TextDecoder& decode = nullptr) {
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
    const char* fragment;
};

void ExpectOnly(const Case& c) {
    const auto list = Check(c.script);
    ASSERT_EQ(list.size(), 1u) << c.what << "\n" << wbcheck::FormatText("s", list);
    EXPECT_EQ(list[0].line, c.line) << c.what;
    EXPECT_EQ(list[0].column, c.column) << c.what << " at line " << list[0].line;
    EXPECT_EQ(list[0].error, c.error) << c.what;
    EXPECT_NE(list[0].text.find(c.fragment), std::string::npos) << c.what << ": " << list[0].text;
    EXPECT_EQ(wbcheck::HasErrors(list), c.error);
}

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
        {"no Config", std::string(kHead) + "<Other/>\n", 1, 1, true, "no Config"},
        {"required value missing",
         Script(file, "", std::string(kInfo).replace(std::string(kInfo).find("<Publisher>V</Publisher>"), 24, "")), 3, 1,
         true, "requires Publisher"},
        {"unknown action", Script(file + "\n<CopyFile Src=\"a\"/>"), 7, 1, true, "no action handles the element CopyFile"},
        {"required attribute absent", Script("<File Dest=\"$(InstallDir)\\a.txt\"/>"), 6, 1, true, "needs the attribute Src"},
        {"required attribute empty", Script(file + "\n<DelDir Src=\"\"/>"), 7, 1, true, "attribute Src is empty"},
        {"boolean", Script(file + "\n<DelDir Src=\"$(InstallDir)\\x\" CheckIsEmpty=\"yes\"/>"), 7, 1, false,
         "not true or false: read as false"},
        {"integer", Script(file + "\n<KillProcess Pid=\"first\"/>"), 7, 1, true, "a Pid other than 0"},
        {"no description", Script(file + "\n<DelFile Src=\"$(InstallDir)\\x\"/>"), 7, 1, true, "no description"},
        {"undefined variable", Script(file + "\n<DelDir Src=\"$(Nowhere)\\x\"/>"), 7, 14, true, "$(Nowhere) is not defined"},
        {"undefined in a comment", Script(file + "\n<!-- $(Gone) -->"), 7, 6, true, "$(Gone) is not defined"},
        {"endless variables",
         Script(file, "", std::string(kInfo).replace(std::string(kInfo).find("</SetupInfo>"), 0, "<A>x$(A)</A>")),
         3, 189, true, "without end"},
        {"rollback not a boolean",
         Script(file, "", std::string(kInfo).replace(std::string(kInfo).find("</SetupInfo>"), 0, "<Rollback>yes</Rollback>")),
         3, 189, false, "Rollback \"yes\" is not true or false: read as false"},
        {"dialog switch not a boolean",
         Script(file, "", std::string(kInfo).replace(std::string(kInfo).find("</SetupInfo>"), 0, "<ShowDialog>no</ShowDialog>")),
         3, 189, false, "ShowDialog \"no\" is not true or false: read as true"},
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

// An error is only what the program refuses or fails on; a value it runs
// with, read in a way the author may not mean, is a warning.
TEST(ScriptCheck, OnlyWhatTheProgramRefusesIsAnError) {
    const std::string task = "<SetAppTaskScheduler Name=\"T\" Type=\"Create\" AppPath=\"a.exe\" Interval=";
    const std::string deleteTask = "<SetAppTaskScheduler Name=\"T\" Type=\"Delete\"/>";
    const std::string link = "<CreateShortcut RootPath=\"$(InstallDir)\" Name=\"n\" Src=\"a.exe\" Index=";
    const std::string value = "<AddRegister Root=\"HKEY_CURRENT_USER\" SubKey=\"S\" ValueName=\"v\" ValueType=";
    const std::string deleteValue = "<DelRegister Root=\"HKEY_CURRENT_USER\" SubKey=\"S\"/>";
    const Case cases[] = {
        {"interval not a number", Script(task + "\"abc\"/>", deleteTask), 6, 1, false,
         "Interval=\"abc\" is not a number: read as 0, which creates no task"},
        {"interval with a tail", Script(task + "\"12abc\"/>", deleteTask), 6, 1, false, "read as 12"},
        {"interval empty", Script(task + "\"\"/>", deleteTask), 6, 1, true, "attribute Interval is empty"},
        {"unknown task type", Script("<SetAppTaskScheduler Name=\"T\" Type=\"create\"/>"), 6, 1, false,
         "is not Create, Delete, Run or End: run as Create"},
        {"index not a number", Script(link + "\"3x\"/>", "", MoreInfo()), 6, 1, false, "Index=\"3x\" is not a number: read as 3"},
        {"index too large", Script(link + "\"99999999999\"/>", "", MoreInfo()), 6, 1, false, "does not fit in 32 bits"},
        {"pid with a tail", Script("<KillProcess Pid=\"12abc\"/>"), 6, 1, false, "read as 12"},
        {"pid read as 0", Script("<KillProcess Pid=\"0x1\"/>"), 6, 1, true, "a Pid other than 0"},
        {"pid beside a name", Script("<KillProcess Name=\"a.exe\" Pid=\"x\"/>"), 6, 1, false, "reads Pid only without Name"},
        {"empty boolean", Script("<DelDir Src=\"$(InstallDir)\\x\" CheckIsEmpty=\"\"/>"), 6, 1, false, "read as false"},
        {"dword not a number", Script(value + "\"REG_DWORD\" ValueData=\"0x10\"/>", deleteValue), 6, 1, false,
         "is not a number: written as 0"},
        {"binary not hex", Script(value + "\"REG_BINARY\" ValueData=\"0g\"/>", deleteValue), 6, 1, true,
         "is not pairs of hex digits"},
    };
    for (const Case& c : cases) ExpectOnly(c);
    EXPECT_TRUE(Check(Script(value + "\"REG_BINARY\" ValueData=\"\"/>", deleteValue)).empty());
}

// What the program refuses before it runs anything, each as one error.
TEST(ScriptCheck, ScriptsOverTheReadersLimits) {
    const std::string custom = std::string(kInfo) + "<CustomInfo>";
    std::string attributes = "<DelDir Src=\"$(InstallDir)\"";
    for (int i = 0; i <= 64; ++i) attributes += " a" + std::to_string(i) + "=\"\"";
    std::string chain = std::string(kInfo) + "<!--" + std::string(1100000, ' ') + "--><CustomInfo>";
    for (int i = 1; i < 64; ++i) chain += "<V" + std::to_string(i) + ">$(V" + std::to_string(i + 1) + ")x</V" + std::to_string(i) + ">";
    chain += "<V64>x</V64></CustomInfo>\n";
    const std::string big = std::string(kInfo) + "<CustomInfo><Big>" + std::string(60000, 'x') +
                            "</Big><A>$(Big)</A><B>$(Big)</B><C>$(Big)</C></CustomInfo>\n";
    const Case cases[] = {
        // Config and CustomInfo are two levels: the 255th element inside is the 257th.
        {"too deep", Script("", "", custom + Nested(255) + "</CustomInfo>\n"), 5, 13 + 3 * 254, true,
         "nest deeper than 256 levels"},
        {"far too deep", Script("", "", custom + Nested(60000) + "</CustomInfo>\n"), 5, 13 + 3 * 254, true,
         "nest deeper than 256 levels"},
        {"too many attributes", Script(attributes + "/>"), 6, 1, true, "more than 64 attributes"},
        {"deep once a comment ends early",
         Script("", "", custom + "<D>--</D></CustomInfo><!-- $(D)>" + Nested(300) + " -->\n"), 1, 1, true,
         "expanded, the script has elements nested deeper than 256 levels"},
        {"grows past twice its size", Script("", "", big), 1, 1, true, "grows past twice its size"},
        {"passes write too much", Script("", "", chain), 1, 1, true, "more than 67108864 bytes over all its passes"},
    };
    for (const Case& c : cases) ExpectOnly(c);
    EXPECT_TRUE(Check(Script("", "", custom + Nested(254) + "</CustomInfo>\n")).empty()) << "256 levels in all";

    wbcheck::Input in;
    in.oversize = 256u << 20;
    const auto list = wbcheck::CheckScript(in);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].text, "the script has 268435456 bytes; the program reads none over 4194304");
    std::string largest = Script("");
    largest.insert(largest.find("<Config>"), "<!--" + std::string(wbscript::kMaxScriptBytes - largest.size() - 7, ' ') + "-->");
    EXPECT_TRUE(Check(largest).empty());
    ExpectOnly({"a byte more", largest.insert(largest.find("-->"), " "), 1, 1, true, "reads none over 4194304"});
}

// Diagnostics are UTF-8, whatever the script holds: a Chinese script's text
// converted, bytes that are not text replaced.
TEST(ScriptCheck, MessagesAreUtf8) {
    const std::string yes = "\xCA\xC7";                // GBK for a Chinese "yes"
    const std::string name = "\xD6\xD0\xCE\xC4.txt";  // and a Chinese file name
    std::string script = Script("<File Src=\"$(srcroot)\\PackageFiles\\bin\\" + name + "\" Dest=\"$(InstallDir)\\b.txt\"/>\n"
                                "<DelDir Src=\"$(InstallDir)\\x\" CheckIsEmpty=\"" + yes + "\"/>");
    script.replace(script.find("utf-8"), 5, "gbk");
    wbcheck::Input in;
    in.script = script;
    in.haveFiles = true;
    wbcheck::AddPackagePath(&in, "PackageFiles\\bin\\\xE4\xB8\xAD\xE6\x96\x87.txt", false);
    in.decode = Decode;
    auto list = wbcheck::CheckScript(in);
    ASSERT_EQ(list.size(), 1u) << "the package holds the file: " << wbcheck::FormatText("s", list);
    EXPECT_NE(list[0].text.find("CheckIsEmpty=\"\xE6\x98\xAF\" is not true or false"), std::string::npos) << list[0].text;
    EXPECT_NE(wbcheck::FormatJson("s", list).find("\"\xE6\x98\xAF\\\""), std::string::npos);

    // A long value is cut between characters: "x" and 99 of its 150 fit the 200 bytes quoted.
    std::string repeated;
    for (int i = 0; i < 150; ++i) repeated += yes;
    in.script.replace(in.script.find(yes + "\""), yes.size(), "x" + repeated);
    list = wbcheck::CheckScript(in);
    ASSERT_EQ(list.size(), 1u);
    std::string shown;
    for (int i = 0; i < 99; ++i) shown += "\xE6\x98\xAF";
    EXPECT_NE(list[0].text.find("CheckIsEmpty=\"x" + shown + "...\""), std::string::npos) << list[0].text;

    in.decode = nullptr;
    in.script = script;
    list = wbcheck::CheckScript(in);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_NE(list[1].text.find("CheckIsEmpty=\"\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos) << list[1].text;

    const struct { const char* in; const char* out; } json[] = {
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
        {"\xE4\xB8\xAD", "\"\xE4\xB8\xAD\""},
        {"\xE4\xB8", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : json) EXPECT_EQ(wbcheck::JsonString(c.in), c.out) << c.in;
}

// What the program refuses before it runs an element, each one error at its place.
TEST(ScriptCheck, WhatTheProgramRefusesBeforeItRuns) {
    const std::string info = MoreInfo();
    const auto withInfo = [&](const char* from, const char* to) {
        std::string s = info;
        return s.replace(s.find(from), std::strlen(from), to);
    };
    const std::string lists = "<Action name=\"Insall\"/>\n<Action name=\"Uninstall\"/>\n";
    const std::string noDescriptions = std::string(kInfo).substr(0, std::string(kInfo).find("<ActionDescString>"));
    std::string sections;
    for (int i = 0; i < 130; ++i) sections += "<CustomInfo/>";
    const Case cases[] = {
        {"version of two numbers", Script("", "", withInfo("1.0.0.0", "1.2")), 3, 129, true,
         "Version \"1.2\" is not four numbers: write it like 1.2.0.0"},
        {"version with a letter", Script("", "", withInfo("1.0.0.0", "1.2.3.4a")), 3, 129, true, "is not four numbers"},
        {"version empty", Script("", "", withInfo("<Version>1.0.0.0</Version>", "<Version/>")), 3, 129, true,
         "Version \"\" is not four numbers"},
        {"no descriptions", std::string(kHead) + noDescriptions + lists + "</Config>\n", 2, 1, true,
         "the script has no ActionDescString"},
        {"more than 128 sections", std::string(kHead) + info + lists + sections + "</Config>\n", 7, 124 * 13 + 1, true,
         "Config has more than 128 elements: the program then finds none of its lists and descriptions"},
        {"a string key of bare text, referenced",
         Script("", "", withInfo("<ActionDescString>", "<CustomString><Brand>Acme</Brand></CustomString><CustomInfo><X>$(Brand)</X></CustomInfo><ActionDescString>")),
         4, 64, true, "$(Brand) is not defined (a key of CustomString or ActionDescString is defined only by its language texts"},
        {"a string key in English only, referenced",
         Script("", "", withInfo("<ActionDescString>", "<CustomString><Brand><en_us>Acme</en_us></Brand></CustomString><CustomInfo><X>$(Brand)</X></CustomInfo><ActionDescString>")),
         4, 79, true, "$(Brand) has no zh_cn or zh_tw text: on Windows in that language the program does not define it"},
        {"certificates by key, KeySpec missing",
         Script("", "<UnRegCert StoreName=\"MY\" Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" CertType=\"RSA\"/>", info),
         9, 1, true, "UnRegCert needs the attribute KeySpec"},
    };
    for (const Case& c : cases) {
        const auto list = Check(c.script);
        ASSERT_FALSE(list.empty()) << c.what;
        EXPECT_TRUE(wbcheck::HasErrors(list)) << c.what;
        bool found = false;
        for (const auto& d : list)
            found |= d.error && d.line == c.line && d.column == c.column && d.text.find(c.fragment) != std::string::npos;
        EXPECT_TRUE(found) << c.what << "\n" << wbcheck::FormatText("s", list);
    }
    EXPECT_TRUE(Check(Script("", "", withInfo("1.0.0.0", " 1, 2, 3, 4 "))).empty());
    // A key in the three languages is a variable on every Windows; the
    // Chinese texts expand as the English ones do, or the check says where not.
    const auto withBrand = [&](const char* zh) {
        return Script("", "", withInfo("<ActionDescString>", (std::string("<CustomString><Brand><en_us>A</en_us><zh_cn>") + zh +
                                                              "</zh_cn><zh_tw>B</zh_tw></Brand></CustomString>"
                                                              "<CustomInfo><X>$(Brand)</X></CustomInfo><ActionDescString>")
                                                                 .c_str()));
    };
    EXPECT_TRUE(Check(withBrand("C")).empty()) << wbcheck::FormatText("s", Check(withBrand("C")));
    const auto endless = Check(withBrand("x$(Brand)"));
    EXPECT_TRUE(wbcheck::HasErrors(endless));
    EXPECT_NE(wbcheck::FormatText("s", endless).find("(with the zh_cn texts)"), std::string::npos)
        << wbcheck::FormatText("s", endless);
    std::string versionByLanguage = withInfo("<Version>1.0.0.0</Version>", "<Version>$(V)</Version>");
    versionByLanguage.replace(versionByLanguage.find("<ActionDescString>"), 0,
                              "<CustomString><V><en_us>1.0.0.0</en_us><zh_cn>1.0</zh_cn><zh_tw>1.0.0.0</zh_tw></V></CustomString>");
    EXPECT_NE(wbcheck::FormatText("s", Check(Script("", "", versionByLanguage)))
                  .find("error: Version \"1.0\" is not four numbers: write it like 1.2.0.0 (with the zh_cn texts)"),
              std::string::npos)
        << wbcheck::FormatText("s", Check(Script("", "", versionByLanguage)));
    const std::string localizedName = withInfo("<ProductName>P</ProductName>", "").replace(
        withInfo("<ProductName>P</ProductName>", "").find("<ActionDescString>"), 0,
        "<CustomString><ProductName><en_us>P</en_us></ProductName></CustomString>");
    EXPECT_NE(wbcheck::FormatText("s", Check(Script("", "", localizedName))).find(
                  "error: ProductName is given only as a localized text, without zh_cn or zh_tw"),
              std::string::npos)
        << wbcheck::FormatText("s", Check(Script("", "", localizedName)));
}

// What the program takes, though it may not be meant: a script read in the
// machine's ANSI code page, an empty product value, a script with one of its
// two lists. A warning each, saying what happens; the check stays stricter
// only where docs/script.md says why.
TEST(ScriptCheck, WhatTheProgramTakesIsAWarning) {
    const std::string lists = "<Action name=\"Insall\"/>\n<Action name=\"Uninstall\"/>\n</Config>\n";
    const auto script = [](const std::string& head, const std::string& info, const std::string& tail) {
        return head + info + tail;
    };
    const auto withInfo = [](const char* from, const char* to) {
        std::string s = kInfo;
        return s.replace(s.find(from), std::strlen(from), to);
    };
    // Line and column of the first `token`, as the check counts them.
    const auto at = [](const Case& c, const std::string& token) {
        Case placed = c;
        const size_t found = c.script.find(token), lineStart = c.script.rfind('\n', found);
        placed.line = 1 + int(std::count(c.script.begin(), c.script.begin() + found, '\n'));
        placed.column = int(found - (lineStart == std::string::npos ? 0 : lineStart + 1)) + 1;
        return placed;
    };
    const std::string body = kInfo + lists;
    const Case cases[] = {
        {"no encoding", script("<?xml version=\"1.0\"?>\n", kInfo, lists), 1, 1, false,
         "the script's declaration names no encoding: the program reads it in the ANSI code page of the machine, so "
         "non-ASCII text depends on the machine's language"},
        {"an encoding the program does not know", script("<?xml version=\"1.0\" encoding=\"latin1\"?>\n", kInfo, lists), 1, 1,
         false, "names the encoding \"latin1\", which the program does not know: the program reads it in the ANSI code page"},
        at({"empty ProductName", script(kHead, withInfo("<ProductName>P</ProductName>", "<ProductName></ProductName>"), lists),
            0, 0, false, "ProductName is empty: the program takes it"}, "<ProductName>"),
        at({"empty Publisher", script(kHead, withInfo("<Publisher>V</Publisher>", "<Publisher/>"), lists), 0, 0, false,
            "Publisher is empty: the program takes it"}, "<Publisher/>"),
        at({"InstallDir that expands to nothing",
            script(kHead, withInfo("<InstallDir>$(pf32)\\P</InstallDir>", "<InstallDir>$(None)</InstallDir><None/>"), lists),
            0, 0, false, "InstallDir is empty: the program takes it, and a path written $(InstallDir)\\name lies at the root"},
           "<InstallDir>"),
        // Said once: not again for each thing the install list creates.
        {"no uninstall list",
         script(kHead, kInfo, "<Action name=\"Insall\"><File Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" "
                              "Dest=\"$(InstallDir)\\a.txt\"/></Action>\n</Config>\n"),
         2, 1, false,
         "no uninstall list (<Action name=\"Uninstall\">): an uninstall of this product ends 1603 without changing anything"},
        {"no install list", script(kHead, kInfo, "<Action name=\"Uninstall\"/>\n</Config>\n"), 2, 1, false,
         "no install list (<Action name=\"Insall\">): an install of this product ends 1603 without changing anything"},
        {"install list misnamed", script(kHead, kInfo, "<Action name=\"Install\"/>\n<Action name=\"Uninstall\"/>\n</Config>\n"),
         5, 1, false,
         "no list named \"Insall\" (this one is \"Install\"): the install list is spelled \"Insall\"; without the list, an "
         "install of this product ends 1603"},
        {"list element misspelt", script(kHead, kInfo, "<Action name=\"Insall\"/>\n<Actoin name=\"Uninstall\"/>\n</Config>\n"),
         6, 1, false, "<Actoin name=\"Uninstall\"> is not a list: the element is spelled Action; without the list, an uninstall"},
        // Stricter than the program, for the reasons docs/script.md gives.
        at({"empty ProductCode", script(kHead, withInfo("{11111111-2222-3333-4444-555555555555}", ""), lists), 0, 0, true,
            "ProductCode is empty: the program would find no installed version"}, "<ProductCode>"),
    };
    for (const Case& c : cases) ExpectOnly(c);
    EXPECT_TRUE(Check(std::string(kHead) + body).empty()) << wbcheck::FormatText("s", Check(std::string(kHead) + body));

    const auto neither = Check(std::string(kHead) + kInfo + "</Config>\n");
    ASSERT_EQ(neither.size(), 3u) << wbcheck::FormatText("s", neither);
    EXPECT_EQ(std::count_if(neither.begin(), neither.end(), [](const wbcheck::Diagnostic& d) { return d.error; }), 1);
    EXPECT_NE(wbcheck::FormatText("s", neither).find("error: the script has no list to run"), std::string::npos)
        << wbcheck::FormatText("s", neither);
}

// What works but surprises: a warning each.
TEST(ScriptCheck, WhatWorksButSurprises) {
    const std::string info = MoreInfo();
    const auto withInfo = [&](const char* from, const char* to) {
        std::string s = info;
        return s.replace(s.find(from), std::strlen(from), to);
    };
    const std::string copy = "<File Src=\"$(srcexe)\" Dest=\"$(InstallDir)\\Uninstall.exe\"/>";
    const std::string file = "<File Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" Dest=\"$(InstallDir)\\a.txt\"/>";
    const std::string entry = "<AddRegister Root=\"HKEY_LOCAL_MACHINE\" SubKey=\"SOFTWARE\\Microsoft\\Windows\\"
                              "CurrentVersion\\Uninstall\\$(ProductCode)\" ValueName=\"DisplayVersion\" "
                              "ValueType=\"REG_SZ\" ValueData=\"$(Version)\"";
    const std::string dropEntry = "<DelRegister Root=\"HKEY_LOCAL_MACHINE\" SubKey=\"SOFTWARE\\Microsoft\\Windows\\"
                                  "CurrentVersion\\Uninstall\\$(ProductCode)\"";
    const std::string vendorValue = "<AddRegister Root=\"HKEY_LOCAL_MACHINE\" SubKey=\"SOFTWARE\\Vendor\\P\" "
                                    "ValueName=\"v\" ValueType=\"REG_SZ\" ValueData=\"1\"/>";
    const Case cases[] = {
        {"product code not a GUID", Script("", "", withInfo("{11111111-2222-3333-4444-555555555555}", "{1}")), 3, 12, false,
         "ProductCode \"{1}\" is not a GUID"},
        {"uninstall entry in the 64-bit view", Script(entry + " Key64=\"true\"/>", dropEntry + " Key64=\"true\"/>", info), 6,
         1, false, "the uninstall entry is written to the 64-bit view"},
        {"a vendor key left empty", Script(vendorValue, "<DelRegister Root=\"HKEY_LOCAL_MACHINE\" SubKey=\"SOFTWARE\\Vendor\\P\"/>", info),
         6, 1, false, "the uninstall list leaves the key HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor, which the install list made"},
        {"a folder left empty",
         Script("<File Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" Dest=\"$(pf32)\\Vendor\\Sub\\a.txt\"/>",
                "<DelDir Src=\"$(pf32)\\Vendor\\Sub\" CheckIsEmpty=\"false\"/>", info),
         6, 1, false, "the uninstall list leaves the folder $(pf32)\\Vendor, which the install list made"},
        {"the uninstaller after an element that can fail", Script(file + "\n" + copy, "", info), 7, 1, false,
         "the uninstaller is copied after 1 element(s) that can fail"},
    };
    for (const Case& c : cases) ExpectOnly(c);
    // As it should be: no word.
    EXPECT_TRUE(Check(Script(entry + "/>", dropEntry + "/>", info)).empty());
    EXPECT_TRUE(Check(Script(copy + "\n" + file, "", info)).empty());
    EXPECT_TRUE(Check(Script(file + "\n" + copy, "", withInfo("</SetupInfo>", "<Rollback>true</Rollback></SetupInfo>"))).empty())
        << "with rollback, a failed install is undone";
    EXPECT_TRUE(Check(Script(vendorValue, "<DelRegister Root=\"HKEY_LOCAL_MACHINE\" SubKey=\"SOFTWARE\\Vendor\"/>", info)).empty());
    // Folders and keys every Windows has are never the install's own.
    const std::string shared[][2] = {
        {"<File Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" Dest=\"$(win)\\Fonts\\a.ttf\"/>",
         "<DelFile Src=\"$(win)\\Fonts\\a.ttf\"/>"},
        {"<File Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" Dest=\"$(pf)\\Common Files\\V\\a.dll\"/>",
         "<DelFile Src=\"$(pf)\\Common Files\\V\\a.dll\"/><DelDir Src=\"$(pf)\\Common Files\\V\"/>"},
        {"<CreateShortcut RootPath=\"$(commonprograms)\" SubDirName=\"Startup\" Name=\"n\" Src=\"$(InstallDir)\\a.txt\"/>",
         "<DelFile Src=\"$(commonprograms)\\Startup\\n.lnk\"/>"},
        {"<AddRegister Root=\"HKEY_CLASSES_ROOT\" SubKey=\"CLSID\" ValueName=\"v\" ValueType=\"REG_SZ\" ValueData=\"1\"/>",
         "<DelRegister Root=\"HKEY_CLASSES_ROOT\" SubKey=\"CLSID\" ValueName=\"v\"/>"},
    };
    for (const auto& c : shared) EXPECT_TRUE(Check(Script(c[0], c[1], info)).empty()) << c[0] << "\n" << wbcheck::FormatText("s", Check(Script(c[0], c[1], info)));
    EXPECT_TRUE(Check(Script("<File Src=\"$(srcroot)\\PackageFiles\\bin\\*\" Dest=\"$(commondesktop)\\*\"/>",
                             "<DelFile Src=\"$(commondesktop)\\*\"/>", info)).empty())
        << "a known folder itself is not made";
    // A path of many levels costs a few times its length, not its square:
    // the folders it makes are looked at eight levels deep, and not at all
    // in a path longer than Windows takes.
    for (const int levels : {16000, 17000}) {
        std::string deep = "C:";
        for (int i = 0; i < levels; ++i) deep += "\\a";
        const auto list = Check(Script("<File Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" Dest=\"" + deep + "\"/>",
                                       "<DelFile Src=\"" + deep + "\"/>", info));
        EXPECT_EQ(list.size(), levels == 16000 ? 8u : 0u) << levels;
    }
}

// What the uninstall list removes, found by path, key and view.
TEST(ScriptCheck, WhatTheUninstallListRemoves) {
    const std::string file = "<File Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" Dest=\"C:\\Other\\Sub\\a.txt\"/>";
    const std::string value =
        "<AddRegister Root=\"HKEY_CURRENT_USER\" SubKey=\"S\\P\\Q\" ValueName=\"v\" ValueType=\"REG_SZ\" ValueData=\"1\"/>";
    const std::string cert = "<RegCertFile Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" StoreName=\"ROOT\"/>";
    const struct { const char* what; std::string install, uninstall; bool removed; } cases[] = {
        {"the file itself, another spelling, and its folders", file,
         "<DelFile Src=\"c:/other//sub/A.TXT\"/><DelDir Src=\"C:\\Other\\Sub\"/><DelDir Src=\"C:\\Other\"/>", true},
        {"the file but not its folders", file, "<DelFile Src=\"C:\\Other\\Sub\\a.txt\"/>", false},
        {"a folder above, whole", file, "<DelDir Src=\"C:\\Other\" CheckIsEmpty=\"false\"/>", true},
        {"a folder above, only when empty", file, "<DelDir Src=\"C:\\Other\"/>", false},
        {"a sibling folder", file, "<DelDir Src=\"C:\\Oth\" CheckIsEmpty=\"false\"/>", false},
        {"the value", value, "<DelRegister Root=\"HKEY_CURRENT_USER\" SubKey=\"S\\P\\Q\" ValueName=\"V\"/>", true},
        {"a key above", value, "<DelRegister Root=\"HKEY_CURRENT_USER\" SubKey=\"S\\P\"/>", true},
        {"a key above in the other view", value,
         "<DelRegister Root=\"HKEY_CURRENT_USER\" SubKey=\"S\\P\" Key64=\"true\"/>", false},
        {"another value of the key", value,
         "<DelRegister Root=\"HKEY_CURRENT_USER\" SubKey=\"S\\P\\Q\" ValueName=\"w\"/>", false},
        {"a root certificate by its file", cert, "<UnRegCert Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" StoreName=\"root\"/>",
         true},
        {"a certificate from another store", cert, "<UnRegCert Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" StoreName=\"MY\"/>",
         false},
        {"certificates by their key only", cert,
         "<UnRegCert StoreName=\"ROOT\" CertType=\"RSA\" KeySpec=\"SIGNATURE\"/>", false},
    };
    for (const auto& c : cases) {
        const auto list = Check(Script(c.install, c.uninstall, MoreInfo()));
        EXPECT_FALSE(wbcheck::HasErrors(list)) << c.what << "\n" << wbcheck::FormatText("s", list);
        EXPECT_EQ(list.empty(), c.removed) << c.what << "\n" << wbcheck::FormatText("s", list);
    }
}

// A first script for a tree of files: the check finds nothing to say, with
// the package it becomes; the uninstaller keeps a name that starts it as one.
TEST(ScriptInit, WritesAScriptTheCheckPasses) {
    wbinit::Names names{"Tool & Co", "Acme", "2.0.0.1", "{7D3B2A10-5C1E-4F7A-9E2D-3B4C5D6E7F80}"};
    const std::vector<wbinit::ProductFile> files = {
        {"Uninstall.exe", 10}, {"a b/c/d.txt", 2048}, {"a b/e.txt", 1}, {"run.exe", 5}, {"sub/x.exe", 5}};
    const std::string script = wbinit::WriteScript(names, files);
    wbcheck::Input in;
    in.script = script;
    in.haveFiles = true;
    wbcheck::AddPackagePath(&in, "PackageFiles\\SetupScript.xml", false);
    for (const auto& f : files) {
        std::string path = f.path;
        for (char& c : path)
            if (c == '/') c = '\\';
        wbcheck::AddPackagePath(&in, path, false);
    }
    const auto list = wbcheck::CheckScript(in);
    EXPECT_TRUE(list.empty()) << wbcheck::FormatText("s", list) << script;
    EXPECT_NE(script.find("<File Src=\"$(srcexe)\" Dest=\"$(InstallDir)\\Tool &amp; Co Uninstall.exe\"/>"), std::string::npos)
        << "a product file holds the usual name";
    // A copied file is named where it goes, in every language, not by its long path in the work folder.
    const size_t described = script.find("<File><en_us>Copying $[dest]</en_us>");
    ASSERT_NE(described, std::string::npos) << script;
    const std::string description = script.substr(described, script.find('\n', described) - described);
    EXPECT_EQ(description.find("$[src]"), std::string::npos) << description;
    EXPECT_NE(script.find("Name=\"run\""), std::string::npos);
    EXPECT_EQ(script.find("Name=\"x\""), std::string::npos) << "only programs at the top get a shortcut";
    EXPECT_NE(script.find("ValueName=\"EstimatedSize\" ValueType=\"REG_DWORD\" ValueData=\"3\""), std::string::npos);
    EXPECT_EQ(script.find("Key64"), std::string::npos) << "the uninstall entry stays in the view the version check reads";
    const std::string uninstall = script.substr(script.find("<Action name=\"Uninstall\">"));
    EXPECT_LT(uninstall.find("$(InstallDir)\\a b\\c\""), uninstall.find("$(InstallDir)\\a b\""))
        << "inner folders go first";
    EXPECT_EQ(wbinit::CheckFilePath("a$(b).txt").empty(), false);
    const uint8_t zeros[16] = {};
    EXPECT_EQ(wbinit::GuidFromBytes(zeros), "{00000000-0000-4000-8000-000000000000}");
    EXPECT_TRUE(wbcheck::IsGuid(wbinit::GuidFromBytes(zeros)));
}
