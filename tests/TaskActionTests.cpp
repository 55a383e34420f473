/*
 * Runs the SetAppTaskScheduler element against the real Task Scheduler and reads the outcome back
 * through its COM interface. The fixture gives each test a random task name and a copy of the
 * helper program, builds the XML, and deletes the task afterwards. RunElement returns the result
 * code and, when asked, the descriptive text, while CountListed and ReadTask look at the scheduler
 * itself, so a reported success is checked against what was stored. The last test calls the
 * service directly to see that it leaves the caller's COM state alone.
 */
#include "ActionFixture.h"
#include "MachineSnapshot.h"
#include "services/ComIds.h"
#include <mstask.h>
#include <vector>
#include "actions/TaskSchedulerAction.h"
#include "services/ShellServices.h"
#include "support/ComPtr.h"
#include "support/SystemInfo.h"

using namespace wbtest;

namespace {


// What ReadTask could get from a stored task. A field whose read fails keeps its earlier value,
// and only the first trigger is copied.
struct TaskInfo {
    std::wstring program, parameters, comment;
    DWORD flags = 0;
    WORD triggers = 0;
    TASK_TRIGGER trigger;
};

// Counts the tasks listed under this name, ignoring case and accepting the name with or without
// the .job extension.
int CountListed(const std::wstring& name) {
    int n = 0;
    for (const auto& listed : ListedTasks())
        if (_wcsicmp(listed.c_str(), (name + L".job").c_str()) == 0 || _wcsicmp(listed.c_str(), name.c_str()) == 0) ++n;
    return n;
}

// Opens the stored task by name and copies its properties into info; false means that the
// scheduler or the task could not be opened.
bool ReadTask(const std::wstring& name, TaskInfo* info) {
    // Declared before the interface pointers so that it is destroyed after them: they must be
    // released while COM is still initialised.
    CComInit com;
    CComPtr<ITaskScheduler> scheduler;
    CComPtr<ITask> task;
    if (FAILED(CoCreateInstance(kClsidTaskScheduler, nullptr, CLSCTX_INPROC_SERVER, kIidTaskScheduler,
                                scheduler.OutVoid())) ||
        FAILED(scheduler->Activate(name.c_str(), kIidTask, reinterpret_cast<IUnknown**>(task.Out()))))
        return false;
    LPWSTR text = nullptr;
    // The scheduler allocates each string and the caller must free it, so the text is copied
    // before CoTaskMemFree.
    if (SUCCEEDED(task->GetApplicationName(&text))) info->program = text, CoTaskMemFree(text);
    if (SUCCEEDED(task->GetParameters(&text))) info->parameters = text, CoTaskMemFree(text);
    if (SUCCEEDED(task->GetComment(&text))) info->comment = text, CoTaskMemFree(text);
    task->GetFlags(&info->flags);
    task->GetTriggerCount(&info->triggers);
    memset(&info->trigger, 0, sizeof info->trigger);
    CComPtr<ITaskTrigger> trigger;
    if (info->triggers && SUCCEEDED(task->GetTrigger(0, trigger.Out()))) {
        // The size field must be filled in before GetTrigger, which uses it to recognise the
        // structure.
        info->trigger.cbTriggerSize = sizeof info->trigger;
        trigger->GetTrigger(&info->trigger);
    }
    return true;
}

// Owns one uniquely named task per test. Deleting a task that does not exist succeeds, so TearDown
// also suits tests that created none or have already deleted theirs.
class ScheduledTask : public ActionFixture {
protected:
    void SetUp() override {
        name = UniqueName(L"WbTestTask_");
        program = HelperCopy(dir, L"bin", L"tool.exe");
    }
    void TearDown() override {
        ManageScheduledTask(name.c_str(), L"", L"", 0, TASK_OP_DELETE, L"");
        EXPECT_EQ(CountListed(name), 0);
    }
    // The interval is inserted as raw text, which lets a test pass something that is not a number.
    std::string Create(const std::wstring& parameters, const char* interval, const std::wstring& comment) {
        return "<SetAppTaskScheduler" + Attr("Name", name) + " Type=\"Create\"" + Attr("AppPath", program) +
               Attr("Param", parameters) + " Interval=\"" + interval + "\"" + Attr("Description", comment) + "/>";
    }
    // Builds an element with just a name and a type, leaving out the attributes that Create needs.
    std::string Other(const char* type) { return "<SetAppTaskScheduler" + Attr("Name", name) + " Type=\"" + type + "\"/>"; }
    std::wstring name, program;
};

}  // namespace

TEST_F(ScheduledTask, CreateWritesTheTaskAndTheDailyTrigger) {
    std::wstring text;
    ASSERT_EQ(RunElement(Create(L"/check", "60", L"Checks the device"), &text), WB_OK);
    EXPECT_EQ(text, L"Task " + name + L" Create[" + program + L" /check]");
    ASSERT_EQ(CountListed(name), 1);
    TaskInfo task;
    ASSERT_TRUE(ReadTask(name, &task));
    EXPECT_EQ(_wcsicmp(task.program.c_str(), program.c_str()), 0) << Narrow(task.program);
    EXPECT_EQ(task.parameters, L"/check");
    EXPECT_EQ(task.comment, L"Checks the device");
    // The flag limits the task to times when its user is logged on.
    EXPECT_TRUE(task.flags & TASK_FLAG_RUN_ONLY_IF_LOGGED_ON);
    ASSERT_EQ(task.triggers, 1);
    // The begin date is compared with the UTC date, because GetSystemTime does not return local
    // time.
    SYSTEMTIME today;
    GetSystemTime(&today);
    EXPECT_EQ(task.trigger.TriggerType, TASK_TIME_TRIGGER_DAILY);
    EXPECT_EQ(task.trigger.Type.Daily.DaysInterval, 1);
    EXPECT_EQ(task.trigger.wStartHour, 0);
    EXPECT_EQ(task.trigger.wStartMinute, 1);
    // The trigger starts at 00:01 each day and repeats for 1440 minutes, a full day; with an
    // interval of 60 that makes 24 runs.
    EXPECT_EQ(task.trigger.MinutesDuration, 1440u);
    EXPECT_EQ(task.trigger.MinutesInterval, 60u);
    EXPECT_EQ(task.trigger.wBeginYear, today.wYear);
    EXPECT_EQ(task.trigger.wBeginMonth, today.wMonth);
    EXPECT_EQ(task.trigger.wBeginDay, today.wDay);
    EXPECT_EQ(task.trigger.wEndYear, 0);
}

TEST_F(ScheduledTask, CreateOverAnExistingTaskReplacesItAndARefusedOneKeepsIt) {
    ASSERT_EQ(RunElement(Create(L"/first", "60", L"first")), WB_OK);
    ASSERT_EQ(RunElement(Create(L"/second", "30", L"second")), WB_OK);
    EXPECT_EQ(CountListed(name), 1) << "exactly one task of that name";
    TaskInfo task;
    ASSERT_TRUE(ReadTask(name, &task));
    EXPECT_EQ(task.parameters, L"/second");
    EXPECT_EQ(task.comment, L"second");
    EXPECT_EQ(task.trigger.MinutesInterval, 30u);

    // An interval the scheduler refuses (not shorter than the day) fails with
    // its HRESULT and leaves the existing task as it was.
    const WBRESULT refused = RunElement(Create(L"/third", "1440", L"third"));
    // The result carries an HRESULT, and the cast makes it signed again because FAILED tests for a
    // negative value.
    EXPECT_TRUE(FAILED(HRESULT(refused))) << std::hex << refused;
    EXPECT_EQ(CountListed(name), 1);
    ASSERT_TRUE(ReadTask(name, &task));
    EXPECT_EQ(task.parameters, L"/second");
    for (const auto& listed : ListedTasks())
        EXPECT_EQ(listed.find(name + L"-check"), std::wstring::npos) << "no trial task left: " << Narrow(listed);
}

TEST_F(ScheduledTask, NothingToCreateEndDeleteAndRun) {
    EXPECT_EQ(RunElement(Create(L"/x", "0", L"")), WB_OK) << "interval 0 does nothing";
    EXPECT_EQ(RunElement(Create(L"/x", "every hour", L"")), WB_OK) << "no digits is 0";
    // A type that is not matched exactly counts as a create, but the program and interval are
    // demanded only for the exact word Create. This one therefore passes the attribute checks and
    // ends with nothing to do.
    EXPECT_EQ(RunElement(Other("create")), WB_OK) << "lower case: creates without program, so nothing";
    EXPECT_EQ(CountListed(name), 0);
    EXPECT_EQ(RunElement(Other("Delete")), WB_OK) << "a missing task";
    EXPECT_TRUE(FAILED(HRESULT(RunElement(Other("Run"))))) << "running a missing task";

    // A real task is needed from here on: End must accept it while idle and leave it listed, and
    // Run must start it.
    ASSERT_EQ(RunElement(Create(L"sleep 1", "60", L"")), WB_OK);
    EXPECT_EQ(RunElement(Other("End")), WB_OK) << "a task that is not running";
    EXPECT_EQ(CountListed(name), 1);
    EXPECT_EQ(RunElement(Other("Run")), WB_OK);
    // A delete right after the save and the run must still go through.
    std::wstring text;
    EXPECT_EQ(RunElement(Other("Delete"), &text), WB_OK);
    EXPECT_EQ(text, L"Task " + name + L" Delete") << "no bracketed part";
    EXPECT_EQ(CountListed(name), 0);
}

TEST_F(ScheduledTask, AttributeRules) {
    const std::string n = Attr("Name", L"x");
    // A missing attribute and an empty one give different errors. An empty AppPath or Interval is
    // refused even for Delete, which does not need them. Every row fails, so no task named x is
    // ever created.
    const struct { std::string element; WBRESULT expected; } cases[] = {
        {"<SetAppTaskScheduler Type=\"Delete\"/>", ERR_XML_ATTRIBUTE_NOT_FOUND},
        {"<SetAppTaskScheduler" + n + "/>", ERR_XML_ATTRIBUTE_NOT_FOUND},
        {"<SetAppTaskScheduler Name=\"\" Type=\"Delete\"/>", ERR_INVALID_PARAMETER},
        {"<SetAppTaskScheduler" + n + " Type=\"Create\" Interval=\"5\"/>", ERR_XML_ATTRIBUTE_NOT_FOUND},
        {"<SetAppTaskScheduler" + n + " Type=\"Create\" AppPath=\"a.exe\"/>", ERR_XML_ATTRIBUTE_NOT_FOUND},
        {"<SetAppTaskScheduler" + n + " Type=\"Create\" AppPath=\"a.exe\" Interval=\"5\" Param=\"\"/>",
         ERR_INVALID_PARAMETER},
        {"<SetAppTaskScheduler" + n + " Type=\"Delete\" AppPath=\"\"/>", ERR_INVALID_PARAMETER},
        {"<SetAppTaskScheduler" + n + " Type=\"Delete\" Interval=\"\"/>", ERR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) EXPECT_EQ(RunElement(c.element), c.expected) << c.element;
    EXPECT_EQ(CSetAppTaskSchedulerAction::OperationFor(L"End"), TASK_OP_END);
    EXPECT_EQ(CSetAppTaskSchedulerAction::OperationFor(L"delete"), TASK_OP_CREATE) << "exact names only";
}

TEST_F(ScheduledTask, LeavesTheCallersComApartmentAsItWas) {
    // The caller's own apartment: the service pairs its initialisation and
    // never ends one it did not begin.
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // The task was never created, so this delete has no effect on the scheduler and leaves just
    // the COM handling to observe.
    EXPECT_EQ(ManageScheduledTask(name.c_str(), L"", L"", 0, TASK_OP_DELETE, L""), WB_OK);
    // S_FALSE means that the thread was already initialised, but it still counts as a successful
    // call. That makes two initialisations, so two CoUninitialize calls follow; with one fewer,
    // the multithreaded part below could not start from S_OK.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE) << "still initialised";
    CoUninitialize();
    CoUninitialize();
    // A thread in the multithreaded apartment keeps it too.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(ManageScheduledTask(name.c_str(), L"", L"", 0, TASK_OP_DELETE, L""), WB_OK);
    // Had the thread ended up in a single-threaded apartment, this would return RPC_E_CHANGED_MODE
    // instead.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    CoUninitialize();
    CoUninitialize();
}
