#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include "ScriptNode.h"
#include "../support/DualString.h"
#include "../support/RefCounted.h"
#include "../support/ResultCodes.h"

class TiXmlDocument;
class TiXmlNode;

// The product's SetupScript.xml: sections, localized strings, the two
// variable stores and the expanded document that everything is read from.
class CSetupScript : public CRefCounted {
public:
    CSetupScript();
    ~CSetupScript() override;

    virtual bool DefineBuiltinVariables(const char* folder);

    WBRESULT Load(const char* path);  // ANSI path
    WBRESULT Load(const wchar_t* path);
    // The script's bytes as they stand in memory (a package's slice); with a
    // `language` index, its texts are read in that language, not the system's.
    WBRESULT LoadText(const char* bytes, size_t size, int language = -1);
    void Clear();
    WBRESULT ExpandVariables();
    WBRESULT GetString(const char* key, CDualString& out) const;
    // A value of the expanded SetupInfo section alone, never a variable of
    // another store that happens to share its name.
    WBRESULT GetSetupInfo(const char* key, CDualString& out) const;
    CScriptNode* FindSection(const char* elementName, const char* nameAttribute) const;
    WBRESULT SetVariable(TiXmlNode* store, const char* name, const char* text);
    const char* LookupVariable(const TiXmlNode* store, const char* name) const;
    WBRESULT CopyVariables(const TiXmlDocument* source, TiXmlNode* store);
    const char* LanguageTag() const { return StringLanguageTag(m_nLanguage); }

    char* m_pszText = nullptr;
    size_t m_nTextLength = 0;
    TiXmlDocument* m_pSourceDoc = nullptr;
    TiXmlDocument* m_pExpandedDoc = nullptr;
    TiXmlDocument* m_pRawStore = nullptr;
    TiXmlDocument* m_pVariables = nullptr;
    int m_nEncoding = -1;
    unsigned m_nLanguage = 1;
    // Why the last Load or ExpandVariables refused the script, in words a
    // vendor acts on (with the line where there is one); empty when it did not.
    std::wstring m_fault;

private:
    WBRESULT Parse(char* text, size_t size);
    template <typename Store>
    WBRESULT WalkSections(const TiXmlDocument* source, const Store& store) const;
    bool SetBuiltin(const char* name, const wchar_t* value);
    WBRESULT ExpansionFault(WBRESULT r, const std::function<bool(const std::string&, std::string*)>& lookup);
    bool SetFolderVariable(const char* name, int csidl, const wchar_t* find, const wchar_t* replacement);
};
