#include "SetupAction.h"

WBRESULT CSetupAction::Parse(int force) {
    if (!m_pNode) {
        m_bParsed = 0;
        return ERR_INVALID_PARAMETER;
    }
    if (m_bParsed == 1 && force != 1) return WB_OK;
    const WBRESULT r = ReadAttributes();
    m_bParsed = r == WB_OK ? 1 : 0;
    return r;
}

WBRESULT CSetupAction::Describe(CScriptNode* descriptions, CSetupContext*, CDualString& out) {
    WBRESULT r = Parse(0);
    if (r != WB_OK) return r;
    const char* name = m_pNode->GetName();
    CScriptNode* entry = descriptions && name ? descriptions->FindChild(name) : nullptr;
    if (!entry) return ERR_XML_ELEMENT_NOT_FOUND;
    r = entry->GetLocalizedText(out);
    if (r != WB_OK) return r;
    for (const auto& placeholder : GetPlaceholders()) out.ReplaceAll(placeholder.first, placeholder.second.Wide());
    AppendExtraDescription(out);
    return WB_OK;
}

WBRESULT CSetupAction::Execute(CSetupContext* context) {
    const WBRESULT r = Parse(0);
    return r != WB_OK ? r : Run(context);
}

WBRESULT CSetupAction::ReadRequired(const char* name, CDualString& out) const {
    const WBRESULT r = m_pNode->GetAttribute(name, out);
    if (r != WB_OK) return r;
    return out.IsEmpty() ? ERR_INVALID_PARAMETER : WB_OK;
}

void CSetupAction::ReadOptional(const char* name, CDualString& out) const {
    out.Reset(true);
    m_pNode->GetAttribute(name, out);
}
