#include "FileServices.h"
#include "ChangeJournal.h"
#include "../support/SetupLog.h"
#include "FileVersion.h"
#include "ProcessServices.h"
#include "../support/Handles.h"
#include "../support/SafeString.h"
#include <windows.h>
#include <winternl.h>
#include <shlwapi.h>
#include <cstdio>
#include <cwchar>
#include <aclapi.h>
#include <string>
#include <algorithm>
#include <utility>
#include <vector>

namespace {

volatile LONG g_replacementsDeferred = 0;
// The installed uninstaller that waits for this uninstall copy, and the
// copy's own folder, which is removed once both have ended.
wchar_t g_launcher[MAX_PATH] = L"";
wchar_t g_launcherParking[MAX_PATH] = L"";
// Work-folder files that one File element alone uses: moved, not copied.
std::vector<std::wstring> g_movableSources;  // sorted
// Where each moved file went, for an element run again (a retry) or a use
// the analysis did not foresee: the file is taken from there.
std::vector<std::pair<std::wstring, std::wstring>> g_movedSources;
IPackagedSources* g_packaged = nullptr;

// The launcher is in use only until the copy ends: moved into the copy's
// folder it goes with that folder, and no restart is needed for it.
bool ParkLauncher(const wchar_t* path) {
    if (!g_launcher[0] || !SameFilePath(path, g_launcher)) return false;
    wchar_t parked[MAX_PATH];
    SafeFormatW(parked, MAX_PATH, L"%ls%ls", g_launcherParking, PathFindFileNameW(path));
    if (!MoveFileExW(path, parked, MOVEFILE_REPLACE_EXISTING)) return false;
    LogLine("%ls is in use by the launcher: moved into the uninstall copy's folder", path);
    return true;
}

WBRESULT LastError() {
    const DWORD err = GetLastError();
    return err ? err : ERR_GENERAL_FAILURE;
}

bool PathExists(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

bool HasExeExtension(const wchar_t* path) {
    const wchar_t* ext = PathFindExtensionW(path);
    return ext && CompareNoCaseW(ext, L".exe") == 0;
}

void NoteRestartWork() { InterlockedExchange(&g_replacementsDeferred, 1); }

WBRESULT ScheduleDeleteAtRestart(const wchar_t* path) {
    if (!MoveFileExW(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) return LastError();
    NoteRestartWork();
    return WB_OK;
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

bool NameTaken(DWORD error) { return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS; }

// The target could be neither deleted nor parked: put the new file in place
// under a side name and let the restart finish the swap. The side name is
// taken by a call that fails where the name exists (a user may plant one in
// a folder they can write), so no existing file is ever used or overwritten.
WBRESULT ReplaceThroughDiscardName(const wchar_t* source, const wchar_t* target) {
    IChangeJournal* journal = ChangeJournal();
    wchar_t discard[MAX_PATH];
    bool renamed = false, made = false;
    for (int n = 1; n < 100000 && !made; ++n) {
        SafeFormatW(discard, MAX_PATH, L"%ls_Discard_%d", target, n);
        if (PathExists(discard)) continue;
        // Recorded before it is made: a name recorded and then found taken is never made by us.
        if (journal) {
            const WBRESULT r = journal->NoteNewFile(discard);
            if (r != WB_OK) return r;
        }
        if (MoveFileExW(target, discard, 0)) {
            renamed = made = true;
        } else if (NameTaken(GetLastError())) {
            continue;
        } else if (CopyFileW(source, discard, TRUE)) {
            made = true;
        } else if (!NameTaken(GetLastError())) {
            return LastError();
        }
    }
    if (!made) return ERROR_FILE_EXISTS;
    // After the side file, so the undo withdraws the restart's work before it
    // removes the side file (whose own removal may then wait for the restart).
    if (journal) {
        const WBRESULT r = journal->NoteRestartWork(target);
        if (r != WB_OK) return r;
    }
    if (renamed) {
        if (!MoveFileExW(discard, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) return LastError();
        return CopyFileW(source, target, TRUE) ? WB_OK : LastError();
    }
    if (!MoveFileExW(target, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) return LastError();
    if (!MoveFileExW(discard, target, MOVEFILE_DELAY_UNTIL_REBOOT)) return LastError();
    NoteRestartWork();
    LogLine("left for the restart: %ls (in use)", target);
    return WB_OK;
}

bool TakeMovableSource(const wchar_t* path) {
    if (g_movableSources.empty()) return false;
    const std::wstring key = SourcePathKey(path);
    auto at = std::lower_bound(g_movableSources.begin(), g_movableSources.end(), key);
    if (at == g_movableSources.end() || *at != key) return false;
    g_movableSources.erase(at);
    return true;
}

// A new file at the target: moved from the work folder when no other element
// needs the source (one write of its bytes in all), copied otherwise, and
// copied too where a move cannot go (another volume).
WBRESULT PlaceNewFile(const wchar_t* source, const wchar_t* target) {
    if (TakeMovableSource(source)) {
        FileIdentity moved;
        WBRESULT r = ReadFileIdentity(source, &moved);
        if (r == WB_OK && !MoveFileExW(source, target, 0)) r = LastError();
        if (r == WB_OK) {
            const WBRESULT inherited = TakeInheritedSecurity(target, moved);
            if (inherited == WB_OK) {
                g_movedSources.emplace_back(SourcePathKey(source), target);
                return WB_OK;
            }
            LogLine("%ls takes no inherited security (0x%08X): copied instead", target, inherited);
            // Another file in its place (the destination's users may swap names) is never taken back.
            if (inherited == ERROR_FILE_INVALID) return inherited;
            if (!MoveFileExW(target, source, 0)) return LastError();
            // Back in the work folder, which nobody else can change: it must be the same file.
            FileIdentity back;
            if (ReadFileIdentity(source, &back) != WB_OK || !(back == moved)) return ERROR_FILE_INVALID;
        } else {
            LogLine("%ls could not be moved (0x%08X): copied", source, r);
        }
    }
    // The target was found absent: a name planted meanwhile is never written through.
    return CopyFileW(source, target, TRUE) ? WB_OK : LastError();
}

// A new file at the target written straight from the package; it counts as
// moved there, and a new file takes its folder's inherited security anyway.
WBRESULT PlacePackagedFile(const std::wstring& key, const wchar_t* target) {
    const WBRESULT r = g_packaged->WriteTo(key, target);
    if (r != WB_OK) return r;
    auto at = std::lower_bound(g_movableSources.begin(), g_movableSources.end(), key);
    if (at != g_movableSources.end() && *at == key) g_movableSources.erase(at);
    g_movedSources.emplace_back(key, target);
    return WB_OK;
}

// A source that this run moved away: the place it went to, if it is still there.
bool MovedSourcePlace(const wchar_t* source, std::wstring* place) {
    if (g_movedSources.empty()) return false;
    const std::wstring key = SourcePathKey(source);
    for (const auto& moved : g_movedSources)
        if (moved.first == key && PathExists(moved.second.c_str())) {
            *place = moved.second;
            return true;
        }
    return false;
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
        if (IChangeJournal* journal = create ? ChangeJournal() : nullptr) {
            const WBRESULT r = journal->NoteNewFolder(folder);
            if (r != WB_OK) return r;
        }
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
        if (!DeleteFileW(path) && !ParkLauncher(path)) {
            // In use: park it on the same volume and delete it at the next restart.
            wchar_t folder[MAX_PATH], parked[MAX_PATH];
            ParkingFolder(path, folder, MAX_PATH);
            IChangeJournal* journal = ChangeJournal();
            if (journal && (result = journal->NoteRestartWork(path)) != WB_OK) {
                // not made undoable: left alone
            } else if (!GetTempFileNameW(folder, L"_@", 0, parked)) {
                result = LastError();
            } else if (MoveFileExW(path, parked, MOVEFILE_REPLACE_EXISTING)) {
                result = ScheduleDeleteAtRestart(parked);
            } else {
                DeleteFileW(parked);
                result = MoveFileExW(path, parked, MOVEFILE_DELAY_UNTIL_REBOOT) ? ScheduleDeleteAtRestart(parked)
                                                                                : LastError();
                if (result == WB_OK) NoteRestartWork();
            }
            restart = result == WB_OK ? 1 : 0;
        }
    }
    if (restartFlag) *restartFlag = restart;
    return result;
}

namespace {

// The native calls that open an entry relative to its folder's handle, so
// that no path is walked again once its folders are open.
struct NtFileApi {
    typedef NTSTATUS(NTAPI* CreateFn)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG,
                                      ULONG, ULONG, ULONG, PVOID, ULONG);
    typedef NTSTATUS(NTAPI* QueryDirFn)(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                                        FILE_INFORMATION_CLASS, BOOLEAN, PUNICODE_STRING, BOOLEAN);
    typedef NTSTATUS(NTAPI* InfoFn)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
    typedef ULONG(NTAPI* ToErrorFn)(NTSTATUS);
    CreateFn create = nullptr;
    QueryDirFn queryDirectory = nullptr;
    InfoFn queryInformation = nullptr;
    InfoFn setInformation = nullptr;
    ToErrorFn toError = nullptr;
    bool Ready() const { return create && queryDirectory && queryInformation && setInformation && toError; }
};

template <typename Fn>
Fn NtProc(const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
}

const NtFileApi& NtApi() {
    static const NtFileApi api = [] {
        NtFileApi a;
        a.create = NtProc<NtFileApi::CreateFn>("NtCreateFile");
        a.queryDirectory = NtProc<NtFileApi::QueryDirFn>("NtQueryDirectoryFile");
        a.queryInformation = NtProc<NtFileApi::InfoFn>("NtQueryInformationFile");
        a.setInformation = NtProc<NtFileApi::InfoFn>("NtSetInformationFile");
        a.toError = NtProc<NtFileApi::ToErrorFn>("RtlNtStatusToDosError");
        return a;
    }();
    return api;
}

constexpr NTSTATUS kNoMoreFiles = NTSTATUS(0x80000006L);
constexpr ACCESS_MASK kEntryAccess = DELETE | SYNCHRONIZE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;

WBRESULT NtError(NTSTATUS status) {
    const ULONG error = NtApi().toError(status);
    return error ? error : ERR_GENERAL_FAILURE;
}

// An entry of an open folder, opened itself and never through a link. The
// folders stay open without delete sharing, so none can be swapped meanwhile.
// No FILE_OPEN_FOR_BACKUP_INTENT: it grants nothing unless the backup
// privilege is enabled, and this program never enables it.
WBRESULT OpenEntry(HANDLE folder, const std::wstring& name, CFileHandle* entry, ACCESS_MASK access = kEntryAccess,
                   ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE) {
    UNICODE_STRING text;
    text.Buffer = const_cast<PWSTR>(name.c_str());
    text.Length = USHORT(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK io;
    HANDLE h = nullptr;
    const NTSTATUS status = NtApi().create(&h, access, &attributes, &io, nullptr, 0, share, FILE_OPEN,
                                           FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (status < 0) return NtError(status);
    entry->Reset(h);
    return WB_OK;
}

WBRESULT EntryAttributes(HANDLE entry, ULONG* attributes) {
    FILE_BASIC_INFORMATION info = {};
    IO_STATUS_BLOCK io;
    const NTSTATUS status = NtApi().queryInformation(entry, &io, &info, sizeof info, FileBasicInformation);
    if (status < 0) return NtError(status);
    *attributes = info.FileAttributes;
    return WB_OK;
}

// Deletion through the handle: the entry it names, whatever path leads there now.
WBRESULT MarkForDeletion(HANDLE entry, ULONG attributes) {
    IO_STATUS_BLOCK io;
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        FILE_BASIC_INFORMATION basic = {};
        basic.FileAttributes = (attributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) basic.FileAttributes &= ~FILE_ATTRIBUTE_NORMAL;
        NtApi().setInformation(entry, &io, &basic, sizeof basic, FileBasicInformation);
    }
    FILE_DISPOSITION_INFORMATION disposition = {TRUE};
    const NTSTATUS status = NtApi().setInformation(entry, &io, &disposition, sizeof disposition,
                                                   FileDispositionInformation);
    return status < 0 ? NtError(status) : WB_OK;
}

WBRESULT ListEntries(HANDLE folder, std::vector<std::wstring>* names) {
    std::vector<BYTE> buffer(64 * 1024);
    for (BOOLEAN first = TRUE;; first = FALSE) {
        IO_STATUS_BLOCK io;
        const NTSTATUS status = NtApi().queryDirectory(folder, nullptr, nullptr, nullptr, &io, buffer.data(),
                                                       ULONG(buffer.size()), FileDirectoryInformation, FALSE, nullptr,
                                                       first);
        if (status == kNoMoreFiles) return WB_OK;
        if (status < 0) return NtError(status);
        for (size_t at = 0;;) {
            const auto* e = reinterpret_cast<const FILE_DIRECTORY_INFORMATION*>(buffer.data() + at);
            std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") names->push_back(name);
            if (!e->NextEntryOffset) break;
            at += e->NextEntryOffset;
        }
    }
}

struct TreeDeletion {
    bool allowRestart;
    int restart = 0;
    std::vector<std::wstring>* left = nullptr;  // what stays in use, where nothing goes to the restart
};

WBRESULT DeleteOpenEntry(HANDLE entry, const std::wstring& path, TreeDeletion* how);

// An entry that cannot even be opened (held without delete sharing), or not
// be deleted (a running program): the path is safe to use, its folders being
// held open. The launcher is moved away at once, which is no restart work.
void DeleteHeldEntry(const std::wstring& path, TreeDeletion* how) {
    if (!how->allowRestart) {
        if (!ParkLauncher(path.c_str()) && how->left) how->left->push_back(path);
        return;
    }
    int restart = 0;
    DeleteFileForced(path.c_str(), &restart);
    if (restart) how->restart = 1;
}

void DeleteChildren(HANDLE folder, const std::wstring& path, TreeDeletion* how) {
    std::vector<std::wstring> names;
    if (ListEntries(folder, &names) != WB_OK) return;
    for (const std::wstring& name : names) {
        const std::wstring child = path + L"\\" + name;
        CFileHandle entry;
        const WBRESULT opened = OpenEntry(folder, name, &entry);
        if (opened == ERROR_SHARING_VIOLATION) DeleteHeldEntry(child, how);
        if (opened == WB_OK && DeleteOpenEntry(entry.Get(), child, how) != WB_OK) {
            entry.Close();
            DeleteHeldEntry(child, how);  // a running program: parked instead
        }
    }
}

WBRESULT DeleteOpenEntry(HANDLE entry, const std::wstring& path, TreeDeletion* how) {
    ULONG attributes = 0;
    WBRESULT r = EntryAttributes(entry, &attributes);
    if (r != WB_OK) return r;
    // A link is removed as a link; what it points to is never entered.
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (folder) DeleteChildren(entry, path, how);
    return MarkForDeletion(entry, attributes);
}

WBRESULT DeleteTree(const wchar_t* path, bool allowRestart, int* restartFlag, std::vector<std::wstring>* left) {
    if (restartFlag) *restartFlag = 0;
    if (!path || GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return WB_OK;
    if (!NtApi().Ready()) return ERROR_PROC_NOT_FOUND;
    std::wstring top(path);
    while (top.size() > 3 && (top.back() == L'\\' || top.back() == L'/')) top.pop_back();
    CFileHandle folder(CreateFileW(top.c_str(), kEntryAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder) return LastError();
    TreeDeletion how{allowRestart};
    how.left = left;
    WBRESULT r = DeleteOpenEntry(folder.Get(), top, &how);
    if (restartFlag) *restartFlag = how.restart;
    folder.Close();  // the deletion happens as the last handle goes
    if (r == WB_OK && left && GetFileAttributesW(top.c_str()) != INVALID_FILE_ATTRIBUTES) r = ERROR_DIR_NOT_EMPTY;
    if (r != WB_OK && left) left->push_back(top);
    if (r == WB_OK || !allowRestart) return r;
    // Left non-empty by a file in use: the folder goes at the restart.
    if (!MoveFileExW(top.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) return LastError();
    NoteRestartWork();
    return WB_OK;
}

}  // namespace

WBRESULT DeleteOpenDirectoryTree(HANDLE folder, const wchar_t* path, int allowRestart, int* restartFlag) {
    if (restartFlag) *restartFlag = 0;
    if (!folder || folder == INVALID_HANDLE_VALUE || !path) return ERR_INVALID_PARAMETER;
    if (!NtApi().Ready()) return ERROR_PROC_NOT_FOUND;
    TreeDeletion how{allowRestart != 0};
    const WBRESULT r = DeleteOpenEntry(folder, path, &how);
    if (restartFlag) *restartFlag = how.restart;
    return r;
}

WBRESULT DeleteDirectoryTree(const wchar_t* path, int* restartFlag) {
    return DeleteTree(path, true, restartFlag, nullptr);
}

WBRESULT DeleteDirectoryTreeWithoutRestart(const wchar_t* path, std::vector<std::wstring>* left) {
    return DeleteTree(path, false, nullptr, left);
}

WBRESULT LeaveForRestart(const std::vector<std::wstring>& left, bool (*safeAtRestart)(const wchar_t*),
                         std::vector<std::wstring>* stays) {
    if (!safeAtRestart) return ERR_INVALID_PARAMETER;
    std::vector<std::wstring> staying;
    auto holdsStaying = [&staying](const std::wstring& folder) {
        for (const std::wstring& s : staying)
            if (s.size() > folder.size() && s[folder.size()] == L'\\' &&
                CompareNoCaseW(s.substr(0, folder.size()).c_str(), folder.c_str()) == 0)
                return true;
        return false;
    };
    for (const std::wstring& path : left) {
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) continue;  // gone meanwhile
        bool deferred = false;
        if (safeAtRestart(path.c_str())) {
            if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                int restart = 0;
                deferred = DeleteFileForced(path.c_str(), &restart) == WB_OK && restart;
            } else if (!holdsStaying(path) && !RemoveDirectoryW(path.c_str())) {
                // After its entries: the restart works in the order it was given.
                IChangeJournal* journal = ChangeJournal();
                deferred = (!journal || journal->NoteRestartWork(path.c_str()) == WB_OK) &&
                           ScheduleDeleteAtRestart(path.c_str()) == WB_OK;
            }
        }
        if (deferred) LogLine("left for the restart: %ls (in use)", path.c_str());
        else if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) staying.push_back(path);
    }
    if (stays) *stays = staying;
    return WB_OK;
}

WBRESULT CopyFileReplacing(const wchar_t* source, const wchar_t* target, int checkVersion, int* restartFlag) {
    if (!source || !*source || !target || !*target) return ERR_INVALID_PARAMETER;
    std::wstring moved;
    if (!PathExists(source) && MovedSourcePlace(source, &moved)) {
        if (SameFilePath(moved.c_str(), target)) return WB_OK;  // already in place
        source = moved.c_str();
    }
    if (!PathExists(source)) return ERROR_FILE_NOT_FOUND;
    if (IsExistingDirectory(source)) return ERR_INVALID_PARAMETER;
    if (IsExistingDirectory(target)) return ERR_FOLDER_IN_THE_WAY;
    std::wstring pending = g_packaged ? SourcePathKey(source) : std::wstring();
    if (!pending.empty() && !g_packaged->IsPending(pending)) pending.clear();
    // What reads the source itself needs its bytes in the work folder.
    auto readable = [&pending]() -> WBRESULT {
        if (pending.empty()) return WB_OK;
        const WBRESULT r = g_packaged->WriteInPlace(pending);
        pending.clear();
        return r;
    };
    if (PathExists(target)) {
        if (checkVersion == 1) {
            const WBRESULT r = readable();
            if (r != WB_OK) return r;
            FileVersion src, dst;
            if (ReadFileVersion(source, &src) == WB_OK && ReadFileVersion(target, &dst) == WB_OK &&
                CompareVersions(src, dst) < 0)
                return WB_OK;  // never replace a newer file with an older one
        }
        if (HasExeExtension(target)) KillProcessesByImage(target);
        if (IChangeJournal* journal = ChangeJournal()) {
            const WBRESULT r = journal->SaveFile(target, false);
            if (r != WB_OK) return r;
        }
        if (PathExists(target)) {
            SetFileAttributesW(target, FILE_ATTRIBUTE_NORMAL);
            DeleteFileForced(target, restartFlag);
        }
    }
    if (!PathExists(target)) {
        if (IChangeJournal* journal = ChangeJournal()) {
            const WBRESULT r = journal->NoteNewFile(target);
            if (r != WB_OK) return r;
        }
        return pending.empty() ? PlaceNewFile(source, target) : PlacePackagedFile(pending, target);
    }
    const WBRESULT r = readable();
    return r == WB_OK ? ReplaceThroughDiscardName(source, target) : r;
}

namespace {

WBRESULT CopyTreeLevel(const wchar_t* source, const wchar_t* target);

// For a journal: every file and folder the copy of a tree will make where
// nothing is, and every file it will replace (kept in the journal now), in
// one record each, so a large tree costs two writes to the journal, not one
// per file. A program is left to its own turn: a running copy of it is ended
// before it is replaced.
WBRESULT NoteNewTree(IChangeJournal* journal, const std::wstring& source, const std::wstring& target) {
    std::vector<std::wstring> files, folders, replaced;
    std::vector<std::pair<std::wstring, std::wstring>> pending{{source, target}};
    while (!pending.empty()) {
        const auto level = pending.back();
        pending.pop_back();
        WIN32_FIND_DATAW data;
        CFindHandle find(FindFirstFileW((level.first + L"\\*").c_str(), &data));
        if (!find) continue;
        do {
            if (!wcscmp(data.cFileName, L".") || !wcscmp(data.cFileName, L"..")) continue;
            const std::wstring from = level.first + L"\\" + data.cFileName, to = level.second + L"\\" + data.cFileName;
            const bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            const DWORD attributes = GetFileAttributesW(to.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES) (folder ? folders : files).push_back(to);
            else if (!folder && !(attributes & FILE_ATTRIBUTE_DIRECTORY) && !HasExeExtension(to.c_str())) replaced.push_back(to);
            if (folder) pending.emplace_back(from, to);
        } while (FindNextFileW(find.Get(), &data));
    }
    WBRESULT r = files.empty() && folders.empty() ? WB_OK : journal->NoteNewFiles(files, folders);
    if (r == WB_OK && !replaced.empty()) r = journal->SaveFiles(replaced);
    return r;
}

}  // namespace

WBRESULT CopyDirectoryTree(const wchar_t* source, const wchar_t* target) {
    if (!source || !*source || !target || !*target) return ERR_INVALID_PARAMETER;
    if (!PathExists(source)) return ERROR_FILE_NOT_FOUND;
    if (!IsExistingDirectory(source)) return ERR_INVALID_PARAMETER;
    if (IChangeJournal* journal = ChangeJournal()) {
        std::wstring from = SingleBackslashes(source), to = SingleBackslashes(target);
        while (!from.empty() && from.back() == L'\\') from.pop_back();
        while (!to.empty() && to.back() == L'\\') to.pop_back();
        const WBRESULT r = NoteNewTree(journal, from, to);
        if (r != WB_OK) return r;
    }
    return CopyTreeLevel(source, target);
}

namespace {

WBRESULT CopyTreeLevel(const wchar_t* source, const wchar_t* target) {
    const CDualString from = NormalizeFolderPath(source);
    const CDualString to = NormalizeFolderPath(target);
    wchar_t pattern[MAX_PATH];
    SafeFormatW(pattern, MAX_PATH, L"%ls*", from.Wide());
    WIN32_FIND_DATAW data;
    CFindHandle find(FindFirstFileW(pattern, &data));
    if (!find) return LastError();
    // In the order a package holds its files (upper-cased names, as NTFS
    // lists them), whatever order this volume lists them in: files still in
    // a compressed package are then read in the order of its data.
    struct Item { std::wstring key, name; bool folder; };
    std::vector<Item> items;
    do {
        if (!wcscmp(data.cFileName, L".") || !wcscmp(data.cFileName, L"..")) continue;
        std::wstring key = data.cFileName;
        LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, key.c_str(), int(key.size()), &key[0], int(key.size()));
        items.push_back({key, data.cFileName, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (FindNextFileW(find.Get(), &data));
    find.Close();
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.key != b.key ? a.key < b.key : a.name < b.name; });
    for (const Item& item : items) {
        wchar_t src[MAX_PATH], dst[MAX_PATH];
        SafeFormatW(src, MAX_PATH, L"%ls%ls", from.Wide(), item.name.c_str());
        SafeFormatW(dst, MAX_PATH, L"%ls%ls", to.Wide(), item.name.c_str());
        WBRESULT r;
        if (item.folder) {
            wchar_t folder[MAX_PATH];
            SafeFormatW(folder, MAX_PATH, L"%ls\\", dst);
            r = CreateDirectoryPath(folder);
            if (r == WB_OK) r = CopyTreeLevel(src, dst);
        } else {
            r = CopyFileReplacing(src, dst, 0, nullptr);
        }
        if (r != WB_OK) return r;
    }
    return WB_OK;
}

}  // namespace

bool FileReplacementsDeferred() { return g_replacementsDeferred != 0; }

std::wstring SingleBackslashes(const std::wstring& path) {
    std::wstring out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i)
        if (!(path[i] == L'\\' && i > 1 && path[i - 1] == L'\\')) out += path[i];
    return out;
}

WBRESULT ReadFileIdentity(const wchar_t* path, FileIdentity* id) {
    if (!path || !*path || !id) return ERR_INVALID_PARAMETER;
    CFileHandle file(CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                 nullptr));
    if (!file) return LastError();
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file.Get(), &info)) return LastError();
    *id = FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return WB_OK;
}

namespace {

struct PrivateSecurityTraits {  // descriptors made by CreatePrivateObjectSecurityEx
    typedef PSECURITY_DESCRIPTOR Type;
    static Type Invalid() { return nullptr; }
    static void Close(Type sd) { DestroyPrivateObjectSecurity(&sd); }
};
typedef CUniqueHandle<PrivateSecurityTraits> CPrivateSecurity;

}  // namespace

// Inherited entries come from the parent at creation, or from SetNamedSecurityInfo, which finds the parent
// by name; SetSecurityInfo by handle is not documented to: so they are computed from the parent's
// descriptor as for a new file (CreatePrivateObjectSecurityEx, no creator descriptor) and written as they are.
WBRESULT TakeInheritedSecurity(const wchar_t* path, const FileIdentity& moved) {
    if (!path || !*path) return ERR_INVALID_PARAMETER;
    if (!NtApi().Ready()) return ERROR_PROC_NOT_FOUND;
    const wchar_t* name = PathFindFileNameW(path);
    if (name == path || !*name) return ERR_INVALID_PARAMETER;
    std::wstring folderPath(path, name - path);
    if (folderPath.size() > 3 && folderPath.back() == L'\\') folderPath.pop_back();
    CFileHandle folder(CreateFileW(folderPath.c_str(), READ_CONTROL | FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder) return LastError();
    // The entry in that very folder, never a link in its place, and the file that was moved there.
    CFileHandle file;
    WBRESULT r = OpenEntry(folder.Get(), name, &file, READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (r != WB_OK) return r;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file.Get(), &info)) return LastError();
    const FileIdentity found{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    if (!(found == moved) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return ERROR_FILE_INVALID;
    PSECURITY_DESCRIPTOR parentSd = nullptr;
    const DWORD read = GetSecurityInfo(folder.Get(), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, nullptr, nullptr, &parentSd);
    if (read != ERROR_SUCCESS) return read;
    CLocalMem parentOwner(parentSd);
    CHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Out())) return LastError();
    GENERIC_MAPPING files = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    CPrivateSecurity made;
    if (!CreatePrivateObjectSecurityEx(parentSd, nullptr, made.Out(), nullptr, FALSE,
                                       SEF_DACL_AUTO_INHERIT | SEF_AVOID_PRIVILEGE_CHECK | SEF_AVOID_OWNER_CHECK,
                                       token.Get(), &files))
        return LastError();
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(made.Get(), &present, &dacl, &defaulted)) return LastError();
    if (!present || !dacl) {
        // Never a NULL DACL, which grants everyone everything: the file keeps
        // its own, the work folder's (seen under Wine, whose function makes none).
        LogLine("%ls: no inherited DACL could be made, it keeps its own", path);
        return WB_OK;
    }
    if (!SetKernelObjectSecurity(file.Get(), DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                                 made.Get()))
        return LastError();
    return WB_OK;
}

std::wstring SourcePathKey(const wchar_t* path) {
    wchar_t full[MAX_PATH];
    const DWORD n = GetFullPathNameW(path, MAX_PATH, full, nullptr);
    std::wstring single = SingleBackslashes((n > 0 && n < MAX_PATH) ? full : path);
    if (!single.empty())
        LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, single.c_str(), int(single.size()), &single[0],
                     int(single.size()));
    return single;
}

void SetPackagedSources(IPackagedSources* sources) { g_packaged = sources; }

void SetMovableSources(const std::vector<std::wstring>& paths) {
    g_movableSources.clear();
    g_movedSources.clear();
    for (const std::wstring& path : paths) g_movableSources.push_back(SourcePathKey(path.c_str()));
    std::sort(g_movableSources.begin(), g_movableSources.end());
}

void SetLauncherParking(const wchar_t* launcher, const wchar_t* folder) {
    SafeCopyW(g_launcher, MAX_PATH, launcher ? launcher : L"");
    SafeCopyW(g_launcherParking, MAX_PATH, folder ? folder : L"");
    if (!g_launcherParking[0]) g_launcher[0] = 0;
}
