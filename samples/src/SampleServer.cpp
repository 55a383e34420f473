// The sample product's COM server: registering records the server under the
// product's key; unregistering removes the record, and the product's key when
// nothing else is left in it (what registering may have made).
#include <windows.h>

namespace {

const wchar_t kParent[] = L"SOFTWARE\\WbSample";
const wchar_t kKey[] = L"SOFTWARE\\WbSample\\Server";
// The product is a 32-bit one: its record is in the 32-bit view, where the
// uninstall list removes it, whatever this server's own bitness.
const REGSAM kView = KEY_WOW64_32KEY;

}  // namespace

extern "C" __declspec(dllexport) HRESULT __stdcall DllRegisterServer() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS | kView, nullptr, &key, nullptr) != 0)
        return E_FAIL;
    const wchar_t value[] = L"registered";
    const LONG r = RegSetValueExW(key, L"State", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value);
    RegCloseKey(key);
    return r == 0 ? S_OK : E_FAIL;
}

extern "C" __declspec(dllexport) HRESULT __stdcall DllUnregisterServer() {
    // RegDeleteKeyExW is missing on 32-bit XP; a parent opened in the view works everywhere.
    HKEY parent = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParent, 0, KEY_ALL_ACCESS | kView, &parent) != 0) return S_FALSE;
    const LONG r = RegDeleteKeyW(parent, L"Server");
    DWORD subKeys = 1, values = 1;
    const bool empty = RegQueryInfoKeyW(parent, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                                        nullptr, nullptr, nullptr) == 0 && subKeys == 0 && values == 0;
    RegCloseKey(parent);
    HKEY software = nullptr;
    if (empty && RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_ALL_ACCESS | kView, &software) == 0) {
        RegDeleteKeyW(software, L"WbSample");
        RegCloseKey(software);
    }
    return r == 0 ? S_OK : S_FALSE;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
