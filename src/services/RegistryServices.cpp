#include "RegistryServices.h"
#include "ProcessServices.h"
#include "../support/Handles.h"
#include "../support/SafeString.h"
#include "../support/SetupLog.h"
#include "../support/SystemInfo.h"
#include <shlwapi.h>
#include <cstring>
#include <cwchar>

REGSAM RegistryAccessMask(bool write, int use64View) {
    REGSAM mask = write ? KEY_ALL_ACCESS : KEY_READ;
    if (IsNative64BitOs()) mask |= use64View ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    return mask;
}

bool IsRunningUnderWow64() { return IsWow64Process32(); }

WBRESULT WriteRegistryValue(HKEY root, const wchar_t* subKey, const wchar_t* valueName, DWORD type, const void* data,
                            DWORD byteCount, int use64View) {
    const REGSAM mask = RegistryAccessMask(true, use64View);
    const wchar_t* path = subKey ? subKey : L"";
    // Every level of the path is created in turn, so missing parents appear.
    for (const wchar_t* p = path;; ++p) {
        if (*p != L'\\' && *p != 0) continue;
        wchar_t level[520];
        const size_t len = size_t(p - path);
        if (len == 0) return ERR_GENERAL_FAILURE;  // the path starts with a backslash, or is empty
        SafeCopyW(level, len + 1 < 520 ? len + 1 : 520, path);
        CRegKey key;
        if (RegOpenKeyExW(root, level, 0, mask, key.Out()) != ERROR_SUCCESS) {
            const LONG r = RegCreateKeyExW(root, level, 0, nullptr, REG_OPTION_NON_VOLATILE, mask, nullptr, key.Out(),
                                           nullptr);
            if (r != ERROR_SUCCESS) return WBRESULT(r);
        }
        if (*p == 0) break;
    }
    CRegKey key;
    LONG r = RegOpenKeyExW(root, path, 0, mask, key.Out());
    if (r != ERROR_SUCCESS) return WBRESULT(r);
    r = RegSetValueExW(key.Get(), valueName, 0, type, static_cast<const BYTE*>(data), byteCount);
    return WBRESULT(r);
}

WBRESULT WriteRegistryString(const RegValueLocation* l, const wchar_t* text) {
    if (!l) return ERR_INVALID_PARAMETER;
    const wchar_t* t = text ? text : L"";
    // The byte count includes the terminator, as RegSetValueExW asks for REG_SZ.
    const DWORD bytes = DWORD((wcslen(t) + 1) * sizeof(wchar_t));
    return WriteRegistryValue(l->root, l->subKey, l->valueName, REG_SZ, t, bytes, l->use64View);
}

WBRESULT WriteRegistryDword(const RegValueLocation* l, DWORD value) {
    if (!l) return ERR_INVALID_PARAMETER;
    return WriteRegistryValue(l->root, l->subKey, l->valueName, REG_DWORD, &value, 4, l->use64View);
}

WBRESULT WriteRegistryBinary(const RegValueLocation* l, const void* bytes, DWORD count) {
    if (!l) return ERR_INVALID_PARAMETER;
    return WriteRegistryValue(l->root, l->subKey, l->valueName, REG_BINARY, bytes, count, l->use64View);
}

WBRESULT QueryRegistryValue(HKEY root, const wchar_t* subKey, const wchar_t* valueName, DWORD* type, void* data,
                            DWORD* byteCount, int use64View) {
    CRegKey key;
    LONG r = RegOpenKeyExW(root, subKey, 0, RegistryAccessMask(false, use64View), key.Out());
    if (r != ERROR_SUCCESS) return WBRESULT(r);
    r = RegQueryValueExW(key.Get(), valueName, nullptr, type, static_cast<BYTE*>(data), byteCount);
    return WBRESULT(r);
}

WBRESULT ReadRegistryString(const RegValueLocation* l, wchar_t* buffer, DWORD* length) {
    if (!l || !length) return ERR_INVALID_PARAMETER;
    BYTE data[8192];
    DWORD bytes = sizeof data, type = 0;
    const WBRESULT r = QueryRegistryValue(l->root, l->subKey, l->valueName, &type, data, &bytes, l->use64View);
    if (r != WB_OK) return r;
    // The stored text may or may not carry its terminator: it is counted once.
    DWORD chars = bytes / 2;
    const wchar_t* text = reinterpret_cast<const wchar_t*>(data);
    while (chars > 0 && text[chars - 1] == 0) --chars;
    const DWORD required = bytes ? chars + 1 : 0;
    if (!buffer) {
        *length = required;
        return WB_OK;
    }
    if (*length < required) {
        *length = required;
        return ERR_BUFFER_TOO_SMALL;
    }
    std::memset(buffer, 0, size_t(*length) * sizeof(wchar_t));
    std::memcpy(buffer, data, size_t(chars) * sizeof(wchar_t));
    *length = required;
    return WB_OK;
}

WBRESULT DeleteRegistryValue(const RegValueLocation* l) {
    if (!l || !l->valueName || !*l->valueName) return ERR_INVALID_PARAMETER;
    CRegKey key;
    LONG r = RegOpenKeyExW(l->root, l->subKey, 0, RegistryAccessMask(true, l->use64View), key.Out());
    if (r != ERROR_SUCCESS) return WBRESULT(r);
    return WBRESULT(RegDeleteValueW(key.Get(), l->valueName));
}

WBRESULT DeleteRegistryKeyInView(HKEY root, const wchar_t* subKey, int use64View) {
    if (!IsNative64BitOs()) return WBRESULT(RegDeleteKeyW(root, subKey));
    typedef LONG(WINAPI * DeleteKeyExFn)(HKEY, LPCWSTR, REGSAM, DWORD);
    auto fn = reinterpret_cast<DeleteKeyExFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"advapi32.dll"), "RegDeleteKeyExW")));
    if (!fn) return GetLastError();
    return WBRESULT(fn(root, subKey, use64View ? 0xF013F : 0xF023F, 0));
}

namespace {

WBRESULT DeleteTree(HKEY root, wchar_t* path, size_t capacity, int use64View) {
    if (DeleteRegistryKeyInView(root, path, use64View) == ERROR_SUCCESS) return WB_OK;
    const REGSAM mask = RegistryAccessMask(true, use64View);
    CRegKey key;
    LONG r = RegOpenKeyExW(root, path, 0, mask, key.Out());
    if (r != ERROR_SUCCESS) return WBRESULT(r);
    size_t parentEnd = wcslen(path);
    if (parentEnd == 0 || path[parentEnd - 1] != L'\\') {
        SafeConcatW(path, capacity, L"\\");
        parentEnd = wcslen(path);
    }
    for (;;) {
        wchar_t name[260];
        DWORD nameLength = 260;
        if (RegEnumKeyExW(key.Get(), 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        path[parentEnd] = 0;
        SafeConcatW(path, capacity, name);
        if (DeleteTree(root, path, capacity, use64View) != WB_OK) break;
        path[parentEnd] = 0;
        key.Close();
        if (RegOpenKeyExW(root, path, 0, mask, key.Out()) != ERROR_SUCCESS) break;
    }
    path[parentEnd - 1] = 0;  // back to the key itself
    key.Close();
    return DeleteRegistryKeyInView(root, path, use64View);
}

}  // namespace

WBRESULT DeleteRegistryKeyTree(const RegValueLocation* l) {
    if (!l || !l->subKey || !*l->subKey) return ERR_INVALID_PARAMETER;
    wchar_t path[1024];
    SafeCopyW(path, 1024, l->subKey);
    return DeleteTree(l->root, path, 1024, l->use64View);
}

namespace {

// Registering a component takes seconds; a tool still busy after this long
// is reported as failed (and left to finish on its own).
constexpr DWORD kRegistrationWaitMs = 120000;

WBRESULT LastErrorOr(WBRESULT fallback) {
    const DWORD err = GetLastError();
    return err ? err : fallback;
}

// The result of a system tool that ran to its end: its exit status decides.
WBRESULT ToolResult(const wchar_t* command, DWORD exitCode) {
    if (exitCode == 0) return WB_OK;
    LogLine("failed: %ls (exit code %u)", command, unsigned(exitCode));
    return ERR_TOOL_FAILED;
}

// Started by CreateProcess, not the shell: nothing is loaded into this
// process for it, so file-system redirection may stay off and the explicit
// System32 path names the native tool.
WBRESULT RunImportTool(const wchar_t* editor, const wchar_t* params) {
    wchar_t command[MAX_PATH * 2 + 40];
    if (!SafeFormatW(command, MAX_PATH * 2 + 40, L"\"%ls\"%ls", editor, params)) return ERR_BUFFER_OVERFLOW;
    CHandle process, thread;
    if (!StartHiddenProcess(command, false, process.Out(), thread.Out())) return LastErrorOr(ERR_GENERAL_FAILURE);
    WaitForSingleObject(process.Get(), INFINITE);
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(process.Get(), &exitCode)) return LastErrorOr(ERR_GENERAL_FAILURE);
    return ToolResult(editor, exitCode);
}

WBRESULT BuildRegistrationCommand(const wchar_t* path, int is64Bit, int registerIt, wchar_t* command,
                                  size_t capacity) {
    if (CompareNoCaseW(PathFindExtensionW(path), L".exe") == 0) {
        SafeFormatW(command, capacity, L"\"%ls\" %ls", path, registerIt ? L"/regserver" : L"/unregserver");
        return WB_OK;
    }
    wchar_t windows[MAX_PATH] = L"";
    GetSystemWindowsDirectoryW(windows, MAX_PATH);
    const wchar_t* tool;
    // A 64-bit build is on 64-bit Windows by definition; a 32-bit one is there under WOW64.
    if (sizeof(void*) == 4 && !IsRunningUnderWow64()) {
        if (is64Bit) return ERROR_EXE_MACHINE_TYPE_MISMATCH;  // no 64-bit component on 32-bit Windows
        tool = L"\\System32\\regsvr32.exe";
    } else {
        tool = is64Bit ? L"\\System32\\regsvr32.exe" : L"\\SysWow64\\regsvr32.exe";
    }
    SafeFormatW(command, capacity, L"\"%ls%ls\"%ls /s \"%ls\"", windows, tool, registerIt ? L"" : L" /u", path);
    return WB_OK;
}

// Whether the text at `p` (of `count` units) begins with `header`, after blanks.
template <typename Ch>
bool StartsWithHeader(const Ch* p, size_t count, const char* header) {
    size_t i = 0;
    while (i < count && (p[i] == Ch(' ') || p[i] == Ch('\t'))) ++i;
    for (; *header; ++header, ++i)
        if (i >= count || p[i] != Ch(static_cast<unsigned char>(*header))) return false;
    return true;
}

bool HasAnyRegHeader(const void* text, size_t count, bool wide) {
    static const char* const headers[] = {"Windows Registry Editor Version 5.00", "REGEDIT4"};
    for (const char* header : headers) {
        if (wide ? StartsWithHeader(static_cast<const wchar_t*>(text), count, header)
                 : StartsWithHeader(static_cast<const char*>(text), count, header))
            return true;
    }
    return false;
}

// The first bytes of a file; false when it cannot be read.
bool ReadFileStart(const wchar_t* path, BYTE* buffer, DWORD capacity, DWORD* read) {
    CFileHandle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    return file && ReadFile(file.Get(), buffer, capacity, read, nullptr);
}

}  // namespace

bool IsRegFileText(const void* bytes, size_t count) {
    const BYTE* b = static_cast<const BYTE*>(bytes);
    if (count >= 2 && b[0] == 0xFF && b[1] == 0xFE) return HasAnyRegHeader(b + 2, (count - 2) / 2, true);
    if (count >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return HasAnyRegHeader(b + 3, count - 3, false);
    // Without a mark the text may still be UTF-16: either reading is accepted.
    return HasAnyRegHeader(b, count, false) || HasAnyRegHeader(b, count / 2, true);
}

WBRESULT ImportRegFile(const wchar_t* path, int use64View) {
    if (!path || !*path) return ERR_INVALID_PARAMETER;
    // The editors report nothing in silent mode: a file that is not there would pass for imported.
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return LastErrorOr(ERROR_FILE_NOT_FOUND);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return ERR_INVALID_PARAMETER;
    // Nor does every editor fail on a file that is no registry script (Wine's exits with 0).
    alignas(wchar_t) BYTE start[128];
    DWORD read = 0;
    if (!ReadFileStart(path, start, sizeof start, &read)) return LastErrorOr(ERR_OPEN_FAILED);
    if (!IsRegFileText(start, read)) return ERR_INVALID_DATA;
    wchar_t windows[MAX_PATH] = L"", editor[MAX_PATH], params[MAX_PATH + 24];
    GetSystemWindowsDirectoryW(windows, MAX_PATH);
    const bool thirtyTwo = IsNative64BitOs() && !use64View;
#ifdef _WIN64
    // A 64-bit process cannot count on running the 32-bit editor (a machine may
    // run no 32-bit code); the native reg.exe imports into the 32-bit view itself.
    if (thirtyTwo) {
        SafeFormatW(editor, MAX_PATH, L"%ls\\System32\\reg.exe", windows);
        SafeFormatW(params, MAX_PATH + 24, L" import \"%ls\" /reg:32", path);
        return RunImportTool(editor, params);
    }
#endif
    SafeFormatW(editor, MAX_PATH, thirtyTwo ? L"%ls\\SysWOW64\\regedit.exe" : L"%ls\\regedit.exe", windows);
    // The path is quoted, so a folder with blanks still names one file.
    SafeFormatW(params, MAX_PATH + 24, L" /s \"%ls\"", path);
    return RunImportTool(editor, params);
}

WBRESULT RunRegistrationTool(const wchar_t* path, int is64Bit, int registerIt) {
    if (!path || !*path) return ERR_INVALID_PARAMETER;
    wchar_t command[520];
    const WBRESULT built = BuildRegistrationCommand(path, is64Bit, registerIt, command, 520);
    if (built != WB_OK) return built;
    CHandle process, thread;
    if (!StartHiddenProcess(command, false, process.Out(), thread.Out())) return LastErrorOr(ERR_GENERAL_FAILURE);
    if (WaitForSingleObject(process.Get(), kRegistrationWaitMs) != WAIT_OBJECT_0) {
        LogLine("no end within %u s: %ls", unsigned(kRegistrationWaitMs / 1000), command);
        return ERROR_TIMEOUT;
    }
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(process.Get(), &exitCode)) return LastErrorOr(ERR_GENERAL_FAILURE);
    return ToolResult(command, exitCode);
}

WBRESULT RegisterComponent(const wchar_t* path, int is64Bit) {
    if (!path || !*path) return ERR_INVALID_PARAMETER;
    return RunRegistrationTool(path, is64Bit, 1);
}
