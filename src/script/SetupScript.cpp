/*
 * Turns a script's bytes into a document whose $(name) references are replaced by their values,
 * and answers lookups from it. Both ways of loading clear the object and hand a buffer to Parse,
 * which builds the source document and fills m_pRawStore with the values as written.
 * ExpandVariables must follow a load: it expands the kept text, parses the result into
 * m_pExpandedDoc and fills m_pVariables. GetString reads that last store, while GetSetupInfo and
 * FindSection read the expanded document, so before the expansion those two find nothing.
 */
#include "SetupScript.h"
#include "Expansion.h"
#include "XmlHelpers.h"
#include "../support/Buffer.h"
#include "../support/SafeString.h"
#include "../support/SetupLog.h"
#include "../support/SystemInfo.h"
#include <tinyxml.h>
#include <cstdio>
#include <cstring>
#include <share.h>
#include <string>
#include <unordered_map>

CSetupScript::CSetupScript() { Clear(); }

CSetupScript::~CSetupScript() { Clear(); }

// Every load starts here, so a failed one leaves nothing of the previous script behind. Strings
// that LookupVariable returned from the stores die with them.
void CSetupScript::Clear() {
    FreeBufferT(&m_pszText);
    m_nTextLength = 0;
    // The loop goes over the members' addresses so that each is set to null after its document is
    // freed; a second Clear, as in the destructor, then has nothing to free twice.
    for (TiXmlDocument** doc : {&m_pSourceDoc, &m_pExpandedDoc, &m_pRawStore, &m_pVariables}) {
        if (*doc) XmlFreeDocument(*doc);
        *doc = nullptr;
    }
    m_nEncoding = -1;
    m_fault.clear();
    GetSystemLanguageIndex(&m_nLanguage);
}

namespace {

struct CStdioFile {
    FILE* f = nullptr;
    ~CStdioFile() { if (f) fclose(f); }
};

// The first child of each name, as XmlFindChild finds it: a script's
// thousands of variables are not each looked for among all the others.
std::unordered_map<std::string, TiXmlNode*> IndexStore(TiXmlNode* store) {
    std::unordered_map<std::string, TiXmlNode*> index;
    // emplace leaves a name that is already there alone, which is what makes the first child win.
    for (TiXmlNode* child = store->FirstChild(); child; child = child->NextSibling()) index.emplace(child->Value(), child);
    return index;
}

}  // namespace

WBRESULT CSetupScript::Load(const char* path) {
    if (!path) {
        Clear();
        return ERR_INVALID_PARAMETER;
    }
    CDualString wide(path, CP_ACP, 65001);
    return Load(wide.Wide());
}

WBRESULT CSetupScript::Load(const wchar_t* path) {
    Clear();
    if (!path) return ERR_INVALID_PARAMETER;
    // Wide all the way: a folder named outside the ANSI code page must open.
    CStdioFile file;
    file.f = _wfopen(path, L"rb");
    if (!file.f) file.f = _wfsopen(path, L"rb", _SH_DENYNO);
    if (!file.f) {
        m_fault = L"the script file could not be opened";
        return ERR_OPEN_FAILED;
    }
    if (fseek(file.f, 0, SEEK_END) != 0) return WBRESULT(-2);
    const long size = ftell(file.f);
    if (size < 0 || fseek(file.f, 0, SEEK_SET) != 0) return WBRESULT(-2);
    if (size_t(size) > wbscript::kMaxScriptBytes) {
        LogLine("script refused: %ld bytes, more than the %lu a script may have", size,
                static_cast<unsigned long>(wbscript::kMaxScriptBytes));
        m_fault = L"the script is larger than a script may be";
        return ERR_BUFFER_OVERFLOW;
    }
    // One byte more than the file, for the NUL that Parse writes at text[size]. Parse takes the
    // buffer over; until then each failure has to free it here.
    char* text = nullptr;
    if (AllocBufferT(&text, nullptr, size_t(size) + 1) != WB_OK) return ERR_OUT_OF_MEMORY;
    if (fread(text, 1, size_t(size), file.f) != size_t(size)) {
        FreeBufferT(&text);
        return WBRESULT(-2);
    }
    return Parse(text, size_t(size));
}

WBRESULT CSetupScript::LoadText(const char* bytes, size_t size, int language) {
    Clear();
    // This has to stand between Clear, which sets the system's language again, and Parse, which
    // already picks the localized texts by language. A negative index keeps the system's.
    if (language >= 0) m_nLanguage = unsigned(language);
    if (!bytes) return ERR_INVALID_PARAMETER;
    if (size > wbscript::kMaxScriptBytes) return ERR_BUFFER_OVERFLOW;
    char* text = nullptr;
    if (AllocBufferT(&text, nullptr, size + 1) != WB_OK) return ERR_OUT_OF_MEMORY;
    std::memcpy(text, bytes, size);
    return Parse(text, size);
}

// Takes the buffer (size + 1 bytes, from AllocBufferT) and parses it.
WBRESULT CSetupScript::Parse(char* text, size_t size) {
    text[size] = 0;
    // A byte order mark is cut off by moving the text down inside its buffer, so m_pszText is
    // still the pointer to free. The + 1 takes the NUL along: 103 bytes with a three-byte mark
    // move 101 and leave a length of 100.
    size_t skip = 0;
    if (size >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) skip = 3;
    else if (size >= 2 && std::memcmp(text, "\xFE\xFF", 2) == 0) skip = 2;
    std::memmove(text, text + skip, size_t(size) - skip + 1);
    m_pszText = text;
    m_nTextLength = size_t(size) - skip;

    WBRESULT r = XmlParseText(m_pszText, m_nTextLength, &m_pSourceDoc, &m_fault);
    if (r != WB_OK) return r;
    // Only a missing declaration is refused here. An encoding name that is not in the table gives
    // index -1 and the load goes on.
    r = XmlGetEncodingIndex(m_pSourceDoc, &m_nEncoding);
    if (r != WB_OK) {
        m_fault = L"the script does not begin with the XML declaration <?xml version=\"1.0\" encoding=\"utf-8\"?>";
        return r;
    }
    r = XmlNewDocument(m_nEncoding, &m_pRawStore);
    if (r == WB_OK) r = XmlNewDocument(m_nEncoding, &m_pVariables);
    if (r != WB_OK) return r;
    TiXmlNode* config = nullptr;
    if (XmlFindChild(m_pSourceDoc, "Config", &config) != WB_OK || !config) {
        m_fault = L"the script has no Config element";
        return ERR_INVALID_PARAMETER;
    }
    TiXmlDocument* raw = m_pRawStore;
    // Elements are appended without looking for an earlier one of the same name, so a name defined
    // twice stands twice in the raw store until CopyVariables settles its value.
    return WalkSections(m_pSourceDoc, [raw](const char* name, const char* value) {
        return XmlAddElement(raw, name, value, nullptr);
    });
}

// The section walk: every variable of SetupInfo and CustomInfo, and every
// localized key of CustomString and ActionDescString for the language tag.
template <typename Store>
WBRESULT CSetupScript::WalkSections(const TiXmlDocument* source, const Store& store) const {
    TiXmlNode* config = nullptr;
    XmlFindChild(source, "Config", &config);
    size_t count = 0;
    // With no array this only counts. It is needed for its error: a null config is refused here,
    // before the loop below would follow it.
    WBRESULT result = XmlListChildElements(config, nullptr, &count);
    if (result != WB_OK) return result;
    const char* tag = LanguageTag();
    for (TiXmlElement* section = config->FirstChildElement(); section; section = section->NextSiblingElement()) {
        const char* kind = section->Value();
        const bool plain = !std::strcmp(kind, "SetupInfo") || !std::strcmp(kind, "CustomInfo");
        const bool localized = !std::strcmp(kind, "CustomString") || !std::strcmp(kind, "ActionDescString");
        // The four kinds of section feed one store with no trace of where a value came from, so
        // equal names in two sections share one entry.
        if (!plain && !localized) continue;
        for (TiXmlElement* key = section->FirstChildElement(); key; key = key->NextSiblingElement()) {
            const char* text = nullptr;
            // The first failure is the walk's, never hidden by a later success.
            if (plain) {
                XmlGetText(key, &text);
                const WBRESULT r = store(key->Value(), text);
                if (result == WB_OK) result = r;
                continue;
            }
            // The value is stored under the key's name, not the language's. A key without an
            // element for the current tag stores nothing and is no error.
            for (TiXmlElement* lang = key->FirstChildElement(); lang; lang = lang->NextSiblingElement()) {
                if (std::strcmp(lang->Value(), tag) != 0) continue;
                XmlGetText(lang, &text);
                const WBRESULT r = store(key->Value(), text);
                if (result == WB_OK) result = r;
            }
        }
    }
    return result;
}

// Changes the first element of that name or appends a new one. A null text is refused for an
// existing element, but makes a new one without text.
WBRESULT CSetupScript::SetVariable(TiXmlNode* store, const char* name, const char* text) {
    if (!store || !name) return ERR_INVALID_PARAMETER;
    TiXmlNode* existing = nullptr;
    XmlFindChild(store, name, &existing);
    if (existing) return XmlSetText(existing, text);
    return XmlAddElement(store, name, text, nullptr);
}

const char* CSetupScript::LookupVariable(const TiXmlNode* store, const char* name) const {
    TiXmlNode* node = nullptr;
    if (!store || XmlFindChild(store, name, &node) != WB_OK || !node) return nullptr;
    const char* text = nullptr;
    if (XmlGetText(node, &text) != WB_OK) return nullptr;
    // An empty string means defined without text, and null means not defined; GetString relies on
    // the difference.
    return text ? text : "";
}

// As SetVariable for each, over an index of the store.
WBRESULT CSetupScript::CopyVariables(const TiXmlDocument* source, TiXmlNode* store) {
    if (!source || !store) return ERR_INVALID_PARAMETER;
    std::unordered_map<std::string, TiXmlNode*> index = IndexStore(store);
    return WalkSections(source, [store, &index](const char* name, const char* value) {
        // The last definition with text wins. For A defined as 1 and then as 2, Parse has stored
        // both; this sets the first A to 1, then to 2, and lookups, which stop at the first A,
        // give 2. A value put into the store beforehand gives way to the script's in the same
        // manner.
        const auto existing = index.find(name);
        // An empty definition leaves the value as it was; being the walk's
        // last store must not make it the failure of the whole copy.
        if (existing != index.end()) return value ? XmlSetText(existing->second, value) : WB_OK;
        TiXmlElement* added = nullptr;
        const WBRESULT r = XmlAddElement(store, name, value, &added);
        // The new element joins the index at once, so a second definition in the same walk changes
        // it and is not added beside it.
        if (r == WB_OK) index.emplace(name, added);
        return r;
    });
}

WBRESULT CSetupScript::GetString(const char* key, CDualString& out) const {
    const char* value = key ? LookupVariable(m_pVariables, key) : nullptr;
    // On failure out keeps what it held, since it is reset only once a value is found.
    if (!value) return ERR_NOT_FOUND;
    out.Reset(true);
    out.AppendNarrow(value, CodePageForEncoding(m_nEncoding), 65001);
    return WB_OK;
}

WBRESULT CSetupScript::GetSetupInfo(const char* key, CDualString& out) const {
    TiXmlNode* config = nullptr;
    if (!key || !m_pExpandedDoc || XmlFindChild(m_pExpandedDoc, "Config", &config) != WB_OK || !config)
        return ERR_NOT_FOUND;
    const TiXmlElement* info = config->FirstChildElement("SetupInfo");
    const TiXmlElement* value = info ? info->FirstChildElement(key) : nullptr;
    if (!value) return ERR_NOT_FOUND;
    const char* text = value->GetText();
    out.Reset(true);
    out.AppendNarrow(text ? text : "", CodePageForEncoding(m_nEncoding), 65001);
    return WB_OK;
}

CScriptNode* CSetupScript::FindSection(const char* elementName, const char* nameAttribute) const {
    TiXmlNode* config = nullptr;
    if (!m_pExpandedDoc || XmlFindChild(m_pExpandedDoc, "Config", &config) != WB_OK || !config) return nullptr;
    // XmlListChildElements refuses a short array and does not fill it in part, so a Config with
    // more than 128 child elements gives nullptr whatever is asked for.
    TiXmlElement* sections[128];
    size_t count = 128;
    if (XmlListChildElements(config, sections, &count) != WB_OK) return nullptr;
    for (size_t i = 0; i < count; ++i) {
        TiXmlElement* s = sections[i];
        // A null elementName or nameAttribute leaves out that test; with both null the first
        // section is taken.
        if (elementName && std::strcmp(s->Value(), elementName) != 0) continue;
        if (nameAttribute) {
            const char* name = s->Attribute("name");
            if (!name || std::strcmp(name, nameAttribute) != 0) continue;
        }
        return new (std::nothrow) CScriptNode(s, m_nEncoding, m_nLanguage, nullptr);
    }
    return nullptr;
}

// Says why the expansion failed: the reference that names nothing, or the
// values that grow or name each other without end.
WBRESULT CSetupScript::ExpansionFault(WBRESULT r, const std::function<bool(const std::string&, std::string*)>& lookup) {
    // The two size limits are told by their result codes; for any other code the text is searched
    // for a reference that cannot be resolved. The code itself is returned unchanged.
    wbscript::UnresolvedReference ref;
    wchar_t why[400];
    if (r == ERR_BUFFER_OVERFLOW) {
        SafeFormatW(why, 400, L"expanding its variables writes more than %lu bytes (values that grow without end)",
                    static_cast<unsigned long>(wbscript::kMaxExpansionBytes));
    } else if (r == ERR_BUFFER_TOO_SMALL) {
        SafeFormatW(why, 400, L"with its variables expanded, the script grows past twice its size (a value that "
                              L"holds itself)");
    } else if (wbscript::FindUnresolvedReference(m_pszText, lookup, &ref)) {
        int line = 1;
        for (size_t i = 0; i < ref.offset; ++i) line += m_pszText[i] == '\n';
        const CDualString name(ref.name.c_str(), CodePageForEncoding(m_nEncoding), 65001);
        if (ref.kind == wbscript::UnresolvedReference::Unclosed)
            SafeFormatW(why, 400, L"\"$(\" without its closing \")\" (line %d)", line);
        else if (ref.kind == wbscript::UnresolvedReference::TooLong)
            SafeFormatW(why, 400, L"a variable name of 128 bytes or more (line %d)", line);
        else
            SafeFormatW(why, 400, L"$(%.100ls) is not defined (line %d)", name.Wide(), line);
    } else {
        // Reached when no unresolved reference is found; what remains is reported as a cycle, such
        // as A holding $(B) while B holds $(A).
        SafeFormatW(why, 400, L"its variables name each other without end");
    }
    m_fault = why;
    LogLine("script refused: %ls", why);
    return r;
}

WBRESULT CSetupScript::ExpandVariables() {
    // The old result goes first, so that a failed expansion does not leave sections of an earlier
    // one to be found.
    if (m_pExpandedDoc) XmlFreeDocument(m_pExpandedDoc);
    m_pExpandedDoc = nullptr;
    if (!m_pszText || m_nTextLength == 0) return ERR_INVALID_DATA;
    WBRESULT r = CopyVariables(m_pSourceDoc, m_pRawStore);
    if (r != WB_OK) return r;
    std::string expanded;
    // Built after the copy, which may add elements that an earlier index would lack.
    const std::unordered_map<std::string, TiXmlNode*> raw = IndexStore(m_pRawStore);
    const auto lookup = [&raw](const std::string& name, std::string* value) {
        const auto found = raw.find(name);
        const char* text = nullptr;
        // False tells the expansion that the name is not defined; a variable without text is
        // defined and expands to nothing.
        if (found == raw.end() || XmlGetText(found->second, &text) != WB_OK) return false;
        *value = text ? text : "";
        return true;
    };
    // The whole text is expanded, not the parsed tree, so references in attributes and in sections
    // that are no variables are replaced too. The result may have twice the script's length: 1000
    // bytes may become 2000.
    r = wbscript::ExpandText(m_pszText, 2 * m_nTextLength, lookup, &expanded);
    if (r != WB_OK) return ExpansionFault(r, lookup);
    TiXmlDocument* doc = nullptr;
    r = XmlParseText(expanded.c_str(), expanded.size(), &doc, &m_fault);
    if (r != WB_OK) {
        m_fault = L"with its variables expanded, the script is " + m_fault +
                  L" (a value that holds markup, or a name that is not one)";
        return r;
    }
    // Only the presence of the declaration is checked. The index read here is dropped, and
    // m_nEncoding stays the one of the source.
    int encoding = -1;
    r = XmlGetEncodingIndex(doc, &encoding);
    if (r != WB_OK) {
        m_fault = L"with its variables expanded, the script no longer begins with the XML declaration";
        XmlFreeDocument(doc);
        return r;
    }
    // From here Clear frees the document; on the failures above it was not yet a member. It stays
    // in place even if the copy below fails.
    m_pExpandedDoc = doc;
    return CopyVariables(m_pExpandedDoc, m_pVariables);
}
