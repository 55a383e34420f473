/*
 * Manages one named scheduled task. ReadAttributes applies stricter rules when Type is "Create",
 * and Run hands all the values to ManageScheduledTask with the operation that OperationFor finds
 * for Type.
 */
#include "TaskSchedulerAction.h"
#include "../services/ShellServices.h"
#include <cstdlib>
#include <cwchar>

int CSetAppTaskSchedulerAction::OperationFor(const wchar_t* type) {
    if (wcscmp(type, L"Delete") == 0) return TASK_OP_DELETE;
    if (wcscmp(type, L"Run") == 0) return TASK_OP_RUN;
    if (wcscmp(type, L"End") == 0) return TASK_OP_END;
    return TASK_OP_CREATE;
}

// Narrower than OperationFor: "create" in small letters maps to TASK_OP_CREATE there, but is not
// "Create" here.
bool CSetAppTaskSchedulerAction::IsCreate() const { return wcscmp(m_strType.Wide(), L"Create") == 0; }

WBRESULT CSetAppTaskSchedulerAction::ReadAttributes() {
    // An absent Interval thus leaves 0, not the number from an earlier read.
    m_nInterval = 0;
    WBRESULT r = ReadRequired("Name", m_strName);
    if (r == WB_OK) r = ReadRequired("Type", m_strType);
    if (r != WB_OK) return r;
    // Param, AppPath and Interval may be absent (AppPath and Interval not for
    // "Create"), but never present and empty.
    const bool create = IsCreate();
    m_strParam.Reset(true);
    r = ReadRequired("Param", m_strParam);
    if (r != WB_OK && r != ERR_XML_ATTRIBUTE_NOT_FOUND) return r;
    m_strAppPath.Reset(true);
    r = ReadRequired("AppPath", m_strAppPath);
    if (r != WB_OK && (r != ERR_XML_ATTRIBUTE_NOT_FOUND || create)) return r;
    ReadOptional("Description", m_strDescription);
    // Read as text first, because a number with a default could not tell an absent Interval from
    // an empty one.
    CDualString interval;
    r = ReadRequired("Interval", interval);
    if (r == WB_OK) m_nInterval = std::atoi(interval.Ansi());
    else if (r != ERR_XML_ATTRIBUTE_NOT_FOUND || create) return r;
    return WB_OK;
}

void CSetAppTaskSchedulerAction::AppendExtraDescription(CDualString& text) const {
    if (!IsCreate()) return;
    // AppPath a.exe with Param /q adds "[a.exe /q]"; an empty Param leaves the blank before the
    // bracket.
    CDualString program(L"[$[AppPath] $[Param]]");
    program.ReplaceAll(L"$[AppPath]", m_strAppPath.Wide());
    program.ReplaceAll(L"$[Param]", m_strParam.Wide());
    text += program;
}

WBRESULT CSetAppTaskSchedulerAction::Run(CSetupContext*) {
    return ManageScheduledTask(m_strName.Wide(), m_strAppPath.Wide(), m_strParam.Wide(), m_nInterval,
                               OperationFor(m_strType.Wide()), m_strDescription.Wide());
}
