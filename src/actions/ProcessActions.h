#pragma once
#include "RedirectedAction.h"

// KillProcess: ends the processes of an image path or file name, or one process id.
class CKillProcessAction : public CRedirectedAction {
public:
    using CRedirectedAction::CRedirectedAction;
    CDualString m_strName;
    int m_nPid = 0;

protected:
    WBRESULT ReadAttributes() override;
    Placeholders GetPlaceholders() const override;
    WBRESULT Run(CSetupContext* context) override;
};

// StartProcess: opens a program or document through the shell. Redirection is
// left as it is, so System32 in Src is the folder a 32-bit process sees.
class CStartProcessAction : public CSetupAction {
public:
    using CSetupAction::CSetupAction;
    CDualString m_strSrc, m_strCmdLine;
    int m_bSilent = 1, m_bWait = 0;

protected:
    WBRESULT ReadAttributes() override;
    Placeholders GetPlaceholders() const override { return {{L"$[src]", m_strSrc}}; }
    void AppendExtraDescription(CDualString& text) const override;
    WBRESULT Run(CSetupContext* context) override;
};
