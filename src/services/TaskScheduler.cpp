#include "ShellServices.h"
#include "ChangeJournal.h"
#include "../support/SystemInfo.h"
#include "ComIds.h"
#include "../support/ComPtr.h"
#include "../support/SafeString.h"
#include <mstask.h>
#include <cstring>

namespace {

constexpr HRESULT kNotFound = HRESULT(0x80070002);
constexpr HRESULT kSharingViolation = HRESULT(0x80070020);
constexpr HRESULT kTaskRunning = HRESULT(0x00041301);  // SCHED_S_TASK_RUNNING

IUnknown** AsUnknown(CComPtr<ITask>& task) { return reinterpret_cast<IUnknown**>(task.Out()); }

TASK_TRIGGER DailyTrigger(int interval) {
    SYSTEMTIME today;
    GetSystemTime(&today);
    TASK_TRIGGER t;
    std::memset(&t, 0, sizeof t);
    t.cbTriggerSize = sizeof t;
    t.wBeginYear = today.wYear;
    t.wBeginMonth = today.wMonth;
    t.wBeginDay = today.wDay;
    t.wStartHour = 0;
    t.wStartMinute = 1;
    t.MinutesDuration = 1440;
    t.MinutesInterval = DWORD(interval);
    t.TriggerType = TASK_TIME_TRIGGER_DAILY;
    t.Type.Daily.DaysInterval = 1;
    return t;
}

// A new, unsaved work item with every setting of a created task; the first
// refusal of the scheduler is returned.
HRESULT NewConfiguredTask(ITaskScheduler* scheduler, const wchar_t* name, const wchar_t* program,
                          const wchar_t* parameters, int interval, const wchar_t* comment, CComPtr<ITask>& task) {
    HRESULT hr = scheduler->NewWorkItem(name, kClsidTask, kIidTask, AsUnknown(task));
    if (FAILED(hr)) return hr;
    DWORD flags = 0;
    task->GetFlags(&flags);
    wchar_t user[260] = L"";
    DWORD userLength = 260;
    GetUserNameW(user, &userLength);
    if (FAILED(hr = task->SetFlags(flags | TASK_FLAG_RUN_ONLY_IF_LOGGED_ON)) ||
        FAILED(hr = task->SetApplicationName(program)) || FAILED(hr = task->SetParameters(parameters)) ||
        FAILED(hr = task->SetAccountInformation(user, nullptr)) || FAILED(hr = task->SetComment(comment)))
        return hr;
    WORD index = 0;
    CComPtr<ITaskTrigger> trigger;
    if (FAILED(hr = task->CreateTrigger(&index, trigger.Out()))) return hr;
    TASK_TRIGGER settings = DailyTrigger(interval);
    return trigger->SetTrigger(&settings);
}

// A missing task is success. Right after a save the scheduler may still hold
// the task's file for a moment (seen under Wine): retried, bounded.
HRESULT DeleteTask(ITaskScheduler* scheduler, const wchar_t* name) {
    HRESULT hr = S_OK;
    for (int attempt = 0; attempt < 40; ++attempt) {
        hr = scheduler->Delete(name);
        if (hr != kSharingViolation) break;
        Sleep(50);
    }
    return hr == kNotFound ? S_OK : hr;
}

HRESULT CreateTask(ITaskScheduler* scheduler, const wchar_t* name, const wchar_t* program, const wchar_t* parameters,
                   int interval, const wchar_t* comment) {
    // Everything the scheduler could refuse is tried on an unsaved item of
    // another name first, so a refused task leaves the existing one in place.
    wchar_t probeName[300];
    SafeFormatW(probeName, 300, L"%ls-check%08lX", name, GetCurrentProcessId());
    {
        CComPtr<ITask> probe;
        const HRESULT hr = NewConfiguredTask(scheduler, probeName, program, parameters, interval, comment, probe);
        if (FAILED(hr)) return hr;
    }
    HRESULT hr = DeleteTask(scheduler, name);
    if (FAILED(hr)) return hr;
    CComPtr<ITask> task;
    if (FAILED(hr = NewConfiguredTask(scheduler, name, program, parameters, interval, comment, task))) return hr;
    CComPtr<IPersistFile> file;
    if (FAILED(hr = task.As(IID_IPersistFile, file))) return hr;
    if (FAILED(hr = file->Save(nullptr, TRUE))) return hr;
    // Only a notification once the task is saved; some schedulers do not
    // implement it (E_NOTIMPL under Wine), which does not unsave the task.
    file->SaveCompleted(nullptr);
    return S_OK;
}

HRESULT RunOrEndTask(ITaskScheduler* scheduler, const wchar_t* name, bool run) {
    CComPtr<ITask> task;
    HRESULT hr = scheduler->Activate(name, kIidTask, AsUnknown(task));
    if (FAILED(hr)) return hr;
    if (run) return task->Run();
    HRESULT status = S_OK;
    if (FAILED(hr = task->GetStatus(&status))) return hr;
    return status == kTaskRunning ? task->Terminate() : S_OK;
}

}  // namespace

WBRESULT ManageScheduledTask(const wchar_t* name, const wchar_t* program, const wchar_t* parameters, int interval,
                             int operation, const wchar_t* comment) {
    if (!name || !*name) return WB_OK;
    if (operation == TASK_OP_CREATE && (!program || !*program || interval == 0)) return WB_OK;
    CWow64RedirectionOn redirection;  // COM loads the scheduler's DLLs, until CoUninitialize
    // Its own COM initialisation, paired; an apartment someone else opened on
    // this thread is left alone.
    CComInit com;
    if (!com.Ok()) return WBRESULT(com.Result());
    CComPtr<ITaskScheduler> scheduler;
    HRESULT hr = CoCreateInstance(kClsidTaskScheduler, nullptr, CLSCTX_INPROC_SERVER, kIidTaskScheduler,
                                  scheduler.OutVoid());
    if (FAILED(hr)) return WBRESULT(hr);
    IChangeJournal* journal = ChangeJournal();
    if (journal && (operation == TASK_OP_CREATE || operation == TASK_OP_DELETE)) {
        // Whether the task is there, as the scheduler itself says.
        CComPtr<ITask> existing;
        const WBRESULT saved = journal->SaveTask(name, SUCCEEDED(scheduler->Activate(name, kIidTask, AsUnknown(existing))));
        if (saved != WB_OK) return saved;
    }
    switch (operation) {
    case TASK_OP_DELETE: hr = DeleteTask(scheduler.Get(), name); break;
    case TASK_OP_RUN: hr = RunOrEndTask(scheduler.Get(), name, true); break;
    case TASK_OP_END: hr = RunOrEndTask(scheduler.Get(), name, false); break;
    default:
        hr = CreateTask(scheduler.Get(), name, program, parameters ? parameters : L"", interval,
                        comment ? comment : L"");
        break;
    }
    return FAILED(hr) ? WBRESULT(hr) : WB_OK;
}
