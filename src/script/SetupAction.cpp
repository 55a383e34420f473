/*
 * Takes an action from its script element to its work: Parse has the derived class read its
 * attributes, and Describe and Execute each call it first, so neither needs a call before it. The
 * outcome is kept in m_bParsed, which both share. ReadRequired notes an absent or empty attribute
 * in m_problem, for Parse to keep when the read fails.
 */
#include "SetupAction.h"

WBRESULT CSetupAction::Parse(int force) {
    if (!m_pNode) {
        m_bParsed = 0;
        return ERR_INVALID_PARAMETER;
    }
    // Only success is remembered: a failed read is tried again at the next call, and force set to
    // 1 repeats even a good one.
    if (m_bParsed == 1 && force != 1) return WB_OK;
    m_problem.clear();
    const WBRESULT r = ReadAttributes();
    m_bParsed = r == WB_OK ? 1 : 0;
    if (r == WB_OK) m_problem.clear();  // optional attributes read as required ones leave a note
    else if (m_problem.empty()) m_problem = L"its attributes are refused";
    return r;
}

WBRESULT CSetupAction::Describe(CScriptNode* descriptions, CSetupContext*, CDualString& out) {
    WBRESULT r = Parse(0);
    if (r != WB_OK) return r;
    const char* name = m_pNode->GetName();
    CScriptNode* entry = descriptions && name ? descriptions->FindChild(name) : nullptr;
    if (!entry) {
        m_problem = L"ActionDescString holds no description for " + std::wstring(CDualString(name, 65001, 65001).Wide());
        return ERR_XML_ELEMENT_NOT_FOUND;
    }
    r = entry->GetLocalizedText(out);
    if (r != WB_OK) return r;
    // The replacements run in turn over the same text, so a later placeholder is also replaced
    // inside an earlier value.
    for (const auto& placeholder : GetPlaceholders()) out.ReplaceAll(placeholder.first, placeholder.second.Wide());
    // A person reads the product's own words; the attribute fragments are for the log.
    m_shownDescription = out;
    AppendExtraDescription(out);
    return WB_OK;
}

WBRESULT CSetupAction::Execute(CSetupContext* context) {
    const WBRESULT r = Parse(0);
    return r != WB_OK ? r : Run(context);
}

WBRESULT CSetupAction::ReadRequired(const char* name, CDualString& out) const {
    const WBRESULT r = m_pNode->GetAttribute(name, out);
    const std::wstring attribute(CDualString(name, 65001, 65001).Wide());
    if (r == ERR_XML_ATTRIBUTE_NOT_FOUND) m_problem = L"needs the attribute " + attribute;
    if (r != WB_OK) return r;
    if (out.IsEmpty()) m_problem = L"its attribute " + attribute + L" is empty";
    return out.IsEmpty() ? ERR_INVALID_PARAMETER : WB_OK;
}

void CSetupAction::ReadOptional(const char* name, CDualString& out) const {
    out.Reset(true);
    m_pNode->GetAttribute(name, out);
}
