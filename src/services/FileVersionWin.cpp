/*
 * Reads the version text from a file's version resource and parses it into numbers. The version
 * functions are looked up at run time, the resource is copied into a heap block, and its
 * translation entry picks the string table to query. Both query results point into that block, so
 * the text is parsed while the block still lives.
 */
#include "FileVersion.h"
#include "../support/Buffer.h"
#include "../support/SafeString.h"
#include "../support/SystemInfo.h"
#include <windows.h>

namespace {

// version.dll is not a known DLL: it is reached through the system folder only.
struct VersionApi {
    typedef DWORD(WINAPI* SizeFn)(LPCWSTR, LPDWORD);
    typedef BOOL(WINAPI* InfoFn)(LPCWSTR, DWORD, DWORD, LPVOID);
    typedef BOOL(WINAPI* QueryFn)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
    SizeFn size = nullptr;
    InfoFn info = nullptr;
    QueryFn query = nullptr;
    // Unless all three pointers are set, the next call looks them up again.
    bool Load() {
        if (size && info && query) return true;
        size = reinterpret_cast<SizeFn>(reinterpret_cast<void*>(GetSystemProc(L"version.dll", "GetFileVersionInfoSizeW")));
        info = reinterpret_cast<InfoFn>(reinterpret_cast<void*>(GetSystemProc(L"version.dll", "GetFileVersionInfoW")));
        query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(GetSystemProc(L"version.dll", "VerQueryValueW")));
        return size && info && query;
    }
};

// The fallback covers a failure that set no error code.
WBRESULT LastErrorOr(WBRESULT fallback) {
    const DWORD err = GetLastError();
    return err ? err : fallback;
}

}  // namespace

WBRESULT ReadFileVersion(const wchar_t* path, FileVersion* version) {
    if (!path || !*path || !version) return ERR_INVALID_PARAMETER;
    static VersionApi api;
    if (!api.Load()) return LastErrorOr(ERROR_PROC_NOT_FOUND);
    DWORD handle = 0;
    const DWORD size = api.size(path, &handle);
    if (size == 0) return LastErrorOr(ERROR_RESOURCE_TYPE_NOT_FOUND);
    CHeapBlock block;
    if (AllocBuffer(block.Out(), nullptr, size) != WB_OK) return ERR_OUT_OF_MEMORY;
    if (!api.info(path, 0, size, block.Get())) return LastErrorOr(ERR_INVALID_DATA);

    // These stay in use when the file has no translation entry.
    unsigned language = 0x0409, codePage = 0x04B0;
    void* translation = nullptr;
    UINT length = 0;
    // Cleared so that the check below sees no error from before this query.
    SetLastError(0);
    // One pair of 16-bit values takes 4 bytes; only the first pair is used.
    if (api.query(block.Get(), L"\\VarFileInfo\\Translation", &translation, &length) && length >= 4) {
        const WORD* pair = static_cast<const WORD*>(translation);
        language = pair[0];
        codePage = pair[1];
    } else {
        const DWORD err = GetLastError();
        if (err != 0 && err != ERROR_RESOURCE_TYPE_NOT_FOUND) return err;
    }
    // Four hex digits each: the defaults above give \StringFileInfo\040904b0\FileVersion.
    wchar_t query[256];
    SafeFormatW(query, 256, L"\\StringFileInfo\\%04x%04x\\FileVersion", language, codePage);
    void* text = nullptr;
    length = 0;
    if (!api.query(block.Get(), query, &text, &length) || !text || length == 0 ||
        !*static_cast<const wchar_t*>(text))
        return LastErrorOr(ERROR_RESOURCE_TYPE_NOT_FOUND);
    uint64_t packed = 0;
    if (!ParseVersionString(static_cast<const wchar_t*>(text), &packed)) return ERR_INVALID_DATA;
    *version = UnpackVersion(packed);
    return WB_OK;
}
