#pragma once
#include "SetupAction.h"

typedef CSetupAction* (*ActionCreator)(CScriptNode* node);

// Maps script element names to the actions that carry them out.
class CActionRegistry : public CRefCounted {
public:
    static constexpr int kCapacity = 256;
    static constexpr size_t kNameLength = 64;

    CActionRegistry();  // registers every action class the program has
    ~CActionRegistry() override;

    int Register(const char* elementName, ActionCreator creator);
    virtual CSetupAction* CreateAction(CScriptNode* node) const;
    int Count() const { return m_nCount; }

private:
    struct Entry {
        char name[kNameLength + 1];
        ActionCreator creator;
    };
    Entry m_entries[kCapacity];
    int m_nCount = 0;
};

// Each action family adds its classes to a new registry.
void RegisterBuiltinActions(CActionRegistry& registry);
