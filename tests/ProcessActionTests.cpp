/*
 * Checks the KillProcess and StartProcess script elements from their XML text to their effect on
 * real processes. A table of elements is loaded and described without being run, which covers
 * attributes, defaults and error codes. The other fixture tests run an element against copies of a
 * helper program and then look at what is left: processes ended or still running, files written, a
 * restart request noted. Each copy has a unique file name, so ending processes by name reaches
 * only those the test started.
 */
#include "ActionFixture.h"
#include "services/ProcessServices.h"
#include "support/SystemInfo.h"

using namespace wbtest;

namespace {

struct ParseCase {
    const char* element;
    WBRESULT expected;
    const wchar_t* description;  // null: not checked
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase. A failing row then shows its XML instead of raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.element; }

// The fixture already brings GoogleTest's Test base, so only the parameter interface is added;
// TestWithParam would bring that base in a second time.
class ProcessActionParse : public ActionFixture, public ::testing::WithParamInterface<ParseCase> {};

}  // namespace

TEST_P(ProcessActionParse, ReadsAttributesAndDescribes) {
    const ParseCase& c = GetParam();
    // Loading succeeds even for rows with missing or bad attributes; their error appears only when
    // the action is described.
    ASSERT_EQ(Load(c.element), WB_OK);
    auto action = Next();
    ASSERT_NE(action, nullptr);
    CDualString text;
    EXPECT_EQ(action->Describe(descriptions.get(), nullptr, text), c.expected);
    if (c.description) {
        EXPECT_STREQ(text.Wide(), c.description);
    }
}

// The rows fix these rules: Name wins over Pid when both are given; an empty Name or Src is an
// invalid parameter, not a missing one; a Pid of 0 or one that is no number counts as absent;
// Silent and Wait default to true, and their values are read ignoring case.
INSTANTIATE_TEST_SUITE_P(
    Table, ProcessActionParse,
    ::testing::Values(
        ParseCase{"<KillProcess Name=\"C:\\App\\Tool.exe\"/>", WB_OK, L"End C:\\App\\Tool.exe"},
        ParseCase{"<KillProcess Pid=\"1234\"/>", WB_OK, L"End 1234"},
        ParseCase{"<KillProcess Name=\"Tool.exe\" Pid=\"1234\"/>", WB_OK, L"End Tool.exe"},
        ParseCase{"<KillProcess Name=\"\"/>", ERR_INVALID_PARAMETER, nullptr},
        ParseCase{"<KillProcess/>", ERR_XML_ELEMENT_NOT_FOUND, nullptr},
        ParseCase{"<KillProcess Pid=\"0\"/>", ERR_XML_ELEMENT_NOT_FOUND, nullptr},
        ParseCase{"<KillProcess Pid=\"abc\"/>", ERR_XML_ELEMENT_NOT_FOUND, nullptr},
        ParseCase{"<StartProcess Src=\"C:\\App\\Tool.exe\" CmdLine=\"/start\" Wait=\"false\"/>", WB_OK,
                  L"Start C:\\App\\Tool.exe CmdLine=\"/start\" Silent=\"true\" Wait=\"false\""},
        ParseCase{"<StartProcess Src=\"C:\\App\\Tool.exe\"/>", WB_OK,
                  L"Start C:\\App\\Tool.exe Silent=\"true\" Wait=\"true\""},
        ParseCase{"<StartProcess Src=\"a.exe\" Silent=\"FALSE\" Wait=\"True\"/>", WB_OK,
                  L"Start a.exe Silent=\"false\" Wait=\"true\""},
        ParseCase{"<StartProcess/>", ERR_XML_ATTRIBUTE_NOT_FOUND, nullptr},
        ParseCase{"<StartProcess Src=\"\"/>", ERR_INVALID_PARAMETER, nullptr}));

TEST_F(ActionFixture, KillProcessByPathByNameAndByPid) {
    const std::wstring name = UniqueExeName();
    const std::wstring first = HelperCopy(dir, L"one", name), second = HelperCopy(dir, L"two", name);
    ChildProcess a, b;
    ASSERT_TRUE(a.Start(first, L"sleep 60"));
    ASSERT_TRUE(b.Start(second, L"sleep 60"));
    // os is not read: the element acts on every system.
    EXPECT_EQ(RunElement("<KillProcess" + Attr("Name", first) + " os=\"os64\"/>"), WB_OK);
    // STILL_ACTIVE means the program had not ended within the wait. This wait comes before the
    // look at b, so the kill has taken effect by then.
    EXPECT_NE(a.WaitExit(10000), DWORD(STILL_ACTIVE));
    EXPECT_TRUE(b.Running()) << "a same-named program in another folder keeps running";

    // The first path runs again, so the bare name now has two processes in different folders to
    // end.
    ChildProcess c;
    ASSERT_TRUE(c.Start(first, L"sleep 60"));
    EXPECT_EQ(RunElement("<KillProcess" + Attr("Name", name) + "/>"), WB_OK);
    EXPECT_NE(b.WaitExit(10000), DWORD(STILL_ACTIVE));
    EXPECT_NE(c.WaitExit(10000), DWORD(STILL_ACTIVE));

    ChildProcess d;
    ASSERT_TRUE(d.Start(second, L"sleep 60"));
    std::wstring text;
    EXPECT_EQ(RunElement("<KillProcess Pid=\"" + std::to_string(d.Pid()) + "\"/>", &text), WB_OK);
    EXPECT_EQ(text, L"End " + std::to_wstring(d.Pid()));
    EXPECT_NE(d.WaitExit(10000), DWORD(STILL_ACTIVE));

    // Finding no process to end is a success, so a script can name a program that may not be
    // running.
    EXPECT_EQ(RunElement("<KillProcess" + Attr("Name", UniqueExeName()) + "/>"), WB_OK) << "nothing running";
}

TEST_F(ActionFixture, StartProcessWaitsOrNot) {
    const std::wstring exe = HelperCopy(dir, L"bin", UniqueExeName());
    const std::wstring waited = dir / L"waited.txt";
    // Waiting: the program's effect is there when the action returns.
    EXPECT_EQ(RunElement("<StartProcess" + Attr("Src", exe) + Attr("CmdLine", L"touch \"" + waited + L"\" 300") + "/>"),
              WB_OK);
    // Checked once, without polling: if the action returned before the program ended, the file
    // could still be missing.
    EXPECT_TRUE(Exists(waited));

    // Not waiting: the action returns while the program still waits for its signal.
    const std::wstring eventName = UniqueName(L"WbStartTest_");
    // Manual reset, not signalled at first. Once set it stays set, so the helper sees the signal
    // even if it starts to wait only after SetEvent.
    CHandle go(CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
    ASSERT_TRUE(go.Valid());
    const std::wstring later = dir / L"later.txt";
    EXPECT_EQ(RunElement("<StartProcess" + Attr("Src", exe) +
                         Attr("CmdLine", L"waitevent " + eventName + L" \"" + later + L"\" 60") +
                         " Wait=\"false\"/>"),
              WB_OK);
    // The event is still unset here, so a file at this point would mean that the helper had not
    // waited for it.
    EXPECT_FALSE(Exists(later));
    SetEvent(go.Get());
    EXPECT_TRUE(WaitUntil([&] { return Exists(later); }));
    KillProcessesByImage(exe.c_str());  // gone before the folder is removed

    // The Windows error of a failed start comes back unchanged as the result of the action.
    EXPECT_EQ(RunElement("<StartProcess" + Attr("Src", dir / L"missing.exe") + "/>"), DWORD(ERROR_FILE_NOT_FOUND));
}

// An installer run by the setup may ask for a restart; its other exit codes are its own business.
TEST_F(ActionFixture, StartProcessPassesOnARestartRequestOfAWaitedProgram) {
    const std::wstring exe = HelperCopy(dir, L"bin", UniqueExeName());
    EXPECT_EQ(RunElement("<StartProcess" + Attr("Src", exe) + " CmdLine=\"exitcode 1603\"/>"), WB_OK);
    // The result is WB_OK as for 1603; the wish to restart is kept apart from it and read through
    // ChildRequestedRestart.
    EXPECT_EQ(RunElement("<StartProcess" + Attr("Src", exe) + " CmdLine=\"exitcode 3010\"/>"), WB_OK);
    EXPECT_TRUE(ChildRequestedRestart());
}

// 3010 says a restart is required and 1641 that one has begun. The refused codes include a near
// miss, 3011, a failed installation, 1603, and STILL_ACTIVE, which stands for a program that was
// not waited for.
TEST(RestartExitCodes, OnlyTheTwoRestartStatusesCount) {
    for (DWORD code : {DWORD(3010), DWORD(1641)}) EXPECT_TRUE(IsRestartExitCode(code)) << code;
    for (DWORD code : {DWORD(0), DWORD(1), DWORD(1603), DWORD(3011), DWORD(STILL_ACTIVE)})
        EXPECT_FALSE(IsRestartExitCode(code)) << code;
}

TEST_F(ActionFixture, StartProcessOpensADocumentWithItsAssociatedProgram) {
    // A document type of this test's own, opened by the helper, which writes a mark beside it.
    const std::wstring ext = UniqueName(L".wb");
    // The extension begins with a dot, which substr(1) drops, so the two registry keys have
    // different names.
    const std::wstring progId = L"WbTestDoc" + ext.substr(1);
    const std::wstring exe = HelperCopy(dir, L"bin", UniqueExeName());
    const std::wstring classes = L"Software\\Classes\\";  // the machine's, which every shell reads
    // A null value name writes the default value of the key. The size is in bytes and includes the
    // closing null: three characters give (3 + 1) * 2 = 8. The value is written only if the key
    // could be opened.
    auto setDefault = [](const std::wstring& path, const std::wstring& value) {
        CRegKey key;
        return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, key.Out(), nullptr) ==
                   0 &&
               RegSetValueExW(key.Get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                              DWORD((value.size() + 1) * sizeof(wchar_t))) == 0;
    };
    ASSERT_TRUE(setDefault(classes + ext, progId));
    // The shell goes from the extension to the ProgID and on to this command, and puts the
    // document's path in place of %1. The mark is therefore the document's name with .opened
    // added.
    ASSERT_TRUE(setDefault(classes + progId + L"\\shell\\open\\command", L"\"" + exe + L"\" touch \"%1.opened\" 0"));
    const std::wstring doc = dir / (L"report" + ext);
    ASSERT_TRUE(WriteFileBytes(doc, "text"));
    EXPECT_EQ(RunElement("<StartProcess" + Attr("Src", doc) + "/>"), WB_OK);
    EXPECT_TRUE(WaitUntil([&] { return Exists(doc + L".opened"); }));
    // The keys are machine-wide, so they are removed, but only after the mark has appeared, since
    // the shell needs them to open the document.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (classes + ext).c_str());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (classes + progId).c_str());
}
