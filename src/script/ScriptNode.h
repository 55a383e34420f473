#pragma once
#include <vector>
#include "../support/DualString.h"
#include "../support/RefCounted.h"
#include "../support/ResultCodes.h"

class TiXmlElement;

// A read-only view of one element of the expanded script with its
// descendant elements. It owns its child nodes, not the element.
class CScriptNode : public CRefCounted {
public:
    CScriptNode(TiXmlElement* element, int encoding, unsigned language, CScriptNode* parent);
    ~CScriptNode() override;

    const char* GetName() const;
    CScriptNode* FindChild(const char* name) const;
    CScriptNode* GetFirstChild();
    CScriptNode* GetNextChild();
    size_t GetChildCount() const { return m_children.size(); }
    WBRESULT GetLocalizedText(CDualString& out) const;
    WBRESULT GetAttribute(const char* name, CDualString& out) const;
    int GetIntAttribute(const char* name, int defaultValue) const;
    int GetBoolAttribute(const char* name, int defaultValue) const;
    const char* GetAttributeOr(const char* name, const char* defaultText) const;
    // The element's line in the expanded script (the script's own line
    // unless a value above it holds line breaks); 0 without an element.
    int GetLine() const;

    TiXmlElement* m_pElement;
    int m_nEncoding;
    unsigned m_nLanguage;
    CScriptNode* m_pParent;
    std::vector<CScriptNode*> m_children;
    size_t m_nCursor = 0;
};

// Language tags and code pages shared by the script and its nodes.
const char* StringLanguageTag(unsigned language);
const char* NodeLanguageTag(unsigned language);
unsigned CodePageForEncoding(int encodingIndex);
