/*
 * Checks the path a setup script takes from raw XML bytes to values and actions ready for use. A
 * test builds the XML as a string, and the fixture writes it to a temporary file, loads it,
 * defines the built-in variables and expands the $(name) references, in that order. Assertions
 * then read variables, sections, attributes and localized texts back, or compare the error code
 * and the cause held in m_fault. Later tests put a probe action on top of the loaded nodes to
 * check the action registry, cached parsing and descriptions. The script object is shared by the
 * loads within one test, so what a test sees is the state its latest load left.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>
#include <memory>
#include <string>
#include "TestUtil.h"
#include <tinyxml.h>
#include "script/ActionRegistry.h"
#include "script/Expansion.h"
#include "script/SetupScript.h"
#include "engine/ScriptValues.h"
#include "support/SystemInfo.h"

using namespace wbtest;

namespace {

const char kHeader[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Cuts each wide character down to one char, so only ASCII text comes through unchanged. That is
// enough for file paths handed to Load and for failure messages, not for comparing localized text.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// Writes a script, loads it and makes it ready (built-ins and expansion).
class ScriptFixture : public ::testing::Test {
protected:
    // Every call overwrites the same file and reloads the same script object. The language is set
    // after Load, so it replaces whatever Load chose, and before any variables are defined or
    // expanded. With -1 the choice made by Load stands. The language is stored even when Load
    // failed, and Load's own result is what comes back.
    WBRESULT LoadText(const std::string& text, int language = -1) {
        const std::wstring path = dir / L"SetupScript.xml";
        WriteFileBytes(path, text);
        WBRESULT r = script.Load(Narrow(path).c_str());
        if (language >= 0) script.m_nLanguage = unsigned(language);
        return r;
    }
    // Stops at the first step that fails and returns its code. The built-ins must be defined
    // before expansion, otherwise a reference such as $(pf32) would count as undefined. The folder
    // given here is what the script sees as srcroot.
    WBRESULT Ready(const std::string& text, int language = -1) {
        WBRESULT r = LoadText(text, language);
        if (r != WB_OK) return r;
        if (!script.DefineBuiltinVariables("C:\\work\\")) return ERR_INVALID_DATA;
        return script.ExpandVariables();
    }
    // Any failure of GetString becomes the marker <missing>, which keeps an undefined variable
    // apart from one that is defined but empty.
    std::wstring Str(const char* key) {
        CDualString s;
        return script.GetString(key, s) == WB_OK ? s.Wide() : L"<missing>";
    }
    TempDir dir;
    // Reused for each load within a test, so tests with several loads also rely on Load replacing
    // the earlier content and clearing the earlier fault.
    CSetupScript script;
};

// Shared sample with one trap per rule: ProductName is defined in two sections, IDS_NO_TW lacks
// zh_tw, Plain has text without language children, a comment sits between two action nodes, and
// one Action has no name. The spelling Insall is matched letter for letter by the section tests,
// so changing it here breaks them.
const char kStrings[] =
    "<Config>"
    "<SetupInfo><ProductName>Demo</ProductName><Version>1.0.0.0</Version></SetupInfo>"
    "<CustomInfo><ProductName>Demo2</ProductName><Empty/></CustomInfo>"
    "<CustomString>"
    "<IDS_ALL><zh_cn>cn</zh_cn><zh_tw>tw</zh_tw><en_us>us</en_us></IDS_ALL>"
    "<IDS_NO_TW><zh_cn>cn</zh_cn><en_us>us</en_us></IDS_NO_TW>"
    "</CustomString>"
    "<ActionDescString><File><zh_cn>copy-cn $[src]</zh_cn><en_us>copy-us $[src]</en_us></File>"
    "<Plain>same</Plain></ActionDescString>"
    "<Action name=\"Insall\"><File src=\"a\"/><!-- c --><DelFile/></Action>"
    "<Action><Nameless/></Action>"
    "</Config>";

}  // namespace

TEST_F(ScriptFixture, ByteOrderMarksAreDropped) {
    // Language 1 picks the en_us texts. The final check against "us" is needed because two lookups
    // that both failed would also compare equal.
    ASSERT_EQ(Ready(std::string(kHeader) + kStrings, 1), WB_OK);
    const std::wstring plain = Str("IDS_ALL");
    ASSERT_EQ(Ready("\xEF\xBB\xBF" + std::string(kHeader) + kStrings, 1), WB_OK);
    EXPECT_EQ(Str("IDS_ALL"), plain);
    EXPECT_EQ(plain, L"us");
}

// Each refusal keeps its code and says its cause.
TEST_F(ScriptFixture, LoadFailures) {
    // The declaration has to be the very first thing in the text; even a comment ahead of it is
    // refused.
    EXPECT_EQ(LoadText("<!-- first --><?xml version=\"1.0\" encoding=\"utf-8\"?><Config/>"), ERR_INVALID_DATA);
    EXPECT_NE(script.m_fault.find(L"does not begin with the XML declaration"), std::wstring::npos) << script.m_fault;
    EXPECT_EQ(LoadText(std::string(kHeader) + "<Config>\n<Open></Config>"), ERR_XML_PARSE);
    EXPECT_NE(script.m_fault.find(L"not well-formed XML at line 3, column"), std::wstring::npos) << script.m_fault;
    EXPECT_EQ(LoadText(std::string(kHeader) + "<Other/>"), ERR_INVALID_PARAMETER);
    EXPECT_EQ(script.m_fault, L"the script has no Config element");
    EXPECT_EQ(script.Load(Narrow(dir / L"missing.xml").c_str()), ERR_OPEN_FAILED);
    // A good load after four failed ones must leave m_fault empty, so an old cause can't be taken
    // for a new one.
    EXPECT_EQ(LoadText(std::string(kHeader) + "<Config/>"), WB_OK);
    EXPECT_EQ(script.m_fault, L"");
}

// What the engine reads before anything runs: a value it cannot take is
// named with its line; the other values are read as the engine uses them.
TEST_F(ScriptFixture, ValuesTheEngineNeeds) {
    const std::string info = std::string(kHeader) +
                             "<Config>\n<SetupInfo><ProductCode>{C}</ProductCode><ProductName>N</ProductName>"
                             "<Publisher>P</Publisher>\n<Version>VERSION</Version><InstallDir>$(pf32)\\N</InstallDir>"
                             "<Rollback>TRUE</Rollback></SetupInfo>\n"
                             "<CustomString><IDS_X><en_us>x</en_us></IDS_X><IDS_X><en_us></en_us></IDS_X></CustomString>"
                             "</Config>";
    const struct {
        const char* version;
        WBRESULT result;
        const wchar_t* cause;
    } cases[] = {{"1.2.3.4", WB_OK, L""},
                 {" 1, 2, 3, 4 ", WB_OK, L""},
                 {"1.2", ERR_INVALID_DATA, L"SetupInfo/Version \"1.2\": four numbers expected, like 1.2.0.0 (line 4)"},
                 {"1.2.3.4a", ERR_INVALID_DATA, L"SetupInfo/Version \"1.2.3.4a\": four numbers expected"}};
    for (const auto& c : cases) {
        // Each case edits its own copy, since the replacement removes the marker that the next
        // case has to find.
        std::string text = info;
        text.replace(text.find("VERSION"), 7, c.version);
        ASSERT_EQ(LoadText(text, 1), WB_OK) << c.version;
        ScriptValues values;
        std::wstring cause;
        EXPECT_EQ(ReadScriptValues(script, "C:\\work\\", &values, &cause), c.result) << c.version;
        // Only as many characters as the case gives are compared, so a case may leave out the end
        // of the message, as the last one does with its line number. For the successful cases the
        // expected text is empty and this check passes with any cause.
        EXPECT_EQ(cause.substr(0, wcslen(c.cause)), c.cause) << c.version;
        if (c.result != WB_OK) continue;
        EXPECT_EQ(std::wstring(values.publisher.Wide()), L"P");
        // The script writes TRUE in capitals, so this also shows that the value is read without
        // regard to case.
        EXPECT_TRUE(values.rollback);
        // Nothing in the script sets this value, so true is what the engine uses when the script
        // is silent.
        EXPECT_TRUE(values.showDialog);
        EXPECT_EQ(Str("IDS_X"), L"x") << "an empty later definition, the walk's last, keeps the value and fails nothing";
    }
    std::string text = info;
    // 24 is the length of the whole Publisher element, which is removed so that a required value
    // is absent rather than empty. The version is made valid so that it can't be the cause
    // reported.
    text.replace(text.find("<Publisher>P</Publisher>"), 24, "").replace(text.find("VERSION"), 7, "1.0.0.0");
    ASSERT_EQ(LoadText(text), WB_OK);
    ScriptValues values;
    std::wstring cause;
    EXPECT_EQ(ReadScriptValues(script, "C:\\work\\", &values, &cause), ERR_NOT_FOUND);
    EXPECT_EQ(cause, L"SetupInfo has no Publisher, which every script must give");
}

// Encoding names are matched without regard to case, as the two spellings of UTF-8 show. A name
// outside the known ones does not fail the load: it gives index -1, for which CodePageForEncoding
// returns 0.
TEST_F(ScriptFixture, EncodingDeclarations) {
    const struct { const char* name; int index; } cases[] = {
        {"UTF-8", 0}, {"utf-8", 0}, {"gbk", 1}, {"GB18030", 2}, {"GB2312", 3}, {"ISO-8859-1", -1}};
    for (const auto& c : cases) {
        ASSERT_EQ(LoadText(std::string("<?xml version=\"1.0\" encoding=\"") + c.name + "\"?><Config/>"), WB_OK) << c.name;
        EXPECT_EQ(script.m_nEncoding, c.index) << c.name;
    }
    EXPECT_EQ(CodePageForEncoding(-1), 0u);
}

TEST_F(ScriptFixture, LanguageChoosesStringsAndNodeTexts) {
    ASSERT_EQ(Ready(std::string(kHeader) + kStrings, 2), WB_OK);
    EXPECT_EQ(Str("IDS_ALL"), L"tw");
    // There is no fallback to another language: a string without a child for the chosen language
    // defines no variable at all.
    EXPECT_EQ(Str("IDS_NO_TW"), L"<missing>") << "no zh_tw child: no variable";

    // Index 3: the string tables read en_us, node texts read zh_cn.
    ASSERT_EQ(Ready(std::string(kHeader) + kStrings, 3), WB_OK);
    EXPECT_EQ(Str("IDS_ALL"), L"us");
    // FindSection hands back a node the caller must delete, hence the unique_ptr here and in the
    // other tests. Nodes reached through FindChild, GetFirstChild or GetNextChild are used as
    // plain pointers and must not be deleted by the caller.
    std::unique_ptr<CScriptNode> desc(script.FindSection("ActionDescString", nullptr));
    ASSERT_TRUE(desc);
    CDualString text;
    ASSERT_EQ(desc->FindChild("File")->GetLocalizedText(text), WB_OK);
    // Expansion has already run, yet $[src] is still there: square brackets mark a placeholder
    // that an action fills later, not a script variable.
    EXPECT_STREQ(text.Wide(), L"copy-cn $[src]");
    // Starts with other text, so the check below proves that the call really replaced it.
    CDualString same(L"keep", 65001);
    ASSERT_EQ(desc->FindChild("Plain")->GetLocalizedText(same), WB_OK);
    EXPECT_STREQ(same.Wide(), L"same") << "direct text in every language";
}

TEST_F(ScriptFixture, LaterDefinitionWinsAndEmptyNeverOverrides) {
    ASSERT_EQ(Ready(std::string(kHeader) + kStrings, 0), WB_OK);
    // SetupInfo gives Demo and CustomInfo, which comes later, gives Demo2, so the later section
    // wins.
    EXPECT_EQ(Str("ProductName"), L"Demo2");
    EXPECT_EQ(Str("IDS_ALL"), L"cn");
    // An empty element with no earlier value still defines its variable, so the result is an empty
    // string and not the missing marker.
    EXPECT_EQ(Str("Empty"), L"");
    EXPECT_EQ(Str("Nothing"), L"<missing>");
}

// A setting of the product itself (Rollback) is read from SetupInfo alone: a
// vendor's variable or string of the same name never turns it on. The text
// is the same whether the script was read from a file or from memory.
TEST_F(ScriptFixture, SetupInfoValuesComeFromSetupInfoAlone) {
    const std::string text = std::string(kHeader) +
                             "<Config><SetupInfo><ProductName>$(Brand) Demo</ProductName></SetupInfo>"
                             "<CustomInfo><Rollback>true</Rollback><Brand>Acme</Brand></CustomInfo>"
                             "<CustomString><Rollback><en_us>true</en_us></Rollback></CustomString></Config>";
    ASSERT_EQ(Ready(text, 1), WB_OK);
    CDualString value;
    // All the sections feed one set of variables, but GetSetupInfo looks at the SetupInfo element
    // itself, so the two Rollback entries elsewhere don't count.
    EXPECT_EQ(script.GetSetupInfo("Rollback", value), ERR_NOT_FOUND);
    EXPECT_EQ(Str("Rollback"), L"true") << "the variable is there all the same";
    ASSERT_EQ(script.GetSetupInfo("ProductName", value), WB_OK);
    EXPECT_STREQ(value.Wide(), L"Acme Demo") << "expanded";
    CSetupScript fromMemory;
    ASSERT_EQ(fromMemory.LoadText(text.data(), text.size()), WB_OK);
    ASSERT_TRUE(fromMemory.DefineBuiltinVariables("C:\\work\\"));
    ASSERT_EQ(fromMemory.ExpandVariables(), WB_OK);
    ASSERT_EQ(fromMemory.GetSetupInfo("ProductName", value), WB_OK);
    EXPECT_STREQ(value.Wide(), L"Acme Demo");
    // The size passed is far larger than the buffer behind it, so the limit must be checked before
    // any of the text is read. Reading first would run past the end of the string.
    EXPECT_EQ(fromMemory.LoadText(text.data(), size_t(wbscript::kMaxScriptBytes) + 1), ERR_BUFFER_OVERFLOW);
}

TEST_F(ScriptFixture, FindSectionIsExact) {
    ASSERT_EQ(Ready(std::string(kHeader) + kStrings, 1), WB_OK);
    std::unique_ptr<CScriptNode> install(script.FindSection("Action", "Insall"));
    ASSERT_TRUE(install);
    EXPECT_EQ(install->GetChildCount(), 2u) << "comments are not children";
    // GetFirstChild and GetNextChild share a position kept in the node: the first call rewinds it,
    // each later one moves it on, and null marks the end. The order of these calls therefore
    // matters, and two walks over one node can't be interleaved.
    EXPECT_STREQ(install->GetFirstChild()->GetName(), "File");
    EXPECT_STREQ(install->GetNextChild()->GetName(), "DelFile");
    EXPECT_EQ(install->GetNextChild(), nullptr);
    EXPECT_EQ(install->GetFirstChild()->m_pParent, install.get());
    // Names must match in case and spelling; a near match gives null, not the closest section.
    EXPECT_EQ(std::unique_ptr<CScriptNode>(script.FindSection("Action", "insall")), nullptr);
    EXPECT_EQ(std::unique_ptr<CScriptNode>(script.FindSection("Action", "Install")), nullptr);
    std::unique_ptr<CScriptNode> any(script.FindSection("Action", nullptr));
    ASSERT_TRUE(any);
    // With both arguments null, nothing is filtered and the first element under Config is
    // returned, here SetupInfo.
    std::unique_ptr<CScriptNode> nameless(script.FindSection(nullptr, nullptr));
    EXPECT_STREQ(nameless->GetName(), "SetupInfo");

    std::string many = std::string(kHeader) + "<Config>";
    // With 129 sections of the same name the lookup returns null, although each of them alone
    // would match.
    for (int i = 0; i < 129; ++i) many += "<Action name=\"Insall\"/>";
    ASSERT_EQ(Ready(many + "</Config>"), WB_OK);
    EXPECT_EQ(std::unique_ptr<CScriptNode>(script.FindSection("Action", "Insall")), nullptr);
}

TEST_F(ScriptFixture, AttributeGetters) {
    ASSERT_EQ(Ready(std::string(kHeader) +
                    "<Config><Action name=\"L\"><X Index=\"12abc\" Bad=\"abc\" Wait=\"TRUE\" No=\"yes\" "
                    "Text=\"caf&#233;\"/></Action></Config>"),
              WB_OK);
    std::unique_ptr<CScriptNode> list(script.FindSection("Action", "L"));
    CScriptNode* x = list->GetFirstChild();
    // Leading digits are used and the rest is ignored, so 12abc reads as 12. Text with no leading
    // digits, such as abc, gives the default, just as a missing attribute does.
    EXPECT_EQ(x->GetIntAttribute("Index", 0), 12);
    EXPECT_EQ(x->GetIntAttribute("Bad", 7), 7);
    EXPECT_EQ(x->GetIntAttribute("Missing", 5), 5);
    EXPECT_EQ(x->GetBoolAttribute("Wait", 0), 1);
    // The default applies only when the attribute is missing. One that is present but isn't "true"
    // reads as 0, even though the default here is 1.
    EXPECT_EQ(x->GetBoolAttribute("No", 1), 0);
    EXPECT_EQ(x->GetBoolAttribute("Missing", 1), 1);
    CDualString v(L"untouched", 65001);
    EXPECT_EQ(x->GetAttribute("Missing", v), ERR_XML_ATTRIBUTE_NOT_FOUND);
    // A failed read leaves the caller's string as it was, so a caller may fill in a default
    // beforehand.
    EXPECT_STREQ(v.Wide(), L"untouched");
    ASSERT_EQ(x->GetAttribute("Text", v), WB_OK);
    EXPECT_STREQ(v.Wide(), L"caf\x00E9");
    EXPECT_STREQ(x->GetAttributeOr("Missing", "dflt"), "dflt");
}

TEST_F(ScriptFixture, GbkScriptGivesTheRightCharacters) {
    // "中文" in GBK, in an element, a localized string and an attribute.
    const std::string gbk = "\xD6\xD0\xCE\xC4";
    const std::string text = "<?xml version=\"1.0\" encoding=\"gbk\"?><Config>"
                             "<SetupInfo><ProductName>" + gbk + "</ProductName></SetupInfo>"
                             "<CustomString><IDS_X><zh_cn>" + gbk + "!</zh_cn></IDS_X></CustomString>"
                             "<Action name=\"L\"><X a=\"" + gbk + "\"/></Action></Config>";
    ASSERT_EQ(Ready(text, 0), WB_OK);
    EXPECT_EQ(script.m_nEncoding, 1);
    CDualString s;
    ASSERT_EQ(script.GetString("ProductName", s), WB_OK);
    EXPECT_STREQ(s.Wide(), L"\x4E2D\x6587");
    EXPECT_STREQ(s.encoded, "\xE4\xB8\xAD\xE6\x96\x87") << "handed out with UTF-8 as the encoded form";
    EXPECT_EQ(Str("IDS_X"), L"\x4E2D\x6587!");
    std::unique_ptr<CScriptNode> list(script.FindSection("Action", "L"));
    ASSERT_EQ(list->GetFirstChild()->GetAttribute("a", s), WB_OK);
    EXPECT_STREQ(s.Wide(), L"\x4E2D\x6587");
    // GetAttributeOr and LookupVariable return the bytes as the script holds them, while
    // GetAttribute and GetString convert. Passing the raw result on as UTF-8 would garble it.
    EXPECT_EQ(std::string(list->GetFirstChild()->GetAttributeOr("a", "")), gbk) << "raw text stays GBK";
    EXPECT_EQ(std::string(script.LookupVariable(script.m_pVariables, "ProductName")), gbk);
}

TEST_F(ScriptFixture, BuiltinFolderVariables) {
    ASSERT_EQ(Ready(std::string(kHeader) + "<Config/>", 1), WB_OK);
    // wow starts empty because GetSystemWow64DirectoryW fails on 32-bit Windows, where the value
    // isn't used.
    wchar_t sys[MAX_PATH], wow[MAX_PATH] = L"";
    GetSystemDirectoryW(sys, MAX_PATH);
    GetSystemWow64DirectoryW(wow, MAX_PATH);
    // On a 64-bit system the 32 and 64 names must point to different folders: sys32 is the WOW64
    // directory and sys64 the one GetSystemDirectoryW reports. On a 32-bit system both names of a
    // pair give the same folder.
    if (IsNative64BitOs()) {
        EXPECT_EQ(_wcsicmp(Str("pf32").c_str(), ShellFolder(CSIDL_PROGRAM_FILESX86).c_str()), 0);
        EXPECT_NE(_wcsicmp(Str("pf32").c_str(), Str("pf64").c_str()), 0) << "32-bit and native Program Files differ";
        EXPECT_EQ(Str("pf64").find(L"(x86)"), std::wstring::npos);
        EXPECT_EQ(_wcsicmp(Str("sys32").c_str(), wow), 0) << Narrow(Str("sys32"));
        EXPECT_EQ(_wcsicmp(Str("sys64").c_str(), sys), 0) << Narrow(Str("sys64"));
    } else {
        EXPECT_EQ(Str("pf32"), Str("pf64"));
        EXPECT_EQ(_wcsicmp(Str("pf32").c_str(), ShellFolder(CSIDL_PROGRAM_FILES).c_str()), 0);
        EXPECT_EQ(Str("sys32"), Str("sys64"));
        EXPECT_EQ(_wcsicmp(Str("sys32").c_str(), sys), 0);
    }
    // The names without a number stand for the 32-bit folders, on either kind of system.
    EXPECT_EQ(Str("pf"), Str("pf32"));
    EXPECT_EQ(Str("sys"), Str("sys32"));
    EXPECT_EQ(Str("win"), ShellFolder(CSIDL_WINDOWS));
    EXPECT_EQ(Str("srcroot"), L"C:\\work\\");
    // The language set through Ready reaches the built-in variable as a decimal string, which is
    // why it has to be set before the built-ins are defined.
    EXPECT_EQ(Str("language"), L"1");
    const std::wstring common = ShellFolder(CSIDL_COMMON_DESKTOPDIRECTORY);
    // usercommon is the parent of the shared desktop folder and keeps its trailing backslash:
    // C:\Users\Public\Desktop would give C:\Users\Public\.
    EXPECT_EQ(Str("usercommon"), common.substr(0, common.find_last_of(L'\\') + 1));
    EXPECT_EQ(Str("commondesktop"), common);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    EXPECT_EQ(Str("srcexe"), self);
    // These folders vary with user and machine, so the test only asks for a path with a drive
    // letter's colon in it.
    for (const char* name : {"userappdata", "commonappdata", "userprograms", "commonprograms", "userdesktop"})
        EXPECT_NE(Str(name).find(L':'), std::wstring::npos) << name;
}

TEST_F(ScriptFixture, DefineBuiltinsNeedsAFolder) {
    ASSERT_EQ(LoadText(std::string(kHeader) + "<Config/>"), WB_OK);
    // An empty or null folder is refused, so srcroot can't end up without a value.
    EXPECT_FALSE(script.DefineBuiltinVariables(""));
    EXPECT_FALSE(script.DefineBuiltinVariables(nullptr));
}

TEST_F(ScriptFixture, ExpansionOverSeveralPasses) {
    // The dest attribute needs Sub, Sub needs Dir, and Dir needs the built-in pf32, so a single
    // replacement is not enough and expansion has to repeat until no reference is left.
    ASSERT_EQ(Ready(std::string(kHeader) +
                    "<Config><CustomInfo><Dir>$(pf32)\\Tool</Dir><Sub>$(Dir)\\bin</Sub></CustomInfo>"
                    "<Action name=\"L\"><File dest=\"$(Sub)\\a.exe\" desc=\"$[src]\" root=\"$(srcroot)\\PackageFiles\"/>"
                    "</Action></Config>"),
              WB_OK);
    std::unique_ptr<CScriptNode> list(script.FindSection("Action", "L"));
    CDualString v;
    list->GetFirstChild()->GetAttribute("dest", v);
    EXPECT_EQ(std::wstring(v.Wide()), Str("pf32") + L"\\Tool\\bin\\a.exe");
    EXPECT_EQ(Str("Sub"), Str("pf32") + L"\\Tool\\bin");
    list->GetFirstChild()->GetAttribute("desc", v);
    EXPECT_STREQ(v.Wide(), L"$[src]");
    list->GetFirstChild()->GetAttribute("root", v);
    // srcroot already ends in a backslash and the script adds another; expansion pastes text and
    // does not tidy paths, so both remain.
    EXPECT_STREQ(v.Wide(), L"C:\\work\\\\PackageFiles");
}

TEST_F(ScriptFixture, ExpansionEscapesValues) {
    // Values are put back into XML text that is parsed again. Lt holds a<b & c once read, so its
    // special characters must be escaped on insertion or the result would no longer parse, either
    // in an attribute or as element text.
    ASSERT_EQ(Ready(std::string(kHeader) +
                    "<Config><CustomInfo><Lt>a&lt;b &amp; c</Lt><Amp>x&amp;amp;y</Amp></CustomInfo>"
                    "<Action name=\"L\"><X v=\"$(Lt)\" w=\"$(Amp)\">$(Lt)</X></Action></Config>"),
              WB_OK);
    std::unique_ptr<CScriptNode> list(script.FindSection("Action", "L"));
    CDualString v;
    list->GetFirstChild()->GetAttribute("v", v);
    EXPECT_STREQ(v.Wide(), L"a<b & c");
    list->GetFirstChild()->GetLocalizedText(v);
    EXPECT_STREQ(v.Wide(), L"a<b & c");
    list->GetFirstChild()->GetAttribute("w", v);
    // The source x&amp;amp;y is read as the value x&amp;y. Its ampersand already begins an entity
    // and is not escaped a second time, so the next parse turns it into x&y.
    EXPECT_STREQ(v.Wide(), L"x&y") << "a value holding &amp; reads as a lone ampersand";
}

TEST_F(ScriptFixture, ExpansionFailures) {
    // The two lengths sit on either side of the limit: a name of 127 bytes can be referenced, one
    // of 128 is refused even though it is defined.
    const std::string name128(128, 'n'), name127(127, 'n');
    const struct { const char* what; std::string body; WBRESULT result; const wchar_t* fault; } cases[] = {
        {"undefined name in a comment", "\n<!-- $(Nowhere) -->", ERR_INVALID_DATA, L"$(Nowhere) is not defined (line 3)"},
        {"no closing parenthesis", "<CustomInfo><A>$(pf32</A></CustomInfo>", ERR_INVALID_DATA,
         L"\"$(\" without its closing \")\" (line 2)"},
        {"nested reference in a name", "<CustomInfo><A>$(x$(pf32))</A></CustomInfo>", ERR_INVALID_DATA,
         L"$(x$(pf32) is not defined"},
        {"name of 128 bytes", "<CustomInfo><" + name128 + ">v</" + name128 + "><A>$(" + name128 + ")</A></CustomInfo>",
         ERR_INVALID_DATA, L"a variable name of 128 bytes or more"},
        {"name of 127 bytes", "<CustomInfo><" + name127 + ">v</" + name127 + "><A>$(" + name127 + ")</A></CustomInfo>",
         WB_OK, L""},
        {"self-growing definition", "<CustomInfo><Grow>x$(Grow)</Grow></CustomInfo>", ERR_BUFFER_TOO_SMALL,
         L"grows past twice its size"},
        {"self reference", "<CustomInfo><Self>$(Self)</Self></CustomInfo>", ERR_INVALID_DATA,
         L"its variables name each other without end"},
        {"two naming each other", "<CustomInfo><A>$(B)</A><B>$(A)</B></CustomInfo>", ERR_INVALID_DATA,
         L"its variables name each other without end"},
        {"expanded text not XML", "<CustomInfo><Lt>&lt;</Lt></CustomInfo><!-- x --><Bad a=\"1\"/>", WB_OK, L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Ready(std::string(kHeader) + "<Config>" + c.body + "</Config>"), c.result) << c.what;
        // An empty expected fault is found in any string, so for the successful rows only the
        // result code is really checked.
        EXPECT_NE(script.m_fault.find(c.fault), std::wstring::npos) << c.what << ": " << Narrow(script.m_fault);
    }
}

// The elements are nested inside each other, so the count given is the depth this text adds below
// the element that encloses it.
std::string Nested(size_t levels) {
    std::string s;
    for (size_t i = 0; i < levels; ++i) s += "<a>";
    for (size_t i = 0; i < levels; ++i) s += "</a>";
    return s;
}

// What the reader refuses before it parses or expands: a larger script than
// it reads, elements nested deeper than the parser's recursion may go, an
// element with too many attributes, and an expansion that writes too much.
// The engine ends such a load like any other it cannot finish (1620).
TEST_F(ScriptFixture, ReaderLimits) {
    std::string largest = std::string(kHeader) + "<Config/>";
    // The padding makes the file exactly as large as allowed: the 7 taken off are the 4 characters
    // of the comment's opening and the 3 of its end. The comment goes in after the declaration,
    // which must stay first.
    largest.insert(largest.find("<Config"), "<!--" + std::string(wbscript::kMaxScriptBytes - largest.size() - 7, ' ') + "-->");
    EXPECT_EQ(LoadText(largest), WB_OK);
    EXPECT_EQ(LoadText(largest.insert(largest.find("-->"), " ")), ERR_BUFFER_OVERFLOW) << "a byte more";

    const std::string config = std::string(kHeader) + "<Config>";
    // Config counts as a level itself, so one element fewer than the limit fits beneath it.
    EXPECT_EQ(LoadText(config + Nested(wbscript::kMaxElementDepth - 1) + "</Config>"), WB_OK) << "Config and 255 more";
    EXPECT_EQ(LoadText(config + Nested(wbscript::kMaxElementDepth) + "</Config>"), ERR_BUFFER_OVERFLOW);
    // The depth has to be measured before the recursive parser runs, since parsing this text to
    // find out would exhaust the stack.
    EXPECT_EQ(LoadText(config + Nested(60000) + "</Config>"), ERR_BUFFER_OVERFLOW) << "deeper than the stack";
    std::string attributes = config + "<X";
    // Each attribute gets its own name, because XML does not allow the same one twice in an
    // element and the count alone should decide the result.
    for (size_t i = 0; i < wbscript::kMaxElementAttributes; ++i) attributes += " a" + std::to_string(i) + "=\"\"";
    EXPECT_EQ(LoadText(attributes + "/></Config>"), WB_OK);
    EXPECT_EQ(LoadText(attributes + " last=\"\"/></Config>"), ERR_BUFFER_OVERFLOW);

    // A value that ends a comment early brings what it held into the text.
    const std::string hidden = config + "<CustomInfo><D>--</D></CustomInfo><!-- $(D)>" + Nested(300) + " --></Config>";
    EXPECT_EQ(LoadText(hidden), WB_OK);
    EXPECT_EQ(Ready(hidden), ERR_BUFFER_OVERFLOW);

    // Every pass writes the whole text: 64 passes of 1.1 MB are more than all passes may write.
    std::string chain = config + "<!--" + std::string(1100000, ' ') + "--><CustomInfo>";
    for (int i = 1; i < 64; ++i)
        chain += "<V" + std::to_string(i) + ">$(V" + std::to_string(i + 1) + ")x</V" + std::to_string(i) + ">";
    chain += "<V64>x</V64></CustomInfo></Config>";
    EXPECT_EQ(Ready(chain), ERR_BUFFER_OVERFLOW);
    // Erasing starts just after the comment's 4 opening characters, so the comment stays whole and
    // only padding goes. Over 64 passes the total falls from about 70 MB to about 58 MB.
    EXPECT_EQ(Ready(chain.erase(chain.find("<!--") + 4, 200000)), WB_OK) << "900 KB are within it";
}

TEST_F(ScriptFixture, ScriptMayRedefineABuiltin) {
    ASSERT_EQ(Ready(std::string(kHeader) + "<Config><CustomInfo><pf32>D:\\Mine</pf32></CustomInfo>"
                                           "<Action name=\"L\"><X v=\"$(pf32)\"/></Action></Config>"),
              WB_OK);
    // The script's own value replaces the built-in one, both for direct lookup and where $(pf32)
    // is expanded in an attribute.
    EXPECT_EQ(Str("pf32"), L"D:\\Mine");
    std::unique_ptr<CScriptNode> list(script.FindSection("Action", "L"));
    CDualString v;
    list->GetFirstChild()->GetAttribute("v", v);
    EXPECT_STREQ(v.Wide(), L"D:\\Mine");
}

// The system language follows the locale Wine was started with (the harness
// runs this program again under zh_CN, zh_TW and en_US).
TEST_F(ScriptFixture, SystemLanguageFollowsTheLocale) {
    const char* expected = getenv("WB_EXPECT_LANGUAGE");
    if (!expected) GTEST_SKIP() << "run without a chosen locale";
    // 99 is no valid index, so a call that reported success without setting the value would show
    // up.
    unsigned index = 99;
    ASSERT_EQ(GetSystemLanguageIndex(&index), WB_OK);
    EXPECT_EQ(index, unsigned(atoi(expected)));
    // No language is passed, so the one Load chose from the system is used. The strings must then
    // agree with the index found above: 0 gives cn, 2 gives tw and the others us.
    ASSERT_EQ(Ready(std::string(kHeader) + kStrings), WB_OK);
    const wchar_t* want = index == 0 ? L"cn" : index == 2 ? L"tw" : L"us";
    EXPECT_EQ(Str("IDS_ALL"), want);
    EXPECT_EQ(Str("language"), std::to_wstring(index));
}

// A test action: one attribute, one placeholder, counts its attribute reads.
class CProbeAction : public CSetupAction {
public:
    using CSetupAction::CSetupAction;
    int reads = 0;
    CDualString src;

protected:
    WBRESULT ReadAttributes() override {
        ++reads;
        // Passing the error on is what makes Parse fail for a node without src.
        return m_pNode->GetAttribute("src", src);
    }
    Placeholders GetPlaceholders() const override { return {{L"$[src]", src}}; }
    WBRESULT Run(CSetupContext*) override { return WB_OK; }
};

// Has the form the registry expects of a factory; the caller owns the action it returns.
CSetupAction* CreateProbe(CScriptNode* node) { return new CProbeAction(node); }

TEST_F(ScriptFixture, RegistryMatchesExactlyAndFirstWins) {
    ASSERT_EQ(Ready(std::string(kHeader) + "<Config><Action name=\"L\"><Probe src=\"a\"/><probe src=\"b\"/>"
                                           "<Unknown/></Action></Config>"),
              WB_OK);
    CActionRegistry registry;
    const int builtins = registry.Count();
    // Register answers 1 when an entry was added and 0 when it was refused, here for an empty name
    // and for a null factory.
    EXPECT_EQ(registry.Register("Probe", CreateProbe), 1);
    EXPECT_EQ(registry.Register("", CreateProbe), 0);
    EXPECT_EQ(registry.Register("X", nullptr), 0);
    std::unique_ptr<CScriptNode> list(script.FindSection("Action", "L"));
    std::unique_ptr<CSetupAction> probe(registry.CreateAction(list->GetFirstChild()));
    EXPECT_NE(dynamic_cast<CProbeAction*>(probe.get()), nullptr);
    // The two GetNextChild calls step on to the lowercase probe and then to Unknown; neither is
    // registered, so no action is created.
    EXPECT_EQ(std::unique_ptr<CSetupAction>(registry.CreateAction(list->GetNextChild())), nullptr) << "case matters";
    EXPECT_EQ(std::unique_ptr<CSetupAction>(registry.CreateAction(list->GetNextChild())), nullptr);
    EXPECT_EQ(registry.CreateAction(nullptr), nullptr);

    const std::string longName(70, 'L');
    EXPECT_EQ(registry.Register(longName.c_str(), CreateProbe), 1);
    while (registry.Count() < CActionRegistry::kCapacity) ASSERT_EQ(registry.Register("Filler", CreateProbe), 1);
    // The loop before this adds Filler again and again and could not end if repeated names were
    // refused: each one takes up an entry. Once the table is full, Register refuses and the count
    // stays put.
    EXPECT_EQ(registry.Register("OneTooMany", CreateProbe), 0) << "entry " << CActionRegistry::kCapacity + 1;
    EXPECT_EQ(registry.Count(), CActionRegistry::kCapacity);
    EXPECT_GE(builtins, 0);
}

TEST_F(ScriptFixture, LongNamesAreCutTo64) {
    const std::string name70(70, 'L'), name64(64, 'L');
    ASSERT_EQ(Ready(std::string(kHeader) + "<Config><Action name=\"L\"><" + name70 + "/><" + name64 +
                    "/></Action></Config>"),
              WB_OK);
    CActionRegistry registry;
    // The registry keeps only the first 64 characters, but a node's name is compared in full. The
    // node with 70 letters therefore finds no match, while the one with exactly 64 does.
    registry.Register(name70.c_str(), CreateProbe);
    std::unique_ptr<CScriptNode> list(script.FindSection("Action", "L"));
    EXPECT_EQ(std::unique_ptr<CSetupAction>(registry.CreateAction(list->GetFirstChild())), nullptr);
    EXPECT_NE(std::unique_ptr<CSetupAction>(registry.CreateAction(list->GetNextChild())), nullptr);
}

TEST_F(ScriptFixture, ParseCachesAndDescribeFillsPlaceholders) {
    ASSERT_EQ(Ready(std::string(kHeader) +
                    "<Config><ActionDescString><Probe><en_us>copy $[src] and $[Src]</en_us></Probe>"
                    "</ActionDescString><Action name=\"L\"><Probe src=\"a.txt\"/><Probe/><Other/></Action></Config>",
                    1),
              WB_OK);
    std::unique_ptr<CScriptNode> desc(script.FindSection("ActionDescString", nullptr));
    std::unique_ptr<CScriptNode> list(script.FindSection("Action", "L"));
    CProbeAction action(list->GetFirstChild());
    // Parse(0) reads the attributes only if that has not yet been done, so two calls count one
    // read. A non-zero argument forces another read.
    EXPECT_EQ(action.Parse(0), WB_OK);
    EXPECT_EQ(action.Parse(0), WB_OK);
    EXPECT_EQ(action.reads, 1);
    EXPECT_EQ(action.Parse(1), WB_OK);
    EXPECT_EQ(action.reads, 2);
    CDualString text;
    ASSERT_EQ(action.Describe(desc.get(), nullptr, text), WB_OK);
    EXPECT_STREQ(text.Wide(), L"copy a.txt and $[Src]") << "a placeholder in another case stays";
    EXPECT_EQ(action.Execute(nullptr), WB_OK);
    // Describe and Execute both used the parsed values, so neither added a read.
    EXPECT_EQ(action.reads, 2);

    CProbeAction missing(list->GetNextChild());
    // Describe parses first when that hasn't happened yet and returns the parse error. The action
    // stays unparsed, so a later call would try again.
    EXPECT_EQ(missing.Describe(desc.get(), nullptr, text), ERR_XML_ATTRIBUTE_NOT_FOUND);
    EXPECT_EQ(missing.m_bParsed, 0);
    CProbeAction noDescription(list->GetNextChild());
    // Filling src by hand does not count as parsing. Describe still reads the attributes, and
    // Other has no src, so the attribute error comes before any search for a description.
    noDescription.src = L"x";
    EXPECT_EQ(noDescription.Describe(desc.get(), nullptr, text), ERR_XML_ATTRIBUTE_NOT_FOUND);
    CProbeAction nodeless(nullptr);
    // The node is checked before ReadAttributes is called, which would otherwise dereference a
    // null pointer.
    EXPECT_EQ(nodeless.Parse(0), ERR_INVALID_PARAMETER);
}

TEST_F(ScriptFixture, MissingDescriptionFailsDescribe) {
    ASSERT_EQ(Ready(std::string(kHeader) + "<Config><ActionDescString/><Action name=\"L\"><Probe src=\"a\"/></Action>"
                                           "</Config>"),
              WB_OK);
    std::unique_ptr<CScriptNode> desc(script.FindSection("ActionDescString", nullptr));
    std::unique_ptr<CScriptNode> list(script.FindSection("Action", "L"));
    CProbeAction action(list->GetFirstChild());
    CDualString text;
    // The attribute is present and parsing succeeds, so this error comes from the description
    // lookup and has a code of its own, distinct from that of a missing attribute.
    EXPECT_EQ(action.Describe(desc.get(), nullptr, text), ERR_XML_ELEMENT_NOT_FOUND);
}
