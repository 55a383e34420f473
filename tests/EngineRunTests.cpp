/*
 * Runs the setup engine inside the test process on small scripts written as text, and checks which
 * actions execute, what the progress callback is told and which code the run ends with. Ready
 * builds an engine from an XML snippet, the Probe action stands in for real work by returning a
 * chosen code, and Record notes each report and feeds back prepared answers. The execution counter
 * is a global that SetUp clears, so a test that loops over cases has to clear it itself. The later
 * tests cover failure tolerance, progress positions, the one-setup-per-product lock and the
 * installed version, which they write to the machine's registry and therefore need administrator
 * rights.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <memory>
#include <string>
#include <vector>
#include "TestUtil.h"
#include "engine/RunDecisions.h"
#include "engine/SetupEngine.h"
#include "services/RegistryServices.h"
#include "support/SystemInfo.h"

using namespace wbtest;

namespace {

// Cuts each wide character to a single byte, so it suits ASCII text. Ready passes the script's
// path through it, which means the temp folder's path must be ASCII as well.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// An action for run tests: returns the code in its "result" attribute and
// counts its executions in "runs" of the test.
int g_executions = 0;
// The code is read when the action runs, so a Probe without a "result" attribute falls back to 0
// and succeeds, while result="5" fails with code 5.
class CProbe : public CSetupAction {
public:
    using CSetupAction::CSetupAction;

protected:
    WBRESULT ReadAttributes() override { return WB_OK; }
    WBRESULT Run(CSetupContext*) override {
        ++g_executions;
        return WBRESULT(m_pNode->GetIntAttribute("result", 0));
    }
};
CSetupAction* CreateProbe(CScriptNode* node) { return new CProbe(node); }

// What the callback saw, and what it answers.
struct Seen {
    // The strings are copies, so they can be checked after the run has ended. Phase 0 is the
    // report before an action, phase 1 the one after it.
    uint32_t total, index;
    int phase, result;
    std::wstring name, description;
};
struct Recorder {
    std::vector<Seen> calls;
    std::vector<int> answers;  // consumed in order; 0 once exhausted
    // Not owned. When set, this engine is asked to cancel from within the phase 1 report, so the
    // request arrives between two actions.
    CSetupEngine* cancelAfterFirst = nullptr;
};
// The user pointer must be a Recorder; it is used without a null check. The report is stored
// before an answer is chosen, so calls also holds the report that led to a stop or a retry.
int Record(CActionProgress* p, void* user) {
    auto* r = static_cast<Recorder*>(user);
    r->calls.push_back({p->total, p->index, p->phase, p->result, p->actionName.Wide(), p->description.Wide()});
    if (r->cancelAfterFirst && p->phase == 1) r->cancelAfterFirst->RequestCancel();
    if (r->answers.empty()) return RUN_GO_ON;
    const int a = r->answers.front();
    r->answers.erase(r->answers.begin());
    return a;
}

// An engine (not the process's own) with a script loaded from text.
class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override { g_executions = 0; }
    // Runs before the fixture's members are destroyed, so the flags are cleared by the time the
    // engines go.
    void TearDown() override {
        for (auto& e : engines) {
            e->m_deleteSelf = 0;  // never let a test engine delete the test program
            e->m_isUninstallCopy = 0;
        }
    }
    // The fixture owns the engine and the caller gets a plain pointer. It stays good when the
    // vector grows, because only the unique_ptr moves.
    CSetupEngine* NewEngine() {
        engines.emplace_back(new CSetupEngine());
        engines.back()->m_registry->Register("Probe", CreateProbe);
        return engines.back().get();
    }
    // Follows the order a script needs: load, define the built-in variables, then expand them. The
    // given lists go in after a fixed head, which supplies the text IDS_X and a description for
    // Probe.
    CSetupEngine* Ready(const std::string& lists, int mode = RUNMODE_INSTALL) {
        CSetupEngine* e = NewEngine();
        const std::wstring path = dir / L"SetupScript.xml";
        WriteFileBytes(path, "<?xml version=\"1.0\" encoding=\"utf-8\"?><Config>"
                             "<SetupInfo><ProductName>P</ProductName><IDS_X>text</IDS_X></SetupInfo>"
                             "<ActionDescString><Probe>probe $[none]</Probe></ActionDescString>" + lists + "</Config>");
        EXPECT_EQ(e->m_script.Load(Narrow(path).c_str()), WB_OK);
        EXPECT_TRUE(e->m_script.DefineBuiltinVariables("C:\\x\\"));
        EXPECT_EQ(e->m_script.ExpandVariables(), WB_OK);
        // The mode is kept in two places, the engine and its context, and both have to agree for a
        // normal run.
        e->m_context.mode = e->m_mode = mode;
        return e;
    }
    TempDir dir;
    std::vector<std::unique_ptr<CSetupEngine>> engines;
};

}  // namespace

TEST_F(EngineFixture, EmptyListSucceedsWithoutReports) {
    CSetupEngine* e = Ready("<Action name=\"Insall\"/>");
    Recorder r;
    EXPECT_TRUE(e->Run(Record, &r));
    EXPECT_TRUE(r.calls.empty());
}

TEST_F(EngineFixture, OneActionReportsBeforeAndAfter) {
    CSetupEngine* e = Ready("<Action name=\"Insall\"><Probe/></Action>");
    Recorder r;
    EXPECT_TRUE(e->Run(Record, &r));
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[0].total, 1u);
    EXPECT_EQ(r.calls[0].index, 0u);
    EXPECT_EQ(r.calls[0].phase, 0);
    EXPECT_EQ(r.calls[0].name, L"Probe");
    // A variable nobody defined stays in the text as written.
    EXPECT_EQ(r.calls[0].description, L"probe $[none]");
    EXPECT_EQ(r.calls[1].index, 1u);
    EXPECT_EQ(r.calls[1].phase, 1);
}

TEST_F(EngineFixture, RetryRunsTheSameActionAgain) {
    CSetupEngine* e = Ready("<Action name=\"Insall\"><Probe result=\"5\"/><Probe/></Action>");
    Recorder r;
    // The reports run as follows: index 0 before, 1 after with code 5 (retry), 0 before, 1 after
    // with code 5 again, then 1 before and 2 after for the second Probe. That makes six reports
    // and three executions. The prepared answers are used up by then, so the second failure gets
    // "go on" and the run still succeeds.
    r.answers = {RUN_GO_ON, RUN_RETRY};  // phase 0, then retry after the first execution
    EXPECT_TRUE(e->Run(Record, &r));
    EXPECT_EQ(g_executions, 3);
    ASSERT_EQ(r.calls.size(), 6u);
    EXPECT_EQ(r.calls[1].index, 1u);
    EXPECT_EQ(r.calls[2].index, 0u) << "stepped back for the retry";
    EXPECT_EQ(r.calls[3].index, 1u);
    EXPECT_EQ(r.calls[3].result, 5);
}

TEST_F(EngineFixture, StopAfterAFailureCancels) {
    CSetupEngine* e = Ready("<Action name=\"Insall\"><Probe result=\"5\"/><Probe/></Action>");
    Recorder r;
    r.answers = {RUN_GO_ON, RUN_STOP};
    EXPECT_FALSE(e->Run(Record, &r));
    // The run ends with the cancel code, not with the action's own 5.
    EXPECT_EQ(e->m_lastRunCode, ERR_CANCELLED);
    EXPECT_EQ(g_executions, 1);
    Recorder before;
    before.answers = {RUN_STOP};
    CSetupEngine* e2 = Ready("<Action name=\"Insall\"><Probe/></Action>");
    EXPECT_FALSE(e2->Run(Record, &before));
    EXPECT_EQ(e2->m_lastRunCode, ERR_CANCELLED);
    // The counter still holds the 1 from the first engine, so an unchanged value proves the second
    // one executed nothing.
    EXPECT_EQ(g_executions, 1) << "stopped in phase 0: not executed";
}

TEST_F(EngineFixture, UnknownElementReportsMinusOneAndEndsTheRun) {
    CSetupEngine* e = Ready("<Action name=\"Insall\"><Probe/><Mystery/><Probe/></Action>");
    Recorder r;
    EXPECT_FALSE(e->Run(Record, &r));
    EXPECT_EQ(e->m_lastRunCode, ERR_NOT_FOUND);
    // The first Probe gives two reports and the unknown element a single one. The answer to that
    // one is "go on", yet the run ends and the last Probe is not reached.
    ASSERT_EQ(r.calls.size(), 3u);
    EXPECT_EQ(r.calls[2].result, -1);
    EXPECT_EQ(r.calls[2].name, L"Mystery");
    EXPECT_EQ(g_executions, 1);
}

// A cancel stops before the next action; one that comes after the last action
// stops nothing, and the run counts as not cancelled (its finish list runs).
TEST_F(EngineFixture, CancelStopsBeforeTheNextAction) {
    const struct {
        const char* list;
        int executions;
        LONG stopped;
    } cases[] = {
        {"<Action name=\"Insall\"><Probe/><Probe/><Probe/></Action>", 1, 1},
        {"<Action name=\"Insall\"><Probe/></Action>", 1, 0},
    };
    for (const auto& c : cases) {
        // SetUp runs once per test, not once per case.
        g_executions = 0;
        CSetupEngine* e = Ready(c.list);
        Recorder r;
        r.cancelAfterFirst = e;
        EXPECT_TRUE(e->Run(Record, &r)) << "a cancelled run counts as successful";
        EXPECT_EQ(g_executions, c.executions);
        // With three actions, the request made after the first is noticed before the second. With
        // one action nothing is left to stop, so the flag stays 0.
        EXPECT_EQ(e->m_stoppedByCancel, c.stopped) << c.list;
    }
}

TEST_F(EngineFixture, WithoutCallbackTheLastResultCounts) {
    CSetupEngine* e = Ready("<Action name=\"Insall\"><Probe result=\"5\"/><Probe result=\"7\"/></Action>");
    // With no callback there is nobody to stop the run after code 5, so the second action runs too
    // and its 7 becomes the final code.
    EXPECT_FALSE(e->Run(nullptr, nullptr));
    EXPECT_EQ(e->m_lastRunCode, 7u);
    EXPECT_EQ(g_executions, 2);
}

TEST_F(EngineFixture, ModesWithoutListsAndMissingSections) {
    CSetupEngine* repair = Ready("<Action name=\"Insall\"><Probe/></Action>", RUNMODE_REPAIR);
    // Record would dereference the null user pointer, so this call also relies on no report being
    // made when the mode has no list.
    EXPECT_FALSE(repair->Run(Record, nullptr));
    EXPECT_EQ(repair->m_lastRunCode, ERR_NOT_FOUND);
    EXPECT_FALSE(repair->RunFinishList());
    CSetupEngine* uninstall = Ready("<Action name=\"Insall\"><Probe/></Action>", RUNMODE_UNINSTALL);
    EXPECT_FALSE(uninstall->Run(nullptr, nullptr));
    EXPECT_EQ(uninstall->m_lastRunCode, ERR_NOT_FOUND);
    EXPECT_EQ(g_executions, 0);
}

// Unlike in a main run, an unknown element does not end a finish list. Two Probes execute, the
// second fails with 3, and the last one is not reached.
TEST_F(EngineFixture, FinishListsExecuteSkipUnknownAndStopAtFailure) {
    CSetupEngine* e = Ready("<Action name=\"Install Finish\"><Probe/><Mystery/><Probe result=\"3\"/><Probe/></Action>"
                            "<Action name=\"Uninstall Finish\"><Probe/></Action>");
    EXPECT_FALSE(e->RunFinishList());
    EXPECT_EQ(g_executions, 2);
    // Only the context's mode is changed, and that is enough to select the other finish list.
    e->m_context.mode = RUNMODE_UNINSTALL;
    EXPECT_TRUE(e->RunFinishList());
    EXPECT_EQ(g_executions, 3);
}

TEST_F(EngineFixture, TextsAndFolder) {
    CSetupEngine* e = Ready("");
    CDualString out;
    // 65001 is the UTF-8 code page. IDS_X comes from the script head that Ready writes.
    EXPECT_TRUE(e->LookupText(CDualString(L"IDS_X", 65001), out));
    EXPECT_STREQ(out.Wide(), L"text");
    EXPECT_FALSE(e->LookupText(CDualString(L"IDS_NONE", 65001), out));
    e->m_context.packageFolder = L"C:\\pkg\\";
    EXPECT_TRUE(e->GetPackageFolder(out));
    EXPECT_STREQ(out.Wide(), L"C:\\pkg\\");
    EXPECT_TRUE(IsUserAdmin()) << "tests run as administrator";
}

TEST(RunDecisionsTable, ToleratedFailures) {
    // Tolerance depends on the action as well as the code: DelRegister may fail with 2 but not
    // with 5, while the trusted-site actions are forgiven both 87 and -1. Names are compared with
    // their case, so "delregister" gets no tolerance.
    const struct { const wchar_t* name; int result; bool tolerated; } cases[] = {
        {L"File", 0, true},          {L"File", 5, false},          {L"DelRegister", 2, true},
        {L"DelRegister", 5, false},  {L"AddTrustedSite", 87, true}, {L"DelTrustedSite", -1, true},
        {L"delregister", 2, false},  {L"Mystery", -1, false},
    };
    for (const auto& c : cases) {
        CActionProgress p;
        p.actionName = c.name;
        p.result = c.result;
        EXPECT_EQ(IsToleratedFailure(p), c.tolerated) << Narrow(c.name) << " " << c.result;
    }
}

TEST(RunDecisionsTable, ProgressPositionsOfFourActions) {
    // Phase 0 and phase 1 of each of four actions, as the run reports them.
    const uint32_t indices[] = {0, 1, 1, 2, 2, 3, 3, 4};
    // Index 1 of 4 gives 1 * 100 / 4 = 25, but index 3 gives 100 instead of 75: the bar is full as
    // soon as the last element begins. A total of 0 yields 0 rather than a division by zero.
    const uint32_t expected[] = {0, 25, 25, 50, 50, 100, 100, 100};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(ProgressPosition(indices[i], 4), expected[i]) << i;
    EXPECT_EQ(ProgressPosition(0, 1), 100u) << "one element: straight to 100";
    EXPECT_EQ(ProgressPosition(0, 0), 0u);
}

TEST_F(EngineFixture, SecondSetupOfTheSameProductIsRefused) {
    wchar_t code[64];
    // A random code keeps the lock's name apart from real products and from other runs of the
    // tests.
    swprintf(code, 64, L"{wbtest-%08x}", unsigned(SecureRandom32()));
    CSetupEngine* first = NewEngine();
    CSetupEngine* second = NewEngine();
    CSetupEngine* other = NewEngine();
    first->m_context.productCode = code;
    second->m_context.productCode = code;
    other->m_context.productCode = (std::wstring(code) + L"-other").c_str();
    EXPECT_TRUE(first->CheckSingleInstance(nullptr));
    EXPECT_FALSE(second->CheckSingleInstance(nullptr));
    EXPECT_TRUE(other->CheckSingleInstance(nullptr));
    first->ReleaseResources();
    EXPECT_EQ(first->m_instanceMutex, nullptr);
    EXPECT_TRUE(second->CheckSingleInstance(nullptr)) << "free again once the first released it";
    HANDLE h = nullptr;
    // An empty name is refused as a bad argument, which differs from the code for a mutex that
    // does not exist.
    EXPECT_EQ(OpenNamedMutex("", &h), ERR_INVALID_PARAMETER);
    EXPECT_EQ(OpenNamedMutex("wb-no-such-mutex", &h), ERR_OPEN_FAILED);
}

TEST_F(EngineFixture, InstalledVersionStates) {
    wchar_t code[64];
    swprintf(code, 64, L"{wbtest-%08x}", unsigned(SecureRandom32()));
    const std::wstring key = std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + code;
    CSetupEngine* e = NewEngine();
    e->m_context.productCode = code;
    ParseVersionParts(L"6.3.0.3", &e->m_context.version);
    // Writes an uninstall entry with the given version: view 0 is the 32-bit registry view, view 1
    // the 64-bit one.
    auto install = [&](const wchar_t* version, int view) {
        RegValueLocation l;
        l.root = HKEY_LOCAL_MACHINE;
        l.subKey = key.c_str();
        l.valueName = L"DisplayVersion";
        l.use64View = view;
        WriteRegistryString(&l, version);
    };
    auto removeAll = [&] {
        for (int view : {0, 1}) {
            RegValueLocation l;
            l.root = HKEY_LOCAL_MACHINE;
            l.subKey = key.c_str();
            l.use64View = view;
            DeleteRegistryKeyTree(&l);
        }
    };
    int state = -1;
    // A product that is not installed is a normal answer: the call succeeds and reports
    // INSTALLED_NONE.
    EXPECT_TRUE(e->CheckInstalledVersion(&state));
    EXPECT_EQ(state, INSTALLED_NONE);
    const struct { const wchar_t* installed; int state; } cases[] = {
        {L"6.3.0.3", INSTALLED_EQUAL}, {L"6.3.0.2", INSTALLED_LOWER}, {L"6.3.1.0", INSTALLED_HIGHER},
        {L"abc", INSTALLED_LOWER},
    };
    for (const auto& c : cases) {
        install(c.installed, 0);
        // Reset so that a result from the previous case cannot pass for this one.
        state = -1;
        EXPECT_TRUE(e->CheckInstalledVersion(&state));
        EXPECT_EQ(state, c.state) << Narrow(c.installed);
    }
    install(std::wstring(130, L'9').c_str(), 0);
    // A marker value: a failed check must leave the caller's state untouched.
    state = 42;
    EXPECT_FALSE(e->CheckInstalledVersion(&state)) << "a DisplayVersion too long to read";
    EXPECT_EQ(state, 42);
    // The 32-bit entry has to go first, or it would be found in the check of the 64-bit view.
    removeAll();
    if (IsNative64BitOs()) {
        install(L"9.0.0.0", 1);
        EXPECT_TRUE(e->CheckInstalledVersion(&state));
        EXPECT_EQ(state, INSTALLED_NONE) << "a 64-bit-view entry is not seen";
    }
    removeAll();
    FileVersion v;
    EXPECT_EQ(ReadInstalledVersion(L"", &v), ERR_INVALID_PARAMETER);
}

TEST(ParseVersionPartsTest, SplitsOrZeroes) {
    FileVersion v;
    EXPECT_EQ(ParseVersionParts(L"6.3.0.3", &v), 0);
    EXPECT_EQ(v.major, 6u);
    EXPECT_EQ(v.minor, 3u);
    EXPECT_EQ(v.build, 0u);
    EXPECT_EQ(v.revision, 3u);
    EXPECT_EQ(ParseVersionParts(L"6.3.0", &v), -1);
    EXPECT_EQ(v.major, 0u);
    EXPECT_EQ(v.revision, 0u);
}
