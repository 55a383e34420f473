#pragma once
#include <string>
#include <utility>
#include <vector>
#include "ScriptNode.h"
#include "../support/DualString.h"
#include "../support/RefCounted.h"
#include "../support/ResultCodes.h"

class CSetupContext;

// Base of every action: the fixed Parse / Describe / Execute sequence; each
// action supplies its attributes, its placeholders and its work.
class CSetupAction : public CRefCounted {
public:
    explicit CSetupAction(CScriptNode* node) : m_pNode(node) {}
    ~CSetupAction() override { m_pNode = nullptr; }

    virtual WBRESULT Parse(int force);
    virtual WBRESULT Describe(CScriptNode* descriptions, CSetupContext* context, CDualString& out);
    virtual WBRESULT Execute(CSetupContext* context);

    CScriptNode* m_pNode;
    int m_bParsed = 0;
    // Why the last Parse or Describe refused the element ("needs the
    // attribute Src"), for the log; empty after one that succeeded.
    mutable std::wstring m_problem;
    // The last Describe's text as the script words it, without the attribute
    // fragments that the log's text carries: what the dialog shows.
    CDualString m_shownDescription;

protected:
    // A required attribute: absent is ERR_XML_ATTRIBUTE_NOT_FOUND, empty ERR_INVALID_PARAMETER.
    WBRESULT ReadRequired(const char* name, CDualString& out) const;
    // An optional attribute: emptied first, read when present.
    void ReadOptional(const char* name, CDualString& out) const;

    typedef std::vector<std::pair<const wchar_t*, CDualString>> Placeholders;
    virtual WBRESULT ReadAttributes() = 0;
    virtual Placeholders GetPlaceholders() const { return {}; }
    virtual void AppendExtraDescription(CDualString& /*text*/) const {}
    virtual WBRESULT Run(CSetupContext* context) = 0;
};
