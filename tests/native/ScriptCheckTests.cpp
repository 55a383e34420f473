/*
 * Exercises the static check of setup scripts and the writer that makes a first script, whose
 * output is fed back through the same check. A typical test takes a script that passes, changes
 * one thing in it, and compares the diagnostic's line, column, severity and a piece of its text.
 * The expected places are literal numbers that follow from the layout of the fixture's head and
 * info strings, so moving text in those shifts the numbers here. Scripts reach the check either
 * through the fixture's helpers or through an Input filled by hand, where the package's files, the
 * decoder or the script's size matter. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include "HostFs.h"
#include "ScriptCheck.h"
#include "ScriptCheckFixture.h"
#include "ScriptInit.h"
#include "script/Expansion.h"

namespace {

// Opens every element before closing any, so the last one opened sits `levels` deep. Each opening
// tag is three characters long, which puts the n-th at offset 3 * (n - 1); the nesting cases below
// work out their columns from that.
std::string Nested(size_t levels) {
    std::string s;
    for (size_t i = 0; i < levels; ++i) s += "<a>";
    for (size_t i = 0; i < levels; ++i) s += "</a>";
    return s;
}

// Goes from the script's code page through UTF-16 to UTF-8, in the shape Input::decode takes. On
// failure it returns false before writing, so *utf8 keeps what it held.
bool Decode(const std::string& bytes, int codePage, std::string* utf8) {
    std::u16string wide;
    if (!host::DecodeName(bytes, codePage, &wide)) return false;
    *utf8 = host::Utf16ToUtf8(wide);
    return true;
}

}  // namespace

using namespace scriptcheck;

TEST(ScriptCheck, AGoodScriptPassesWithoutAWord) {
    // The baseline for the cases that follow: its source is a file the fixture's package holds, so
    // a case built around this element has only its own defect to report.
    const auto list = Check(Script("<File Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" Dest=\"$(InstallDir)\\a.txt\"/>"));
    EXPECT_TRUE(list.empty()) << wbcheck::FormatText("s", list);
}

TEST(ScriptCheck, EachDefectIsReportedOnceAtItsPlace) {
    const std::string file = "<File Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" Dest=\"$(InstallDir)\\a.txt\"/>";
    // Columns count from 1 and point at the closest thing to blame. In <DelDir
    // Src="$(Nowhere)\x"/> thirteen characters come before the reference, hence column 14, while a
    // missing attribute is placed at its element. Column 189 is where </SetupInfo> stood, so an
    // element inserted there begins at it. Script's second argument fills the uninstall list: the
    // misspelt attribute case removes its registry value there, or the "never removed" warning
    // would join the expected one. sizeof kHead - 1 gives the head's length only while kHead is an
    // array.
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
    for (const Case& c : cases) ExpectOnly(c);
}

TEST(ScriptCheck, Formats) {
    // The quotes in the first text tell the two formats apart: plain text passes them through,
    // JSON must escape them. The second entry covers the other severity and the separator between
    // entries.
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
    // Stops right after Interval= so that each case supplies the quoted value and the end of the
    // element. The link and value strings below are cut off the same way.
    const std::string task = "<SetAppTaskScheduler Name=\"T\" Type=\"Create\" AppPath=\"a.exe\" Interval=";
    // Goes into the uninstall list beside the task cases. Without it a created task would also
    // draw the warning that nothing removes it.
    const std::string deleteTask = "<SetAppTaskScheduler Name=\"T\" Type=\"Delete\"/>";
    const std::string link = "<CreateShortcut RootPath=\"$(InstallDir)\" Name=\"n\" Src=\"a.exe\" Index=";
    const std::string value = "<AddRegister Root=\"HKEY_CURRENT_USER\" SubKey=\"S\" ValueName=\"v\" ValueType=";
    const std::string deleteValue = "<DelRegister Root=\"HKEY_CURRENT_USER\" SubKey=\"S\"/>";
    // Numbers are taken from their leading digits: "12abc" gives 12, "3x" gives 3, "abc" and "0x1"
    // give 0. What the program then does with the result sets the severity. An Interval of 0
    // merely creates no task, so it is a warning; a Pid of 0 is refused, so it is an error. With a
    // Name present the Pid is not read at all, and a bad one is a warning again.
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
    // Empty binary data is zero pairs of hex digits and so passes, unlike an empty Interval, which
    // counts as a missing attribute.
    EXPECT_TRUE(Check(Script(value + "\"REG_BINARY\" ValueData=\"\"/>", deleteValue)).empty());
}

// What the program refuses before it runs anything, each as one error.
TEST(ScriptCheck, ScriptsOverTheReadersLimits) {
    const std::string custom = std::string(kInfo) + "<CustomInfo>";
    std::string attributes = "<DelDir Src=\"$(InstallDir)\"";
    // Counts 0 to 64 inclusive, which adds 65 attributes; with Src the element has 66, over the
    // limit of 64.
    for (int i = 0; i <= 64; ++i) attributes += " a" + std::to_string(i) + "=\"\"";
    // Aims at the limit on bytes written over all passes without touching the others. The comment
    // of 1,100,000 blanks is carried along by each pass, and 61 such passes already come to
    // 67,100,000 bytes, just short of 67,108,864. The script itself stays well under the 4,194,304
    // byte limit.
    std::string chain = std::string(kInfo) + "<!--" + std::string(1100000, ' ') + "--><CustomInfo>";
    // Each variable refers to the next, so the value of V1 depends on a chain of 64 links. The
    // text hardly grows: V64 is one "x" and V1 ends up as 64 of them, which keeps the script far
    // from twice its size.
    for (int i = 1; i < 64; ++i) chain += "<V" + std::to_string(i) + ">$(V" + std::to_string(i + 1) + ")x</V" + std::to_string(i) + ">";
    chain += "<V64>x</V64></CustomInfo>\n";
    // Expanded, the 60,000 characters stand there four times, in Big itself and in A, B and C.
    // That is 240,000 against a bound of a little over 120,000, twice the source.
    const std::string big = std::string(kInfo) + "<CustomInfo><Big>" + std::string(60000, 'x') +
                            "</Big><A>$(Big)</A><B>$(Big)</B><C>$(Big)</C></CustomInfo>\n";
    // <CustomInfo> is 12 characters, so the first nested element starts at column 13 and the 255th
    // at 13 + 3 * 254 = 775. Nesting 60,000 deep gives the same place, since the first element
    // over the limit is the one reported. In the case of the comment, $(D) becomes "--" and meets
    // the ">" after it, which closes the comment and turns the 300 levels inside it into real
    // elements; they exist only in the expanded text, and the error is put at 1:1.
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
    // The accepted side of the same limit: Config, CustomInfo and 254 nested elements make exactly
    // 256.
    EXPECT_TRUE(Check(Script("", "", custom + Nested(254) + "</CustomInfo>\n")).empty()) << "256 levels in all";

    wbcheck::Input in;
    // 256 << 20 is 268,435,456, the size the message must quote. in.script stays empty, so that
    // number can come only from this field.
    in.oversize = 256u << 20;
    const auto list = wbcheck::CheckScript(in);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].text, "the script has 268435456 bytes; the program reads none over 4194304");
    std::string largest = Script("");
    // The 7 taken off is the length of "<!--" and "-->" together, so the padded script is exactly
    // kMaxScriptBytes long and still has to pass.
    largest.insert(largest.find("<Config>"), "<!--" + std::string(wbscript::kMaxScriptBytes - largest.size() - 7, ' ') + "-->");
    EXPECT_TRUE(Check(largest).empty());
    // insert changes `largest` in place and returns it, so this has to come after the check of the
    // exact size. One blank more inside the comment is enough to be refused.
    ExpectOnly({"a byte more", largest.insert(largest.find("-->"), " "), 1, 1, true, "reads none over 4194304"});
}

// Diagnostics are UTF-8, whatever the script holds: a Chinese script's text
// converted, bytes that are not text replaced.
TEST(ScriptCheck, MessagesAreUtf8) {
    const std::string yes = "\xCA\xC7";                // GBK for a Chinese "yes"
    const std::string name = "\xD6\xD0\xCE\xC4.txt";  // and a Chinese file name
    std::string script = Script("<File Src=\"$(srcroot)\\PackageFiles\\bin\\" + name + "\" Dest=\"$(InstallDir)\\b.txt\"/>\n"
                                "<DelDir Src=\"$(InstallDir)\\x\" CheckIsEmpty=\"" + yes + "\"/>");
    // The declaration has to name the encoding the bytes are really in, because the text is
    // decoded by it.
    script.replace(script.find("utf-8"), 5, "gbk");
    wbcheck::Input in;
    in.script = script;
    in.haveFiles = true;
    // The package's path is given in UTF-8 while the script spells the same name in GBK. The two
    // match only once the script's bytes are decoded; otherwise the list would hold a missing file
    // as well.
    wbcheck::AddPackagePath(&in, "PackageFiles\\bin\\\xE4\xB8\xAD\xE6\x96\x87.txt", false);
    in.decode = Decode;
    auto list = wbcheck::CheckScript(in);
    ASSERT_EQ(list.size(), 1u) << "the package holds the file: " << wbcheck::FormatText("s", list);
    EXPECT_NE(list[0].text.find("CheckIsEmpty=\"\xE6\x98\xAF\" is not true or false"), std::string::npos) << list[0].text;
    EXPECT_NE(wbcheck::FormatJson("s", list).find("\"\xE6\x98\xAF\\\""), std::string::npos);

    // A long value is cut between characters: "x" and 99 of its 150 fit the 200 bytes quoted.
    std::string repeated;
    // The 200 bytes are counted in the script's own GBK, two to a character: "x" and 99 characters
    // take 199, and a hundredth would make 201. The "x" matters, because without it the limit
    // would fall between two characters and the cut would prove nothing. In UTF-8 the quoted part
    // is then 298 bytes long.
    for (int i = 0; i < 150; ++i) repeated += yes;
    // Searching for the value together with its closing quote finds the attribute; only the
    // value's two bytes are replaced, so the quote stays.
    in.script.replace(in.script.find(yes + "\""), yes.size(), "x" + repeated);
    list = wbcheck::CheckScript(in);
    ASSERT_EQ(list.size(), 1u);
    std::string shown;
    for (int i = 0; i < 99; ++i) shown += "\xE6\x98\xAF";
    EXPECT_NE(list[0].text.find("CheckIsEmpty=\"x" + shown + "...\""), std::string::npos) << list[0].text;

    // Without a decoder the GBK bytes go through as they are. Neither CA nor C7 is valid UTF-8
    // where it stands, so each becomes its own U+FFFD (EF BF BD). The script is put back first,
    // since the long value was written into in.script.
    in.decode = nullptr;
    in.script = script;
    list = wbcheck::CheckScript(in);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_NE(list[1].text.find("CheckIsEmpty=\"\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos) << list[1].text;

    // One U+FFFD stands for each rejected byte, not for each broken sequence. The rows cover a
    // stray byte, a valid character, a character cut short, an overlong form, a surrogate (three
    // bytes, three replacements) and a value above U+10FFFF (four). The first literal is split
    // before "b" because a hex escape takes every hex digit that follows, and "b" is one.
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
    // Edits a fresh copy on each call, so changes never pile up. `from` must occur in the info:
    // otherwise find returns npos and replace throws std::out_of_range.
    const auto withInfo = [&](const char* from, const char* to) {
        std::string s = info;
        return s.replace(s.find(from), std::strlen(from), to);
    };
    // "Insall" is the spelling the program looks for. Written as "Install" the list would not be
    // found, which a later test checks.
    const std::string lists = "<Action name=\"Insall\"/>\n<Action name=\"Uninstall\"/>\n";
    // Cuts the info just before ActionDescString, dropping that section and whatever follows it.
    // Config is left open for the lists and the closing tag added by the case.
    const std::string noDescriptions = std::string(kInfo).substr(0, std::string(kInfo).find("<ActionDescString>"));
    std::string sections;
    // SetupInfo, ActionDescString and the two lists are Config's first four children, so the 129th
    // is the 125th of these. At 13 characters each it starts at column 124 * 13 + 1 = 1613.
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
    // Looser than ExpectOnly: these defects may bring further diagnostics with them, so one entry
    // that matches in place, severity and text is enough. An empty list ends the whole test, not
    // just this round, because ASSERT returns from the function.
    for (const Case& c : cases) {
        const auto list = Check(c.script);
        ASSERT_FALSE(list.empty()) << c.what;
        EXPECT_TRUE(wbcheck::HasErrors(list)) << c.what;
        bool found = false;
        for (const auto& d : list)
            found |= d.error && d.line == c.line && d.column == c.column && d.text.find(c.fragment) != std::string::npos;
        EXPECT_TRUE(found) << c.what << "\n" << wbcheck::FormatText("s", list);
    }
    // Commas serve as separators and blanks around the numbers are accepted, so this still counts
    // as four numbers.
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
    // Only the zh_cn text refers to its own key. The English and zh_tw texts expand normally, so
    // the loop shows up only if each language is expanded separately, and the message has to name
    // the language.
    const auto endless = Check(withBrand("x$(Brand)"));
    EXPECT_TRUE(wbcheck::HasErrors(endless));
    EXPECT_NE(wbcheck::FormatText("s", endless).find("(with the zh_cn texts)"), std::string::npos)
        << wbcheck::FormatText("s", endless);
    // Takes ProductName out of SetupInfo and gives it back as a string key with English text
    // alone. The same edit is made twice because the position is needed before the insertion; both
    // results are equal, so the offset found in one holds for the other.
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
    // Unlike the lists of the test before, this one also closes Config, so a script here is simply
    // head, info and tail joined. That lets a case replace the declaration too.
    const std::string lists = "<Action name=\"Insall\"/>\n<Action name=\"Uninstall\"/>\n</Config>\n";
    const auto script = [](const std::string& head, const std::string& info, const std::string& tail) {
        return head + info + tail;
    };
    const auto withInfo = [](const char* from, const char* to) {
        std::string s = kInfo;
        return s.replace(s.find(from), std::strlen(from), to);
    };
    const std::string body = kInfo + lists;
    // Cases wrapped in At carry 0, 0 for their place and name the text that marks it instead,
    // which spares counting columns in an edited info. In the InstallDir case <None/> defines a
    // variable with an empty value, so the folder is empty only after expansion.
    const Case cases[] = {
        {"no encoding", script("<?xml version=\"1.0\"?>\n", kInfo, lists), 1, 1, false,
         "the script's declaration names no encoding: the program reads it in the ANSI code page of the machine, so "
         "non-ASCII text depends on the machine's language"},
        {"an encoding the program does not know", script("<?xml version=\"1.0\" encoding=\"latin1\"?>\n", kInfo, lists), 1, 1,
         false, "names the encoding \"latin1\", which the program does not know: the program reads it in the ANSI code page"},
        At({"empty ProductName", script(kHead, withInfo("<ProductName>P</ProductName>", "<ProductName></ProductName>"), lists),
            0, 0, false, "ProductName is empty: the program takes it"}, "<ProductName>"),
        At({"empty Publisher", script(kHead, withInfo("<Publisher>V</Publisher>", "<Publisher/>"), lists), 0, 0, false,
            "Publisher is empty: the program takes it"}, "<Publisher/>"),
        At({"InstallDir that expands to nothing",
            script(kHead, withInfo("<InstallDir>$(pf32)\\P</InstallDir>", "<InstallDir>$(None)</InstallDir><None/>"), lists),
            0, 0, false, "InstallDir is empty: the program takes it, and a path written $(InstallDir)\\name becomes "
                         "\\name, at the root of the system drive"},
           "<InstallDir>"),
        // Said once: not again for each thing the install list creates.
        {"no uninstall list",
         script(kHead, kInfo, "<Action name=\"Insall\"><File Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" "
                              "Dest=\"$(InstallDir)\\a.txt\"/></Action>\n</Config>\n"),
         2, 1, false,
         "no uninstall list (<Action name=\"Uninstall\">): an uninstall of this product ends 1603 without changing anything"},
        {"no install list", script(kHead, kInfo, "<Action name=\"Uninstall\"/>\n</Config>\n"), 2, 1, false,
         "no install list (<Action name=\"Insall\">): an install of this product ends 1603 without changing anything"},
        {"no install list, but its finish list",
         script(kHead, kInfo, "<Action name=\"Uninstall\"/>\n<Action name=\"Install Finish\"><DelDir Src=\"$(InstallDir)\"/>"
                              "</Action>\n</Config>\n"),
         2, 1, false,
         "no install list (<Action name=\"Insall\">): an install of this product ends 1603 having run only its finish "
         "list (\"Install Finish\")"},
        // What a list that never runs holds is not looked at.
        {"install list misnamed",
         script(kHead, kInfo, "<Action name=\"Install\"><File Src=\"x\"/><Copy/></Action>\n<Action name=\"Uninstall\"/>\n</Config>\n"),
         5, 1, false,
         "no list named \"Insall\" (this one is \"Install\"): the install list is spelled \"Insall\"; without the list, an "
         "install of this product ends 1603"},
        {"list element misspelt", script(kHead, kInfo, "<Action name=\"Insall\"/>\n<Actoin name=\"Uninstall\"/>\n</Config>\n"),
         6, 1, false, "<Actoin name=\"Uninstall\"> is not a list: the element is spelled Action; without the list, an uninstall"},
        // Stricter than the program, for the reasons docs/script.md gives.
        At({"empty ProductCode", script(kHead, withInfo("{11111111-2222-3333-4444-555555555555}", ""), lists), 0, 0, true,
            "ProductCode is empty: the program would find no installed version"}, "<ProductCode>"),
    };
    for (const Case& c : cases) ExpectOnly(c);
    EXPECT_TRUE(Check(std::string(kHead) + body).empty()) << wbcheck::FormatText("s", Check(std::string(kHead) + body));

    // Without either list the error alone says what happens, beside the likely slip.
    ExpectOnly({"neither list", std::string(kHead) + kInfo + "</Config>\n", 2, 1, true,
                "the script has no list to run (<Action name=\"Insall\"> or <Action name=\"Uninstall\">): every install "
                "and uninstall of it ends 1603 without changing anything"});
    // Both main lists are misnamed, yet the uninstall finish list would still run, which changes
    // the end of the error's text.
    const auto slips = Check(std::string(kHead) + kInfo + "<Action name=\"Install\"/><Action name=\"Uninstal\"/>\n"
                             "<Action name=\"Uninstall Finish\"><DelDir Src=\"$(InstallDir)\"/></Action>\n</Config>\n");
    ASSERT_EQ(slips.size(), 3u) << wbcheck::FormatText("s", slips);
    EXPECT_EQ(slips[0].text, "the script has no list to run (<Action name=\"Insall\"> or <Action name=\"Uninstall\">): "
                             "every install and uninstall of it ends 1603 having run only its finish lists");
    // Compared as a whole because the ending matters: when the other list exists, this warning
    // goes on to say that an install ends 1603. Here the error has already said so, and the
    // warning stops at the spelling.
    EXPECT_EQ(slips[1].text, "no list named \"Insall\" (this one is \"Install\"): the install list is spelled \"Insall\"");
    EXPECT_FALSE(slips[2].error);
}

// The Chinese texts of the localized keys give the product values again:
// what the program makes of a value is said in a language only where its
// texts make it other than the English ones do.
TEST(ScriptCheck, ProductValuesInEachLanguage) {
    // `element`'s value taken from the key L, which has these texts.
    const auto localized = [](const char* element, const char* en, const char* cn, const char* tw) {
        std::string info = kInfo;
        const std::string open = std::string("<") + element + ">";
        // Finds where the element's value starts; the next line replaces everything up to the
        // following "<" with $(L). That works only for an element that holds plain text.
        const size_t at = info.find(open) + open.size();
        info.replace(at, info.find('<', at) - at, "$(L)");
        // <None/> gives the scripts an empty variable, so a language's text can be written as
        // $(None) and expand to nothing.
        info.insert(info.find("<ActionDescString>"), std::string("<CustomString><L><en_us>") + en + "</en_us><zh_cn>" + cn +
                                                         "</zh_cn><zh_tw>" + tw + "</zh_tw></L></CustomString>"
                                                         "<CustomInfo><None/></CustomInfo>");
        return Script("", "", info);
    };
    const char* const code = "{11111111-2222-3333-4444-555555555555}";
    // The three product names differ, so the languages really do expand differently, while the bad
    // version is the same in each. It must therefore be reported once, with no language named.
    std::string versionEverywhere = localized("ProductName", "P", "Q", "R");
    versionEverywhere.replace(versionEverywhere.find("1.0.0.0"), 7, "1.2");
    const Case cases[] = {
        At({"a version wrong in every language, said once", versionEverywhere, 0, 0, true,
            "Version \"1.2\" is not four numbers: write it like 1.2.0.0"}, "<Version>"),
        At({"a version wrong in one language", localized("Version", "1.0.0.0", "1.0", "1.0.0.0"), 0, 0, true,
            "Version \"1.0\" is not four numbers: write it like 1.2.0.0 (with the zh_cn texts)"}, "<Version>"),
        At({"an install folder empty in one language", localized("InstallDir", "$(pf32)\\P", "$(pf32)\\P", "$(None)"), 0, 0,
            false, "InstallDir is empty: the program takes it, and a path written $(InstallDir)\\name becomes \\name, at "
                   "the root of the system drive (the setup's current folder is the system folder): a DelDir of such a "
                   "path removes a folder there (with the zh_tw texts)"}, "<InstallDir>"),
        At({"a product code empty in one language", localized("ProductCode", code, "$(None)", code), 0, 0, true,
            "ProductCode is empty: the program would find no installed version"}, "<ProductCode>"),
    };
    for (const Case& c : cases) ExpectOnly(c);
    EXPECT_TRUE(Check(localized("Version", "1.0.0.0", "1.0.0.0", "1.0.0.0")).empty());
}

// A value that grows past the program's bound (twice the script) is refused
// where the program refuses it, and the check builds no more than that
// bound: here a script of 130 KB whose $(B) would be 1 GiB.
TEST(ScriptCheck, AnExpansionPastTheProgramsBoundIsNotBuilt) {
    std::string many;
    // 16,384 references to a value of 65,536 characters make 2^14 * 2^16 = 2^30 bytes. The
    // references themselves take another 65,536 bytes of source, so the bound is a little over
    // 262,144, about four copies of A.
    for (int i = 0; i < 16384; ++i) many += "$(A)";
    const std::string script =
        Script("", "", std::string(kInfo) + "<CustomInfo><A>" + std::string(65536, 'x') + "</A>\n<B>" + many + "</B></CustomInfo>\n");
    // Taken after the script is put together, so that the loop above does not count towards the
    // limit of one second.
    const std::clock_t start = std::clock();
    ExpectOnly(At({"1 GiB", script, 0, 0, true,
                   "$(B) expanded grows past twice the script's size (" + std::to_string(2 * script.size()) +
                       " bytes); the program refuses the script"}, "<B>"));
    // Time on the processor, which other work on the machine does not lengthen.
    EXPECT_LT(double(std::clock() - start) / CLOCKS_PER_SEC, 1.0);
}

// A first script for a tree of files: the check finds nothing to say, with
// the package it becomes; the uninstaller keeps a name that starts it as one.
TEST(ScriptInit, WritesAScriptTheCheckPasses) {
    // The ampersand in the product name is there to show that the writer escapes it: the script
    // must hold &amp;amp; wherever the name appears in an attribute, or it would not be
    // well-formed.
    wbinit::Names names{"Tool & Co", "Acme", "2.0.0.1", "{7D3B2A10-5C1E-4F7A-9E2D-3B4C5D6E7F80}"};
    const std::vector<wbinit::ProductFile> files = {
        {"Uninstall.exe", 10}, {"a b/c/d.txt", 2048}, {"a b/e.txt", 1}, {"run.exe", 5}, {"sub/x.exe", 5}};
    const std::string script = wbinit::WriteScript(names, files);
    wbcheck::Input in;
    in.script = script;
    in.haveFiles = true;
    wbcheck::AddPackagePath(&in, "PackageFiles\\SetupScript.xml", false);
    for (const auto& f : files) {
        // Product files are listed with forward slashes but package paths use backslashes, so a
        // copy is converted. They go in at the package's root, beside the PackageFiles folder that
        // holds the script.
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
    // Takes the rest of that one line of the script, which holds the File description in its
    // languages, so that $[src] is looked for there and not in other descriptions.
    const std::string description = script.substr(described, script.find('\n', described) - described);
    EXPECT_EQ(description.find("$[src]"), std::string::npos) << description;
    EXPECT_NE(script.find("Name=\"run\""), std::string::npos);
    EXPECT_EQ(script.find("Name=\"x\""), std::string::npos) << "only programs at the top get a shortcut";
    // The sizes add up to 10 + 2048 + 1 + 5 + 5 = 2069 bytes, a little over 2 KB, and the total is
    // rounded up to 3. Rounding each file separately would give 6.
    EXPECT_NE(script.find("ValueName=\"EstimatedSize\" ValueType=\"REG_DWORD\" ValueData=\"3\""), std::string::npos);
    EXPECT_EQ(script.find("Key64"), std::string::npos) << "the uninstall entry stays in the view the version check reads";
    const std::string uninstall = script.substr(script.find("<Action name=\"Uninstall\">"));
    // The closing quote in both search texts is needed: without it the outer folder's path would
    // also match inside the inner one's, and the comparison would mean nothing.
    EXPECT_LT(uninstall.find("$(InstallDir)\\a b\\c\""), uninstall.find("$(InstallDir)\\a b\""))
        << "inner folders go first";
    // A file name containing $( would be read as a variable once written into the script, so a
    // non-empty answer, a refusal, is expected.
    EXPECT_EQ(wbinit::CheckFilePath("a$(b).txt").empty(), false);
    // With zero bytes as input, the digits that are not zero can come only from GuidFromBytes: the
    // 4 marks a version 4 GUID and the 8 its variant.
    const uint8_t zeros[16] = {};
    EXPECT_EQ(wbinit::GuidFromBytes(zeros), "{00000000-0000-4000-8000-000000000000}");
    EXPECT_TRUE(wbcheck::IsGuid(wbinit::GuidFromBytes(zeros)));
}
