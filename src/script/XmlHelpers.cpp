/*
 * Puts TinyXML behind result codes: it parses text within set limits, makes and frees documents,
 * and finds, reads and changes their nodes. Results come back through out parameters, and the
 * nodes and strings handed out still belong to the tree, so they last only until the node is
 * changed or its document freed. XmlNewDocument, XmlAddElement and XmlSetText together build the
 * variable stores that XmlFindChild and XmlGetText read.
 */
#include "XmlHelpers.h"
#include "Expansion.h"
#include "../support/SafeString.h"
#include "../support/SetupLog.h"
#include <tinyxml.h>
#include <cstring>
#include <new>
#include <string>

namespace {

struct EncodingName {
    const char* name;
    int index;
};
// The index is what the script keeps as its encoding; names are matched without regard to case,
// and XmlEncodingName gives back the spelling used here.
const EncodingName kEncodings[] = {{"utf-8", 0}, {"gbk", 1}, {"GB18030", 2}, {"gb2312", 3}};

bool IsElement(const TiXmlNode* node) { return node && node->Type() == TiXmlNode::TINYXML_ELEMENT; }

int LineAt(const char* text, size_t offset) {
    int line = 1;
    // Stops at a NUL as well, so an offset past the end of the text does not read on.
    for (size_t i = 0; i < offset && text[i]; ++i) line += text[i] == '\n';
    return line;
}

std::wstring MarkupFault(const char* text, const wbscript::MarkupVerdict& verdict) {
    wchar_t why[200];
    // Called only for an exceeded limit: whatever is not the depth is worded as the attribute
    // count.
    if (verdict.exceeded == wbscript::MarkupLimit::Depth)
        SafeFormatW(why, 200, L"elements nest deeper than %lu levels (line %d)",
                    static_cast<unsigned long>(wbscript::kMaxElementDepth), LineAt(text, verdict.offset));
    else
        SafeFormatW(why, 200, L"an element has more than %lu attributes (line %d)",
                    static_cast<unsigned long>(wbscript::kMaxElementAttributes), LineAt(text, verdict.offset));
    return why;
}

}  // namespace

WBRESULT XmlParseText(const char* text, size_t length, TiXmlDocument** out, std::wstring* fault) {
    if (!text || !out) return ERR_INVALID_PARAMETER;
    *out = nullptr;
    // The parser recurses once per level of elements and compares each
    // attribute with the earlier ones: both are bounded before it starts.
    const wbscript::MarkupVerdict verdict = wbscript::ScanMarkup(text, length);
    if (verdict.exceeded != wbscript::MarkupLimit::None) {
        const std::wstring why = MarkupFault(text, verdict);
        LogLine("script refused: %ls", why.c_str());
        if (fault) *fault = why;
        return ERR_BUFFER_OVERFLOW;
    }
    // NUL-terminated, with spare NULs: the parser steps over a whole UTF-8
    // sequence at once, so a lead byte at the very end would take it past a
    // single terminator (seen by fuzzing).
    std::string copy(text, length);
    copy.append(4, '\0');
    TiXmlDocument* doc = new (std::nothrow) TiXmlDocument();
    if (!doc) return ERR_OUT_OF_MEMORY;
    // TinyXML copies what it keeps, so the padded text may go when this function returns.
    doc->Parse(copy.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    if (doc->Error()) {
        if (fault) {
            wchar_t why[300];
            SafeFormatW(why, 300, L"not well-formed XML at line %d, column %d: %hs", doc->ErrorRow(), doc->ErrorCol(),
                        doc->ErrorDesc());
            *fault = why;
        }
        delete doc;
        return ERR_XML_PARSE;
    }
    *out = doc;
    return WB_OK;
}

int EncodingIndexFromName(const char* name) {
    if (!name) return -1;
    for (const EncodingName& e : kEncodings) {
        // Setting bit 0x20 turns an ASCII capital into its small letter, G (0x47) into g (0x67),
        // and leaves digits as they are. Both names must end together: GBK matches gbk, but GB
        // does not.
        const char* a = name;
        const char* b = e.name;
        while (*a && *b && (*a | 0x20) == (*b | 0x20)) ++a, ++b;
        if (!*a && !*b) return e.index;
    }
    return -1;
}

const char* XmlEncodingName(int index) {
    for (const EncodingName& e : kEncodings)
        if (e.index == index) return e.name;
    // An index outside the table, such as -1 for an unknown encoding, gives an empty name and not
    // null.
    return "";
}

WBRESULT XmlGetEncodingIndex(const TiXmlNode* node, int* index) {
    if (!node || !index) return ERR_INVALID_PARAMETER;
    const TiXmlDocument* doc = node->GetDocument();
    // The declaration has to be the very first node; even a comment before it makes this fail. Any
    // node of the document will do as the argument.
    const TiXmlNode* first = doc ? doc->FirstChild() : nullptr;
    const TiXmlDeclaration* decl = first ? first->ToDeclaration() : nullptr;
    if (!decl) return ERR_INVALID_DATA;
    *index = EncodingIndexFromName(decl->Encoding());
    return WB_OK;
}

WBRESULT XmlFreeDocument(TiXmlNode* document) {
    // Deleting a node inside a tree would leave its parent pointing at freed memory, so only a
    // whole document is accepted.
    if (!document || document->Type() != TiXmlNode::TINYXML_DOCUMENT) return ERR_INVALID_PARAMETER;
    delete document;
    return WB_OK;
}

WBRESULT XmlListChildElements(const TiXmlNode* node, TiXmlElement** array, size_t* count) {
    if (!node || !count) return ERR_INVALID_PARAMETER;
    size_t n = 0;
    for (const TiXmlElement* e = node->FirstChildElement(); e; e = e->NextSiblingElement()) ++n;
    if (!array) {
        *count = n;
        return WB_OK;
    }
    // On entry count is the array's capacity, on success the number of elements. When the array is
    // too short, neither is touched: 130 children with a capacity of 128 leave count at 128.
    if (*count < n) return ERR_BUFFER_TOO_SMALL;
    size_t i = 0;
    for (const TiXmlElement* e = node->FirstChildElement(); e; e = e->NextSiblingElement())
        array[i++] = const_cast<TiXmlElement*>(e);
    *count = n;
    return WB_OK;
}

WBRESULT XmlFindChild(const TiXmlNode* node, const char* name, TiXmlNode** out) {
    if (!node || !name || !out) return ERR_INVALID_PARAMETER;
    *out = nullptr;
    for (const TiXmlNode* c = node->FirstChild(); c; c = c->NextSibling()) {
        if (std::strcmp(c->Value(), name) == 0) {
            *out = const_cast<TiXmlNode*>(c);
            break;
        }
    }
    // Finding nothing is also WB_OK, with a null result, so callers have to test the pointer as
    // well.
    return WB_OK;
}

WBRESULT XmlGetName(const TiXmlNode* element, const char** name) {
    if (!IsElement(element) || !name) return ERR_INVALID_PARAMETER;
    *name = element->Value();
    return WB_OK;
}

WBRESULT XmlGetText(const TiXmlNode* element, const char** text) {
    if (!IsElement(element) || !text) return ERR_INVALID_PARAMETER;
    // Only text that comes first counts: an element holding x and then a child gives x, one that
    // starts with a child gives null. Null with WB_OK also stands for an empty element.
    const TiXmlNode* first = element->FirstChild();
    *text = (first && first->Type() == TiXmlNode::TINYXML_TEXT) ? first->Value() : nullptr;
    return WB_OK;
}

WBRESULT XmlGetAttribute(const TiXmlNode* element, const char* name, const char** value) {
    if (!IsElement(element) || !name || !value) return ERR_INVALID_PARAMETER;
    *value = element->ToElement()->Attribute(name);
    return *value ? WB_OK : ERR_XML_ATTRIBUTE_NOT_FOUND;
}

WBRESULT XmlNewDocument(int encodingIndex, TiXmlDocument** out) {
    if (!out) return ERR_INVALID_PARAMETER;
    *out = nullptr;
    TiXmlDocument* doc = new (std::nothrow) TiXmlDocument();
    TiXmlDeclaration* decl = new (std::nothrow) TiXmlDeclaration("1.0", XmlEncodingName(encodingIndex), "");
    // Either allocation may have failed; deleting the null one does nothing, so both are simply
    // deleted.
    if (!doc || !decl) {
        delete doc;
        delete decl;
        return ERR_OUT_OF_MEMORY;
    }
    // The document owns the declaration from here on. Being its first child, it is where
    // XmlGetEncodingIndex looks.
    doc->LinkEndChild(decl);
    *out = doc;
    return WB_OK;
}

WBRESULT XmlAddElement(TiXmlNode* parent, const char* name, const char* text, TiXmlElement** out) {
    if (!parent || !name) return ERR_INVALID_PARAMETER;
    TiXmlElement* element = new (std::nothrow) TiXmlElement(name);
    if (!element) return ERR_OUT_OF_MEMORY;
    // Null text makes an element without children, which XmlGetText reads back as null.
    if (text) {
        TiXmlText* t = new (std::nothrow) TiXmlText(text);
        if (!t) {
            delete element;
            return ERR_OUT_OF_MEMORY;
        }
        element->LinkEndChild(t);
    }
    // Linked last, so that running out of memory leaves the parent unchanged. The parent then owns
    // the element, and out is only a reference to it.
    parent->LinkEndChild(element);
    if (out) *out = element;
    return WB_OK;
}

WBRESULT XmlSetText(TiXmlNode* element, const char* text) {
    if (!element || !text) return ERR_INVALID_PARAMETER;
    // Expects the first child to be the text, as in elements made by XmlAddElement; on a child
    // element SetValue would change its name.
    if (TiXmlNode* first = element->FirstChild()) {
        first->SetValue(text);
        return WB_OK;
    }
    TiXmlText* t = new (std::nothrow) TiXmlText(text);
    if (!t) return ERR_OUT_OF_MEMORY;
    element->LinkEndChild(t);
    return WB_OK;
}
