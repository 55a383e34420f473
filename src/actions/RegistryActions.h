/*
 * Declares the actions that add and delete registry entries and import .reg files, with two text
 * conversions they use. File-system redirection is off while they exist, but the registry view is
 * a separate choice, carried by m_b64Key.
 */
#pragma once
#include "RedirectedAction.h"
#include <windows.h>

// "HKEY_LOCAL_MACHINE" and the other four root names (exact); null when unknown.
HKEY RootKeyFromName(const wchar_t* name);
// Hexadecimal text to bytes: an odd length or a non-hex character fails.
bool ParseHexBytes(const char* text, std::vector<BYTE>* bytes);

class CAddRegisterAction : public CRedirectedAction {
public:
    using CRedirectedAction::CRedirectedAction;
    // ValueData stays text until Run converts it by ValueType: unchanged for REG_SZ, decimal for
    // REG_DWORD, pairs of hex digits for REG_BINARY.
    CDualString m_strRoot, m_strSubKey, m_strValueName, m_strValueType, m_strValueData, m_strOs;
    int m_b64Key = 0;

protected:
    WBRESULT ReadAttributes() override;
    Placeholders GetPlaceholders() const override;
    WBRESULT Run(CSetupContext* context) override;
};

class CDelRegisterAction : public CRedirectedAction {
public:
    using CRedirectedAction::CRedirectedAction;
    // An empty m_strValueName makes the action delete the key itself.
    CDualString m_strRoot, m_strSubKey, m_strValueName, m_strOs;
    int m_b64Key = 0;

protected:
    WBRESULT ReadAttributes() override;
    Placeholders GetPlaceholders() const override;
    void AppendExtraDescription(CDualString& text) const override;
    WBRESULT Run(CSetupContext* context) override;
};

class CRunRegFileAction : public CRedirectedAction {
public:
    using CRedirectedAction::CRedirectedAction;
    CDualString m_strSrc, m_strOs;
    // Goes to the journal and to the import alike, so both work on the same view.
    int m_b64Key = 0;

protected:
    WBRESULT ReadAttributes() override;
    Placeholders GetPlaceholders() const override { return {{L"$[src]", m_strSrc}}; }
    WBRESULT Run(CSetupContext* context) override;
};
