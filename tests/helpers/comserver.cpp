// A tiny COM server for the registration tests: registering writes a marker
// value, unregistering removes it. Built as a DLL (regsvr32) and as an EXE
// (/regserver, /unregserver).
#include <windows.h>

namespace {

const wchar_t kKey[] = L"SOFTWARE\\WbTestCom";
// The marker lives in the 32-bit view whatever this server's own bitness, so
// the tests read it in one place in every build.
const REGSAM kView = KEY_WOW64_32KEY;

HRESULT Mark(const wchar_t* name, bool set) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS | kView, nullptr, &key, nullptr) != 0)
        return E_FAIL;
    LONG r;
    if (set) r = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(L"registered"), 22);
    else r = RegDeleteValueW(key, name);
    DWORD values = 0;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                     nullptr);
    RegCloseKey(key);
    if (!set && values == 0) {
        HKEY parent = nullptr;  // RegDeleteKeyExW is missing on 32-bit XP; a parent opened in the view works everywhere
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_ALL_ACCESS | kView, &parent) == 0) {
            RegDeleteKeyW(parent, L"WbTestCom");
            RegCloseKey(parent);
        }
    }
    return r == 0 ? S_OK : E_FAIL;
}

}  // namespace

#ifdef WB_COM_EXE
int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR cmd, int) {
    if (wcsstr(cmd, L"/unregserver")) return Mark(L"Exe", false) == S_OK ? 0 : 1;
    if (wcsstr(cmd, L"/regserver")) return Mark(L"Exe", true) == S_OK ? 0 : 1;
    return 2;
}
#else
extern "C" __declspec(dllexport) HRESULT __stdcall DllRegisterServer() { return Mark(L"Dll", true); }
extern "C" __declspec(dllexport) HRESULT __stdcall DllUnregisterServer() { return Mark(L"Dll", false); }
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
