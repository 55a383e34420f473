#pragma once
#include "RedirectedAction.h"

// CreateShortcut: a .lnk file in RootPath (or its SubDirName) pointing at Src.
class CCreateShortcutAction : public CRedirectedAction {
public:
    using CRedirectedAction::CRedirectedAction;
    CDualString m_strRootPath, m_strSubDirName, m_strName, m_strSrc, m_strIcon, m_strCmdLine;
    int m_nIndex = 0;

protected:
    WBRESULT ReadAttributes() override;
    Placeholders GetPlaceholders() const override;
    WBRESULT Run(CSetupContext* context) override;
};
