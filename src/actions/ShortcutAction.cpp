#include "ShortcutAction.h"
#include "../services/ShellServices.h"
#include <shlobj.h>

WBRESULT CCreateShortcutAction::ReadAttributes() {
    WBRESULT r = ReadRequired("RootPath", m_strRootPath);
    if (r == WB_OK) r = ReadRequired("Name", m_strName);
    if (r == WB_OK) r = ReadRequired("Src", m_strSrc);
    if (r != WB_OK) return r;
    ReadOptional("SubDirName", m_strSubDirName);
    ReadOptional("Icon", m_strIcon);
    ReadOptional("CmdLine", m_strCmdLine);
    m_nIndex = m_pNode->GetIntAttribute("Index", 0);
    return WB_OK;
}

CSetupAction::Placeholders CCreateShortcutAction::GetPlaceholders() const {
    // As written in the script: no ".lnk" added, and an empty SubDirName leaves two backslashes.
    CDualString path(m_strRootPath);
    path += L"\\";
    path += m_strSubDirName;
    path += L"\\";
    path += m_strName;
    return {{L"$[path]", path}};
}

WBRESULT CCreateShortcutAction::Run(CSetupContext*) {
    const WBRESULT r = CreateShellLink(m_strRootPath.Wide(), m_strSubDirName.Wide(), m_strName.Wide(),
                                       m_strSrc.Wide(), m_strIcon.Wide(), m_nIndex, m_strCmdLine.Wide());
    // Sent whatever the outcome, so the shell redraws its icons.
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    return r;
}
