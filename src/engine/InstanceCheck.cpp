/*
 * Tells whether another setup of the same product is running, and how the installed version
 * compares with the package's. The first answer rests on a named mutex whose mere existence marks
 * a running instance: it is looked for, then created, and its handle is kept in m_instanceMutex
 * without ever being waited on here. The second comes from DisplayVersion in the product's
 * uninstall key, where a missing entry is an answer and not an error.
 */
#include "SetupEngine.h"
#include "../services/RegistryServices.h"
#include "../support/ObjectNamespace.h"
#include "../support/SafeString.h"
#include <cwchar>

namespace {

// The product's kernel-object name; when the private namespace cannot be
// had, the Global name still gives one mutex per product.
void MutexName(const char* name, wchar_t* out) {
    wchar_t wide[MAX_PATH] = L"";
    MultiByteToWideChar(CP_ACP, 0, name, -1, wide, MAX_PATH);
    // A name too long for the buffer makes the conversion fail and may leave no terminator, so the
    // last element is set by hand.
    wide[MAX_PATH - 1] = 0;
    out[0] = 0;
    if (BuildKernelObjectName(0, wide, out, MAX_PATH) != WB_OK) BuildKernelObjectName(1, wide, out, MAX_PATH);
}

}  // namespace

WBRESULT OpenNamedMutex(const char* name, HANDLE* out) {
    if (!name || !*name || !out) return ERR_INVALID_PARAMETER;
    wchar_t full[MAX_PATH];
    MutexName(name, full);
    *out = OpenMutexW(SYNCHRONIZE, FALSE, full);
    return *out ? WB_OK : ERR_OPEN_FAILED;
}

WBRESULT CreateNamedMutex(const char* name, HANDLE* out) {
    SECURITY_DESCRIPTOR sd;
    PACL acl = nullptr;
    const bool haveSd = BuildOpenSecurityDescriptor(&sd, &acl);
    SECURITY_ATTRIBUTES sa = {sizeof sa, haveSd ? &sd : nullptr, FALSE};
    if (!out) {
        if (acl) HeapFree(GetProcessHeap(), 0, acl);
        return ERR_INVALID_PARAMETER;
    }
    wchar_t full[MAX_PATH] = L"";
    if (name && *name) MutexName(name, full);
    HANDLE mutex = CreateMutexW(&sa, FALSE, full[0] ? full : nullptr);
    // Taken at once, because freeing the ACL and labelling the mutex may change the last error.
    // CreateMutexW sets ERROR_ALREADY_EXISTS even when it succeeds and returns a handle.
    const DWORD err = GetLastError();
    if (acl) HeapFree(GetProcessHeap(), 0, acl);
    if (mutex) SetLowIntegrityLabel(mutex);
    *out = mutex;
    SetLastError(err);  // callers may look at ERROR_ALREADY_EXISTS
    return mutex ? WB_OK : err;
}

// FALSE also covers a mutex that could not be created, so a caller cannot tell that from a running
// instance. While the handle is held, a second call with the same name finds this process's own
// mutex and gives FALSE too.
BOOL CSetupEngine::CheckSingleInstance(const char* name) {
    CDualString product(name ? name : "", 0, 65001);
    if (product.IsEmpty()) product = m_context.productCode;
    HANDLE other = nullptr;
    if (OpenNamedMutex(product.Ansi(), &other) == WB_OK && other) {
        ReleaseMutex(other);
        CloseHandle(other);
        return FALSE;
    }
    HANDLE mine = nullptr;
    if (CreateNamedMutex(product.Ansi(), &mine) != WB_OK || !mine) return FALSE;
    // A process that created the same mutex between our two steps counts as running.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mine);
        return FALSE;
    }
    if (m_instanceMutex) CloseHandle(m_instanceMutex);
    m_instanceMutex = mine;
    return TRUE;
}

WBRESULT ReadInstalledVersion(const wchar_t* productCode, FileVersion* version) {
    if (!productCode || !*productCode || !version) return ERR_INVALID_PARAMETER;
    wchar_t key[MAX_PATH];
    SafeFormatW(key, MAX_PATH, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\%ls", productCode);
    RegValueLocation location;
    location.root = HKEY_LOCAL_MACHINE;
    location.subKey = key;
    location.valueName = L"DisplayVersion";
    location.use64View = 0;
    wchar_t text[128];
    DWORD length = 128;
    const WBRESULT r = ReadRegistryString(&location, text, &length);
    if (r != WB_OK) return r;
    // Text that is not a version counts as 0.0.0.0.
    if (ParseVersionParts(text, version) != 0) *version = FileVersion();
    return WB_OK;
}

BOOL CSetupEngine::CheckInstalledVersion(int* state) const {
    if (!state) return FALSE;
    FileVersion installed;
    const WBRESULT r = ReadInstalledVersion(m_context.productCode.Wide(), &installed);
    if (r == ERROR_FILE_NOT_FOUND) {
        *state = INSTALLED_NONE;
        return TRUE;
    }
    // An entry that is there but cannot be read gives FALSE and leaves *state untouched.
    if (r != WB_OK) return FALSE;
    switch (CompareVersions(installed, m_context.version)) {
    case -1: *state = INSTALLED_LOWER; break;
    case 0: *state = INSTALLED_EQUAL; break;
    default: *state = INSTALLED_HIGHER; break;
    }
    return TRUE;
}
