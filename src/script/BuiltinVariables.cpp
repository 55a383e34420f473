/*
 * Defines the variables a script can use without declaring them: system and user folders, the
 * source folder, the running executable and the language. Each folder path comes from the shell,
 * is adjusted where 32-bit and 64-bit locations differ, and goes through SetBuiltin, which writes
 * the same narrow text to both variable stores. The encoding and language members are read here,
 * so they must be set beforehand. The first failure ends the work with false, and the values
 * stored up to then remain.
 */
#include "SetupScript.h"
#include "../support/SafeString.h"
#include "../support/SystemInfo.h"
#include <shlobj.h>
#include <tinyxml.h>
#include <cwchar>

namespace {

bool QueryFolder(int csidl, wchar_t* out) {
    out[0] = 0;
    // The create flag has the shell make a missing folder. Only S_OK counts as success, so S_FALSE
    // is a failure too. The buffer must hold MAX_PATH characters.
    return SHGetFolderPathW(nullptr, csidl | CSIDL_FLAG_CREATE | CSIDL_FLAG_DONT_UNEXPAND, nullptr, SHGFP_TYPE_DEFAULT,
                            out) == S_OK;
}

}  // namespace

// Stores one built-in value in both stores, in the script's code page.
bool CSetupScript::SetBuiltin(const char* name, const wchar_t* value) {
    CDualString text(value, 65001);
    // An empty value skips the conversion, so a code page problem cannot make it fail.
    if (*value && !text.ChangeCodePage(CodePageForEncoding(m_nEncoding))) return false;
    const char* narrow = text.Encoded();
    return SetVariable(m_pRawStore, name, narrow) == WB_OK && SetVariable(m_pVariables, name, narrow) == WB_OK;
}

bool CSetupScript::SetFolderVariable(const char* name, int csidl, const wchar_t* find, const wchar_t* replacement) {
    wchar_t folder[MAX_PATH];
    if (!QueryFolder(csidl, folder)) return false;
    CDualString value(folder, 65001);
    if (find) value.ReplaceAll(find, replacement);
    return SetBuiltin(name, value.Wide());
}

bool CSetupScript::DefineBuiltinVariables(const char* folder) {
    if (!folder || !*folder) return false;
    if (IsNative64BitOs()) {
        // The 64-bit folders are only seen with this thread's redirection off.
        CWow64RedirectionOff redirectionOff;
        // Here "pf" means the same folder as "pf32". For "pf64" a 32-bit process is given the x86
        // path, so "C:\Program Files (x86)" is turned into "C:\Program Files".
        if (!SetFolderVariable("pf32", CSIDL_PROGRAM_FILESX86, nullptr, nullptr) ||
            !SetFolderVariable("pf", CSIDL_PROGRAM_FILESX86, nullptr, nullptr) ||
            !SetFolderVariable("pf64", CSIDL_PROGRAM_FILES, L"Program Files (x86)", L"Program Files"))
            return false;
        wchar_t sys[MAX_PATH];
        if (!QueryFolder(CSIDL_SYSTEMX86, sys)) return false;
        CDualString sys32(sys, 65001);
        // Both spellings occur in Windows paths: "C:\Windows\system32" becomes
        // "C:\Windows\SysWow64".
        sys32.ReplaceAll(L"System32", L"SysWow64");
        sys32.ReplaceAll(L"system32", L"SysWow64");
        if (!SetBuiltin("sys32", sys32.Wide()) || !SetBuiltin("sys", sys32.Wide()) ||
            !SetFolderVariable("sys64", CSIDL_SYSTEM, L"SysWow64", L"System32"))
            return false;
    } else {
        // Without separate 64-bit folders all three names share one path, so a script using "pf64"
        // or "sys64" still resolves.
        for (const char* name : {"pf32", "pf", "pf64"})
            if (!SetFolderVariable(name, CSIDL_PROGRAM_FILES, nullptr, nullptr)) return false;
        for (const char* name : {"sys32", "sys", "sys64"})
            if (!SetFolderVariable(name, CSIDL_SYSTEM, nullptr, nullptr)) return false;
    }
    if (!SetFolderVariable("win", CSIDL_WINDOWS, nullptr, nullptr) ||
        !SetFolderVariable("userappdata", CSIDL_APPDATA, nullptr, nullptr) ||
        !SetFolderVariable("commonappdata", CSIDL_COMMON_APPDATA, nullptr, nullptr))
        return false;

    wchar_t common[MAX_PATH];
    if (!QueryFolder(CSIDL_COMMON_DESKTOPDIRECTORY, common)) return false;
    size_t len = wcslen(common);
    // A trailing backslash must go first, or the search below would find it instead of the one
    // before the last folder name.
    if (len && common[len - 1] == L'\\') common[--len] = 0;
    wchar_t* slash = wcsrchr(common, L'\\');
    if (len == 0 || len >= MAX_PATH || !slash) return false;
    // Cuts after the separator: "C:\Users\Public\Desktop" becomes "C:\Users\Public\", with its
    // backslash kept.
    slash[1] = 0;
    if (!SetBuiltin("usercommon", common)) return false;

    if (!SetFolderVariable("userprograms", CSIDL_PROGRAMS, nullptr, nullptr) ||
        !SetFolderVariable("commonprograms", CSIDL_COMMON_PROGRAMS, nullptr, nullptr))
        return false;
    CDualString root(folder, CP_UTF8, 65001);
    if (!SetBuiltin("srcroot", root.Wide())) return false;
    if (!SetFolderVariable("userdesktop", CSIDL_DESKTOP, nullptr, nullptr) ||
        !SetFolderVariable("commondesktop", CSIDL_COMMON_DESKTOPDIRECTORY, nullptr, nullptr))
        return false;
    wchar_t self[MAX_PATH] = L"";
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    wchar_t language[16];
    SafeFormatW(language, 16, L"%d", int(m_nLanguage));
    return SetBuiltin("srcexe", self) && SetBuiltin("language", language);
}
