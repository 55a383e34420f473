/*
 * Mirrors an XML element tree as script nodes and reads names, texts and attributes from the
 * elements on request. The constructor builds all descendants at once and the destructor deletes
 * them. Nodes hold plain pointers to their elements, so the XML document must outlive them. Text
 * handed out as a CDualString is decoded with the code page of the script's encoding index, while
 * the narrow getters return the bytes as they are.
 */
#include "ScriptNode.h"
#include "XmlHelpers.h"
#include "../support/SafeString.h"
#include <tinyxml.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

const char* StringLanguageTag(unsigned language) {
    switch (language) {
    case 0: return "zh_cn";
    case 2: return "zh_tw";
    default: return "en_us";
    }
}

// Node texts follow the string tables, except that index 3 reads the
// Simplified Chinese texts; the other listed languages read English.
const char* NodeLanguageTag(unsigned language) {
    switch (language) {
    case 0:
    case 3: return "zh_cn";
    case 2: return "zh_tw";
    default: return "en_us";
    }
}

// Index 0 is UTF-8, and 1 to 3 share code page 936. Any other index gives 0.
unsigned CodePageForEncoding(int encodingIndex) {
    switch (encodingIndex) {
    case 0: return 65001;
    case 1:
    case 2:
    case 3: return 936;
    default: return 0;
    }
}

CScriptNode::CScriptNode(TiXmlElement* element, int encoding, unsigned language, CScriptNode* parent)
    : m_pElement(element), m_nEncoding(encoding), m_nLanguage(language), m_pParent(parent) {
    if (!element) return;
    for (TiXmlElement* e = element->FirstChildElement(); e; e = e->NextSiblingElement())
        m_children.push_back(new (std::nothrow) CScriptNode(e, encoding, language, this));
}

CScriptNode::~CScriptNode() {
    // Children are deleted directly, whatever their reference count, so no child may be used after
    // its parent is gone.
    for (CScriptNode* child : m_children) delete child;
}

const char* CScriptNode::GetName() const {
    const char* name = nullptr;
    return XmlGetName(m_pElement, &name) == WB_OK ? name : nullptr;
}

// Looks at direct children only, matches case exactly and returns the first hit.
CScriptNode* CScriptNode::FindChild(const char* name) const {
    if (!name) return nullptr;
    for (CScriptNode* child : m_children) {
        const char* childName = child ? child->GetName() : nullptr;
        if (childName && std::strcmp(childName, name) == 0) return child;
    }
    return nullptr;
}

CScriptNode* CScriptNode::GetFirstChild() {
    m_nCursor = 0;
    return m_children.empty() ? nullptr : m_children[0];
}

// The cursor belongs to the node, so two walks over the same node disturb each other. A walk must
// begin with GetFirstChild: on a new node this call would return the second child. Past the end it
// keeps returning null.
CScriptNode* CScriptNode::GetNextChild() {
    if (m_nCursor < m_children.size()) ++m_nCursor;
    return m_nCursor < m_children.size() ? m_children[m_nCursor] : nullptr;
}

WBRESULT CScriptNode::GetLocalizedText(CDualString& out) const {
    const char* text = nullptr;
    // The element's own text wins. Only without it are the children named after the language tag
    // asked, so for language 2 a <zh_tw> child supplies the text.
    if (XmlGetText(m_pElement, &text) == WB_OK && text) {
        out.Reset(true);
        out.AppendNarrow(text, CodePageForEncoding(m_nEncoding), 65001);
        return WB_OK;
    }
    const char* tag = NodeLanguageTag(m_nLanguage);
    for (const CScriptNode* child : m_children) {
        const char* name = child ? child->GetName() : nullptr;
        if (name && std::strcmp(name, tag) == 0) child->GetLocalizedText(out);
    }
    // Finding no text is no error: `out` is left as the caller passed it.
    return WB_OK;
}

WBRESULT CScriptNode::GetAttribute(const char* name, CDualString& out) const {
    if (!m_pElement) return WB_OK;
    const char* value = nullptr;
    const WBRESULT r = XmlGetAttribute(m_pElement, name, &value);
    // A failed read returns before Reset, so `out` keeps its earlier content.
    if (r != WB_OK) return r;
    out.Reset(true);
    out.AppendNarrow(value, CodePageForEncoding(m_nEncoding), 65001);
    return WB_OK;
}

int CScriptNode::GetIntAttribute(const char* name, int defaultValue) const {
    const char* value = nullptr;
    if (XmlGetAttribute(m_pElement, name, &value) != WB_OK) return defaultValue;
    // Leading blanks, a sign and decimal digits, as scanf's %d reads them.
    char* end = nullptr;
    const long parsed = std::strtol(value, &end, 10);
    // Trailing characters are ignored: "12px" gives 12, while "px" has no digits and gives the
    // default.
    return end == value ? defaultValue : int(parsed);
}

int CScriptNode::GetBoolAttribute(const char* name, int defaultValue) const {
    const char* value = nullptr;
    if (XmlGetAttribute(m_pElement, name, &value) != WB_OK) return defaultValue;
    // The default stands in only for an attribute that cannot be read. One that is present with
    // any other text, even "1" or "yes", gives 0.
    return CompareNoCaseA(value, "true") == 0 ? 1 : 0;
}

const char* CScriptNode::GetAttributeOr(const char* name, const char* defaultText) const {
    const char* value = nullptr;
    // No copy is made here: the caller gets either the attribute's text or its own default pointer
    // back.
    return XmlGetAttribute(m_pElement, name, &value) == WB_OK ? value : defaultText;
}

int CScriptNode::GetLine() const { return m_pElement ? m_pElement->Row() : 0; }
