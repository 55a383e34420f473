/*
 * Ends processes by name or id, and starts programs, for a setup script. ReadAttributes fills the
 * members that Run and the description use, so it has to come first. With a change journal
 * present, both Run methods first note that their effect is not undone, and a failed note stops
 * the action before a process is touched.
 */
#include "ProcessActions.h"
#include "../services/ChangeJournal.h"
#include <string>
#include "../services/ProcessServices.h"
#include "../support/SafeString.h"
#include "../support/SetupLog.h"

WBRESULT CKillProcessAction::ReadAttributes() {
    m_strName.Reset(true);
    m_nPid = 0;
    const WBRESULT r = m_pNode->GetAttribute("Name", m_strName);
    // A Name that is present but empty is an error; it does not fall back to Pid.
    if (r == WB_OK && m_strName.IsEmpty()) m_problem = L"its attribute Name is empty";
    if (r == WB_OK) return m_strName.IsEmpty() ? ERR_INVALID_PARAMETER : WB_OK;
    if (r != ERR_XML_ATTRIBUTE_NOT_FOUND) return r;
    // Pid counts only without Name.
    m_nPid = m_pNode->GetIntAttribute("Pid", 0);
    // 0 is also the default passed for Pid, so a missing Pid and Pid="0" end in the same error.
    if (m_nPid == 0) m_problem = L"needs the attribute Name, or a Pid other than 0";
    return m_nPid == 0 ? ERR_XML_ELEMENT_NOT_FOUND : WB_OK;
}

CSetupAction::Placeholders CKillProcessAction::GetPlaceholders() const {
    if (*m_strName.Ansi()) return {{L"$[pname]", m_strName}};
    // Sixteen characters hold any 32-bit number: the longest, -2147483648, takes eleven and the
    // terminator one more.
    wchar_t pid[16];
    SafeFormatW(pid, 16, L"%d", m_nPid);
    return {{L"$[pname]", CDualString(pid)}};
}

WBRESULT CKillProcessAction::Run(CSetupContext*) {
    if (IChangeJournal* journal = ChangeJournal()) {
        const std::wstring what = std::wstring(L"processes ended by KillProcess ") +
                                  (*m_strName.Ansi() ? m_strName.Wide() : L"(by id)") + L" cannot be started again";
        const WBRESULT r = journal->NoteNotUndone(what.c_str());
        if (r != WB_OK) return r;
    }
    if (*m_strName.Ansi()) return KillProcessesByImage(m_strName.Wide());
    EndProcessById(DWORD(m_nPid));  // as with a name, whether it ended is not reported
    return WB_OK;
}

WBRESULT CStartProcessAction::ReadAttributes() {
    m_strSrc.Reset(true);
    m_strCmdLine.Reset(true);
    const WBRESULT r = ReadRequired("Src", m_strSrc);
    if (r != WB_OK) return r;
    ReadOptional("CmdLine", m_strCmdLine);
    m_bSilent = m_pNode->GetBoolAttribute("Silent", 1);
    // The default here is 1 although the member starts at 0, so a script without Wait does wait.
    m_bWait = m_pNode->GetBoolAttribute("Wait", 1);
    return WB_OK;
}

void CStartProcessAction::AppendExtraDescription(CDualString& text) const {
    if (!m_strCmdLine.IsEmpty()) {
        text += L" CmdLine=\"";
        text += m_strCmdLine;
        text += L"\"";
    }
    text += m_bSilent ? L" Silent=\"true\"" : L" Silent=\"false\"";
    text += m_bWait ? L" Wait=\"true\"" : L" Wait=\"false\"";
}

WBRESULT CStartProcessAction::Run(CSetupContext*) {
    if (IChangeJournal* journal = ChangeJournal()) {
        const std::wstring what = std::wstring(L"the process started by StartProcess ") + m_strSrc.Wide() + L" is not ended";
        const WBRESULT r = journal->NoteNotUndone(what.c_str());
        if (r != WB_OK) return r;
    }
    const wchar_t* params = m_strCmdLine.IsEmpty() ? L"" : m_strCmdLine.Wide();
    // Without waiting there is no exit code, so a restart the program asks for cannot be passed
    // on.
    if (!m_bWait) return RunProgram(m_strSrc.Wide(), params, m_bSilent, 0);
    // If RunProgram succeeds without storing a code, the log shows this value, 259.
    DWORD exitCode = STILL_ACTIVE;
    const WBRESULT r = RunProgram(m_strSrc.Wide(), params, m_bSilent, INFINITE, &exitCode);
    if (r != WB_OK) return r;
    // The program's own result is its business; only a restart it asks for is passed on.
    LogLine("StartProcess %ls ended with exit code %u", m_strSrc.Wide(), unsigned(exitCode));
    NoteChildExitCode(exitCode);
    return WB_OK;
}
