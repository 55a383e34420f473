/*
 * Adds and deletes registry values, deletes keys and imports .reg files for a setup script.
 * ReadAttributes fills the members; Run then checks whether the action applies to this Windows,
 * saves the present state in the change journal if there is one, and only then changes the
 * registry. The order matters: a state saved after the change could not bring the old one back, so
 * a failed save ends the action with the registry still as it was.
 */
#include "RegistryActions.h"
#include "../services/RegistryServices.h"
#include "../services/ChangeJournal.h"
#include <shlwapi.h>
#include <cstdlib>
#include <cwchar>

HKEY RootKeyFromName(const wchar_t* name) {
    static const struct { const wchar_t* name; HKEY key; } roots[] = {
        {L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},     {L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},   {L"HKEY_USERS", HKEY_USERS},
        {L"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
    };
    for (const auto& r : roots)
        if (name && wcscmp(name, r.name) == 0) return r.key;
    // Short forms such as HKLM, other letter cases and a null name all end here.
    return nullptr;
}

namespace {

// Gives 0 to 15 for a digit in either letter case. The -1 for anything else lets ParseHexBytes
// tell a bad character from the digit 0.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Root\SubKey\ValueName, both separators always present.
CDualString RegistryPath(const CDualString& root, const CDualString& subKey, const CDualString& valueName) {
    // With an empty value name the path ends in a backslash: HKEY_USERS and Demo give
    // HKEY_USERS\Demo\.
    CDualString path(root);
    path += L"\\";
    path += subKey;
    path += L"\\";
    path += valueName;
    return path;
}

// Both callers pass members of the action, so the strings live at least as long as the location
// that is built from them.
RegValueLocation Location(HKEY root, const CDualString& subKey, const CDualString& valueName, int use64) {
    RegValueLocation l;
    l.root = root;
    l.subKey = subKey.Wide();
    l.valueName = valueName.Wide();
    l.use64View = use64;
    return l;
}

}  // namespace

bool ParseHexBytes(const char* text, std::vector<BYTE>* bytes) {
    bytes->clear();
    const size_t n = text ? strlen(text) : 0;
    // Two characters make one byte, so "ABC" is refused before anything is converted.
    if (n % 2) return false;
    for (size_t i = 0; i < n; i += 2) {
        const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        // Bytes converted before the bad character stay in the vector, so its content counts only
        // when the result is true.
        if (hi < 0 || lo < 0) return false;
        // For "1F" hi is 1 and lo is 15, which gives 16 + 15 = 31.
        bytes->push_back(BYTE(hi << 4 | lo));
    }
    return true;
}

WBRESULT CAddRegisterAction::ReadAttributes() {
    WBRESULT r = ReadRequired("Root", m_strRoot);
    if (r == WB_OK) r = ReadRequired("SubKey", m_strSubKey);
    if (r != WB_OK) return r;
    ReadOptional("ValueName", m_strValueName);
    // The type is not checked against the known names here; Run does that and returns
    // ERR_INVALID_PARAMETER for one it does not know.
    ReadOptional("ValueType", m_strValueType);
    m_strValueData.Reset(true);
    r = m_pNode->GetAttribute("ValueData", m_strValueData);
    // The error stays in r while the remaining attributes are read, and is returned at the end.
    if (r == ERR_XML_ATTRIBUTE_NOT_FOUND) m_problem = L"needs the attribute ValueData";
    // Empty data has a meaning for REG_BINARY alone, where it parses to zero bytes.
    if (r == WB_OK && wcscmp(m_strValueType.Wide(), L"REG_BINARY") != 0 && m_strValueData.IsEmpty()) {
        m_problem = L"its attribute ValueData is empty (only a REG_BINARY value may be)";
        r = ERR_INVALID_PARAMETER;
    }
    m_b64Key = m_pNode->GetBoolAttribute("Key64", 0);
    ReadOptional("os", m_strOs);
    return r;
}

CSetupAction::Placeholders CAddRegisterAction::GetPlaceholders() const {
    return {{L"$[path]", RegistryPath(m_strRoot, m_strSubKey, m_strValueName)}};
}

WBRESULT CAddRegisterAction::Run(CSetupContext*) {
    // Skipping counts as success, so the script goes on.
    if (SkippedHere(m_strOs)) return WB_OK;
    HKEY root = RootKeyFromName(m_strRoot.Wide());
    if (!root) return ERR_INVALID_PARAMETER;
    const RegValueLocation l = Location(root, m_strSubKey, m_strValueName, m_b64Key);
    if (IChangeJournal* journal = ChangeJournal()) {
        const WBRESULT r = journal->SaveRegistryValue(root, l.subKey, l.valueName, m_b64Key);
        if (r != WB_OK) return r;
    }
    const wchar_t* type = m_strValueType.Wide();
    if (wcscmp(type, L"REG_SZ") == 0) return WriteRegistryString(&l, m_strValueData.Wide());
    // The text is read as decimal: "16" stores 16, and "-1" becomes 0xFFFFFFFF.
    if (wcscmp(type, L"REG_DWORD") == 0) return WriteRegistryDword(&l, DWORD(atoi(m_strValueData.Ansi())));
    if (wcscmp(type, L"REG_BINARY") == 0) {
        std::vector<BYTE> bytes;
        if (!ParseHexBytes(m_strValueData.Ansi(), &bytes)) return ERR_INVALID_PARAMETER;
        // data() of an empty vector need not be null, so zero bytes are passed plainly as null
        // with length 0.
        return WriteRegistryBinary(&l, bytes.empty() ? nullptr : bytes.data(), DWORD(bytes.size()));
    }
    return ERR_INVALID_PARAMETER;
}

WBRESULT CDelRegisterAction::ReadAttributes() {
    WBRESULT r = ReadRequired("Root", m_strRoot);
    if (r == WB_OK) r = ReadRequired("SubKey", m_strSubKey);
    if (r != WB_OK) return r;
    ReadOptional("ValueName", m_strValueName);
    m_b64Key = m_pNode->GetBoolAttribute("Key64", 0);
    ReadOptional("os", m_strOs);
    return WB_OK;
}

CSetupAction::Placeholders CDelRegisterAction::GetPlaceholders() const {
    return {{L"$[path]", RegistryPath(m_strRoot, m_strSubKey, m_strValueName)}};
}

void CDelRegisterAction::AppendExtraDescription(CDualString& text) const {
    AppendFragment(text, m_b64Key ? L"m_b64Key=true" : L"m_b64Key=false");
}

WBRESULT CDelRegisterAction::Run(CSetupContext*) {
    if (SkippedHere(m_strOs)) return WB_OK;
    HKEY root = RootKeyFromName(m_strRoot.Wide());
    if (!root) return ERR_INVALID_PARAMETER;
    const RegValueLocation l = Location(root, m_strSubKey, m_strValueName, m_b64Key);
    if (IChangeJournal* journal = ChangeJournal()) {
        // What is saved has to match what is deleted below: without a ValueName the whole key,
        // otherwise that one value. An empty ValueName therefore never stands for the key's
        // default value.
        const WBRESULT r = m_strValueName.IsEmpty() ? journal->SaveRegistryKey(root, l.subKey, m_b64Key, true)
                                                    : journal->SaveRegistryValue(root, l.subKey, l.valueName, m_b64Key);
        if (r != WB_OK) return r;
    }
    return m_strValueName.IsEmpty() ? DeleteRegistryKeyTree(&l) : DeleteRegistryValue(&l);
}

WBRESULT CRunRegFileAction::ReadAttributes() {
    m_strSrc.Reset(true);
    WBRESULT r = ReadRequired("Src", m_strSrc);
    // Only a missing Src returns at once; another error stays in r until the other attributes are
    // read.
    if (r == ERR_XML_ATTRIBUTE_NOT_FOUND) return r;
    m_b64Key = m_pNode->GetBoolAttribute("Key64", 0);
    ReadOptional("os", m_strOs);
    return r;
}

WBRESULT CRunRegFileAction::Run(CSetupContext*) {
    // "os64" imports only on 64-bit Windows; anything else only on 32-bit Windows.
    if (Is64BitOnly(m_strOs) != IsNative64BitOs()) return WB_OK;
    if (IChangeJournal* journal = ChangeJournal()) {
        // The keys the file names, as they are now: put back as they were on undo.
        std::vector<RegFileKey> keys;
        // The names are needed before the import, while the old state can still be saved. When
        // they cannot be read, the file's existence decides between bad data and file not found.
        if (!RegFileKeyNames(m_strSrc.Wide(), &keys))
            return PathFileExistsW(m_strSrc.Wide()) ? ERR_INVALID_DATA : WBRESULT(ERROR_FILE_NOT_FOUND);
        for (const RegFileKey& key : keys) {
            const WBRESULT r = journal->SaveRegistryKey(key.root, key.subKey.c_str(), m_b64Key, key.removed);
            // Leaves before the import, so keys already saved in this loop are recorded but
            // unchanged.
            if (r != WB_OK) return r;
        }
    }
    return ImportRegFile(m_strSrc.Wide(), m_b64Key);
}
