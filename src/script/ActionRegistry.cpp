/*
 * Keeps a fixed table of element names and creator functions, filled while the registry is
 * constructed, and makes the action for a script node from the first entry whose name matches
 * exactly, case included.
 */
#include "ActionRegistry.h"
#include "../support/SafeString.h"
#include <cstring>

CActionRegistry::CActionRegistry() {
    std::memset(m_entries, 0, sizeof m_entries);
    RegisterBuiltinActions(*this);
}

CActionRegistry::~CActionRegistry() {
    std::memset(m_entries, 0, sizeof m_entries);
    m_nCount = 0;
}

int CActionRegistry::Register(const char* elementName, ActionCreator creator) {
    // A full table, an empty name or a null creator gives 0 and leaves the table unchanged.
    if (m_nCount >= kCapacity || !elementName || !*elementName || !creator) return 0;
    SafeCopyA(m_entries[m_nCount].name, kNameLength + 1, elementName);  // longer names are cut to 64
    m_entries[m_nCount].creator = creator;
    ++m_nCount;
    return 1;
}

CSetupAction* CActionRegistry::CreateAction(CScriptNode* node) const {
    const char* name = node ? node->GetName() : nullptr;
    if (!name) return nullptr;
    for (int i = 0; i < m_nCount; ++i)
        if (std::strcmp(m_entries[i].name, name) == 0) return m_entries[i].creator(node);
    return nullptr;
}
