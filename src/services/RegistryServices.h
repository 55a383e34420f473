#pragma once
#include <windows.h>
#include "../support/ResultCodes.h"
#include <cstdint>
#include <string>
#include <vector>

// The address of one registry value in a chosen view.
struct RegValueLocation {
    HKEY root = nullptr;
    const wchar_t* subKey = nullptr;
    const wchar_t* valueName = nullptr;
    int use64View = 0;
};

REGSAM RegistryAccessMask(bool write, int use64View);
WBRESULT WriteRegistryValue(HKEY root, const wchar_t* subKey, const wchar_t* valueName, DWORD type, const void* data,
                            DWORD byteCount, int use64View);
WBRESULT WriteRegistryString(const RegValueLocation* location, const wchar_t* text);
WBRESULT WriteRegistryDword(const RegValueLocation* location, DWORD value);
WBRESULT WriteRegistryBinary(const RegValueLocation* location, const void* bytes, DWORD count);
WBRESULT QueryRegistryValue(HKEY root, const wchar_t* subKey, const wchar_t* valueName, DWORD* type, void* data,
                            DWORD* byteCount, int use64View);
WBRESULT ReadRegistryString(const RegValueLocation* location, wchar_t* buffer, DWORD* length);
WBRESULT DeleteRegistryValue(const RegValueLocation* location);
WBRESULT DeleteRegistryKeyInView(HKEY root, const wchar_t* subKey, int use64View);
WBRESULT DeleteRegistryKeyTree(const RegValueLocation* location);
// 0 only when the import tool ran and reported success.
WBRESULT ImportRegFile(const wchar_t* path, int use64View);
// Whether a file's first bytes are a registry script's header (ANSI, UTF-8 or UTF-16 with its mark).
bool IsRegFileText(const void* bytes, size_t count);
// Runs the component's own /regserver switch or the system's registration
// tool, waiting up to two minutes: 0 only when the tool reported success.
WBRESULT RunRegistrationTool(const wchar_t* path, int is64Bit, int registerIt);
WBRESULT RegisterComponent(const wchar_t* path, int is64Bit);
bool IsRunningUnderWow64();

// For the rollback journal. Roots travel as an index (classes root, current
// user, local machine, users, current config).
HKEY RegistryRootFromIndex(uint32_t index);
uint32_t RegistryRootIndex(HKEY root);
// The state of a key as bytes: its values, and with `tree` its subkeys and
// theirs. A key that does not exist saves nothing, with *exists false.
WBRESULT SaveRegistryKey(HKEY root, const wchar_t* subKey, int use64View, bool tree, bool* exists, std::string* saved);
// Puts a saved state back: with `tree` the key's tree is replaced by the
// saved one; without, the key's own values are (its subkeys stay).
WBRESULT RestoreRegistryKey(HKEY root, const wchar_t* subKey, int use64View, bool tree, const std::string& saved);
// The first level of the path that does not exist; empty when the key exists.
std::wstring FirstMissingKey(HKEY root, const wchar_t* subKey, int use64View);
// A key a .reg file names: [key] (values written) or [-key] (removed).
struct RegFileKey {
    HKEY root = nullptr;
    std::wstring subKey;
    bool removed = false;
};
// False when the file cannot be read, or names a whole hive or an unknown root.
bool RegFileKeyNames(const wchar_t* path, std::vector<RegFileKey>* keys);
