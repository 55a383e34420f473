#include "FileServices.h"
#include "../support/SetupLog.h"
#include "FileVersion.h"
#include "ProcessServices.h"
#include "../support/Handles.h"
#include "../support/SafeString.h"
#include <windows.h>
#include <shlwapi.h>
#include <cstdio>
#include <cwchar>

namespace {

volatile LONG g_replacementsDeferred = 0;

WBRESULT LastError() {
    const DWORD err = GetLastError();
    return err ? err : ERR_GENERAL_FAILURE;
}

bool PathExists(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

bool HasExeExtension(const wchar_t* path) {
    const wchar_t* ext = PathFindExtensionW(path);
    return ext && CompareNoCaseW(ext, L".exe") == 0;
}

WBRESULT ScheduleDeleteAtRestart(const wchar_t* path) {
    return MoveFileExW(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) ? WB_OK : LastError();
}

// A folder on the same volume as the path, so that a file in use can be moved there.
void ParkingFolder(const wchar_t* path, wchar_t* out, size_t capacity) {
    wchar_t windows[MAX_PATH] = L"";
    GetSystemWindowsDirectoryW(windows, MAX_PATH);
    if (windows[0] && path[0] == windows[0]) {
        SafeFormatW(out, capacity, L"%ls\\TEMP\\", windows);
        return;
    }
    wchar_t drive = path[0];
    if (path[1] != L':') {
        wchar_t self[MAX_PATH] = L"";
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        drive = self[0];
    }
    SafeFormatW(out, capacity, L"%lc:\\", drive);
}

bool FirstFreeDiscardName(const wchar_t* target, wchar_t* out, size_t capacity) {
    for (int n = 1; n < 100000; ++n) {
        SafeFormatW(out, capacity, L"%ls_Discard_%d", target, n);
        if (!PathExists(out)) return true;
    }
    return false;
}

// The target could be neither deleted nor parked: put the new file in place
// under a side name and let the restart finish the swap.
WBRESULT ReplaceThroughDiscardName(const wchar_t* source, const wchar_t* target) {
    wchar_t discard[MAX_PATH];
    if (!FirstFreeDiscardName(target, discard, MAX_PATH)) return ERROR_FILE_EXISTS;
    if (_wrename(target, discard) == 0) {
        if (!MoveFileExW(discard, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) return LastError();
        return CopyFileW(source, target, FALSE) ? WB_OK : LastError();
    }
    if (!CopyFileW(source, discard, FALSE)) return LastError();
    if (!MoveFileExW(target, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) return LastError();
    if (!MoveFileExW(discard, target, MOVEFILE_DELAY_UNTIL_REBOOT)) return LastError();
    InterlockedExchange(&g_replacementsDeferred, 1);
    LogLine(L"left for the restart: %ls (in use)", target);
    return WB_OK;
}

}  // namespace

int IsExistingDirectory(const wchar_t* path) {
    if (!path) return 0;
    const DWORD attrs = GetFileAttributesW(path);
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
}

WBRESULT CreateDirectoryPath(const wchar_t* path) {
    if (!path || wcslen(path) < 4) return ERR_INVALID_PARAMETER;
    wchar_t folder[MAX_PATH];
    SafeCopyW(folder, MAX_PATH, path);
    if (wcschr(folder, L'.')) {
        // The last component holds a dot: it is taken for a file name.
        if (wchar_t* slash = wcsrchr(folder, L'\\')) *slash = 0;
    } else {
        const size_t len = wcslen(folder);
        if (len && folder[len - 1] == L'\\') folder[len - 1] = 0;
    }
    SafeConcatW(folder, MAX_PATH, L"\\");
    const size_t len = wcslen(folder);
    for (size_t i = 0; i < len; ++i) {
        if (folder[i] != L'\\') continue;
        folder[i] = 0;
        const bool create = !PathFileExistsW(folder);
        const BOOL ok = create ? CreateDirectoryW(folder, nullptr) : TRUE;
        folder[i] = L'\\';
        if (!ok) return LastError();
    }
    return WB_OK;
}

CDualString NormalizeFolderPath(const wchar_t* path) {
    CDualString result(path ? path : L"", 65001);
    result += L"\\";
    result.ReplaceAll(L"\\\\", L"\\");
    result.ReplaceAll(L"/", L"\\");
    return result;
}

WBRESULT DeleteFileForced(const wchar_t* path, int* restartFlag) {
    int restart = 0;
    WBRESULT result = WB_OK;
    if (!path || wcslen(path) < 4) {
        result = ERR_INVALID_PARAMETER;
    } else if (!PathExists(path)) {
        result = WB_OK;
    } else if (IsExistingDirectory(path)) {
        result = ERR_INVALID_PARAMETER;
    } else {
        SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
        if (!DeleteFileW(path)) {
            // In use: park it on the same volume and delete it at the next restart.
            wchar_t folder[MAX_PATH], parked[MAX_PATH];
            ParkingFolder(path, folder, MAX_PATH);
            if (!GetTempFileNameW(folder, L"_@", 0, parked)) {
                result = LastError();
            } else if (MoveFileExW(path, parked, MOVEFILE_REPLACE_EXISTING)) {
                result = ScheduleDeleteAtRestart(parked);
            } else {
                DeleteFileW(parked);
                result = MoveFileExW(path, parked, MOVEFILE_DELAY_UNTIL_REBOOT) ? ScheduleDeleteAtRestart(parked)
                                                                                : LastError();
            }
            restart = result == WB_OK ? 1 : 0;
        }
    }
    if (restartFlag) *restartFlag = restart;
    return result;
}

WBRESULT DeleteDirectoryTree(const wchar_t* path, int* restartFlag) {
    int restart = 0;
    WBRESULT result = WB_OK;
    const DWORD attrs = path ? GetFileAttributesW(path) : INVALID_FILE_ATTRIBUTES;
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        if (restartFlag) *restartFlag = 0;
        return WB_OK;
    }
    // A junction or symbolic link is removed as a link; its target is never entered.
    const bool isLink = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !isLink) {
        wchar_t pattern[MAX_PATH];
        SafeFormatW(pattern, MAX_PATH, L"%ls\\*", path);
        WIN32_FIND_DATAW data;
        CFindHandle find(FindFirstFileW(pattern, &data));
        if (!find) {
            result = LastError();
        } else {
            do {
                if (!wcscmp(data.cFileName, L".") || !wcscmp(data.cFileName, L"..")) continue;
                wchar_t child[MAX_PATH];
                SafeFormatW(child, MAX_PATH, L"%ls\\%ls", path, data.cFileName);
                int childRestart = 0;
                const bool childIsLinkedFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                                                 (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
                if (childIsLinkedFolder) {
                    SetFileAttributesW(child, FILE_ATTRIBUTE_NORMAL);
                    if (!RemoveDirectoryW(child)) MoveFileExW(child, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
                } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                    DeleteDirectoryTree(child, &childRestart);
                } else {
                    DeleteFileForced(child, &childRestart);
                }
                if (childRestart) restart = 1;
            } while (FindNextFileW(find.Get(), &data));
        }
    }
    SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
    if (!RemoveDirectoryW(path)) {
        if (!MoveFileExW(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) result = LastError();
    }
    if (restartFlag) *restartFlag = restart;
    return result;
}

WBRESULT CopyFileReplacing(const wchar_t* source, const wchar_t* target, int checkVersion, int* restartFlag) {
    if (!source || !*source || !target || !*target) return ERR_INVALID_PARAMETER;
    if (!PathExists(source)) return ERROR_FILE_NOT_FOUND;
    if (IsExistingDirectory(source) || IsExistingDirectory(target)) return ERR_INVALID_PARAMETER;
    if (PathExists(target)) {
        if (checkVersion == 1) {
            FileVersion src, dst;
            if (ReadFileVersion(source, &src) == WB_OK && ReadFileVersion(target, &dst) == WB_OK &&
                CompareVersions(src, dst) < 0)
                return WB_OK;  // never replace a newer file with an older one
        }
        SetFileAttributesW(target, FILE_ATTRIBUTE_NORMAL);
        if (HasExeExtension(target)) KillProcessesByImage(target);
        DeleteFileForced(target, restartFlag);
    }
    if (!PathExists(target)) return CopyFileW(source, target, FALSE) ? WB_OK : LastError();
    return ReplaceThroughDiscardName(source, target);
}

WBRESULT CopyDirectoryTree(const wchar_t* source, const wchar_t* target) {
    if (!source || !*source || !target || !*target) return ERR_INVALID_PARAMETER;
    if (!PathExists(source)) return ERROR_FILE_NOT_FOUND;
    if (!IsExistingDirectory(source)) return ERR_INVALID_PARAMETER;
    const CDualString from = NormalizeFolderPath(source);
    const CDualString to = NormalizeFolderPath(target);
    wchar_t pattern[MAX_PATH];
    SafeFormatW(pattern, MAX_PATH, L"%ls*", from.Wide());
    WIN32_FIND_DATAW data;
    CFindHandle find(FindFirstFileW(pattern, &data));
    if (!find) return LastError();
    do {
        if (!wcscmp(data.cFileName, L".") || !wcscmp(data.cFileName, L"..")) continue;
        wchar_t src[MAX_PATH], dst[MAX_PATH];
        SafeFormatW(src, MAX_PATH, L"%ls%ls", from.Wide(), data.cFileName);
        SafeFormatW(dst, MAX_PATH, L"%ls%ls", to.Wide(), data.cFileName);
        WBRESULT r;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            wchar_t folder[MAX_PATH];
            SafeFormatW(folder, MAX_PATH, L"%ls\\", dst);
            r = CreateDirectoryPath(folder);
            if (r == WB_OK) r = CopyDirectoryTree(src, dst);
        } else {
            r = CopyFileReplacing(src, dst, 0, nullptr);
        }
        if (r != WB_OK) return r;
    } while (FindNextFileW(find.Get(), &data));
    return WB_OK;
}

bool FileReplacementsDeferred() { return g_replacementsDeferred != 0; }
