// The sample product's COM server: registering records the server under the
// product's key; unregistering removes the record.
#include <windows.h>

namespace {

const wchar_t kKey[] = L"SOFTWARE\\WbSample\\Server";

}  // namespace

extern "C" __declspec(dllexport) HRESULT __stdcall DllRegisterServer() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
        return E_FAIL;
    const wchar_t value[] = L"registered";
    const LONG r = RegSetValueExW(key, L"State", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value);
    RegCloseKey(key);
    return r == 0 ? S_OK : E_FAIL;
}

extern "C" __declspec(dllexport) HRESULT __stdcall DllUnregisterServer() {
    return RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey) == 0 ? S_OK : S_FALSE;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
