/*
 * Turns a loaded script into the values the engine needs before a run. Built-in variables are
 * defined first, then the text is expanded, and only then are the values read, since a value may
 * refer to a variable. The first failure ends the reading with its result code and a cause, and
 * can leave `values` partly filled.
 */
#include "ScriptValues.h"
#include "SetupEngine.h"
#include "../script/XmlHelpers.h"
#include "../support/SafeString.h"
#include <tinyxml.h>
#include <cstring>

namespace {

// The line of a value's last definition in SetupInfo or CustomInfo (the
// one that counts), or 0.
int DefinitionLine(const CSetupScript& script, const char* name) {
    TiXmlNode* config = nullptr;
    if (!script.m_pSourceDoc || XmlFindChild(script.m_pSourceDoc, "Config", &config) != WB_OK || !config) return 0;
    int line = 0;
    for (const TiXmlElement* s = config->FirstChildElement(); s; s = s->NextSiblingElement()) {
        if (std::strcmp(s->Value(), "SetupInfo") != 0 && std::strcmp(s->Value(), "CustomInfo") != 0) continue;
        // An empty definition never replaces a value: it is not the one that counts.
        for (const TiXmlElement* v = s->FirstChildElement(name); v; v = v->NextSiblingElement(name))
            if (v->GetText() || !line) line = v->Row();
    }
    return line;
}

std::wstring AtLine(int line) {
    // Without a known line the message simply ends without this part.
    if (line <= 0) return std::wstring();
    wchar_t text[32];
    SafeFormatW(text, 32, L" (line %d)", line);
    return text;
}

}  // namespace

WBRESULT ReadScriptValues(CSetupScript& script, const char* folder, ScriptValues* values, std::wstring* cause) {
    if (!script.DefineBuiltinVariables(folder)) {
        *cause = L"the system's folders could not be read for the script's built-in variables";
        return ERR_INVALID_DATA;
    }
    WBRESULT r = script.ExpandVariables();
    if (r != WB_OK) {
        *cause = script.m_fault.empty() ? L"its variables could not be expanded" : script.m_fault;
        return r;
    }
    struct Required {
        const char* name;
        CDualString* out;
    };
    // Held as text so that it passes the same presence check as the others; it is parsed into
    // `values->version` after the loop.
    CDualString version;
    const Required required[] = {{"ProductCode", &values->productCode}, {"ProductName", &values->productName},
                                 {"Publisher", &values->publisher},     {"Version", &version},
                                 {"InstallDir", &values->installDir}};
    for (const Required& item : required) {
        r = script.GetString(item.name, *item.out);
        if (r == WB_OK) continue;
        *cause = L"SetupInfo has no " + std::wstring(CDualString(item.name, 65001, 65001).Wide()) +
                 L", which every script must give";
        return r;
    }
    if (ParseVersionParts(version.Wide(), &values->version) != 0) {
        *cause = L"SetupInfo/Version \"" + std::wstring(version.Wide()).substr(0, 100) +
                 L"\": four numbers expected, like 1.2.0.0" + AtLine(DefinitionLine(script, "Version"));
        return ERR_INVALID_DATA;
    }
    CDualString flag;
    // Rollback needs an explicit "true" and the dialog goes only on an explicit "false", in any
    // case of letters; a missing or different value gives the defaults.
    values->rollback = script.GetSetupInfo("Rollback", flag) == WB_OK && CompareNoCaseW(flag.Wide(), L"true") == 0;
    values->showDialog = !(script.GetSetupInfo("ShowDialog", flag) == WB_OK && CompareNoCaseW(flag.Wide(), L"false") == 0);
    return WB_OK;
}
