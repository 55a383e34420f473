// The undo of what the system keeps for the product: registrations, site
// mappings, certificates, scheduled tasks and the restart's operations.
#include "JournalUndo.h"
#include "JournalTrust.h"
#include "JournalMac.h"
#include "RollbackJournal.h"
#include "../services/PathPin.h"
#include "../services/RestartSafety.h"
#include "../services/CertificateStore.h"
#include "../services/RegistryServices.h"
#include "../services/ShellServices.h"
#include "../support/Handles.h"
#include "../support/SafeString.h"
#include "../support/SetupLog.h"
#include "../support/SystemInfo.h"
#include <algorithm>
#include <cwchar>

using wbjournal::Record;

namespace {

const wchar_t kSessionManager[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const wchar_t kPendingRenames[] = L"PendingFileRenameOperations";

// Must be called right after the failing call, before another one changes the last error. The
// fallback keeps a failure from being returned as success when that error is 0.
WBRESULT LastErrorOr(WBRESULT fallback) {
    const DWORD e = GetLastError();
    return e ? WBRESULT(e) : fallback;
}

std::wstring TaskFilePath(const std::wstring& name) {
    wchar_t windows[MAX_PATH] = L"";
    GetWindowsDirectoryW(windows, MAX_PATH);
    return std::wstring(windows) + L"\\Tasks\\" + name + L".job";
}

// A store of the current user's (every store but the machine's ROOT, TRUST and CA).
bool IsUserStore(const std::wstring& name) {
    for (const wchar_t* machine : {L"ROOT", L"TRUST", L"CA"})
        if (_wcsicmp(name.c_str(), machine) == 0) return false;
    return true;
}

// Each string to its terminator; an empty one is a deletion's target.
std::vector<std::wstring> PendingPairs(HKEY key) {
    std::vector<std::wstring> items;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, kPendingRenames, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_MULTI_SZ)
        return items;
    // The two extra zeros end the last string even where the stored data lacks its terminator.
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 2, 0);
    if (RegQueryValueExW(key, kPendingRenames, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
        ERROR_SUCCESS)
        return items;
    const size_t units = size / sizeof(wchar_t);
    for (size_t at = 0; at < units;) {
        const std::wstring item(data.data() + at);
        items.push_back(item);
        at += item.size() + 1;
    }
    if (items.size() % 2) items.pop_back();  // the list's final terminator
    return items;
}

WBRESULT WithdrawFromRestart(const std::wstring& path, const std::vector<std::wstring>& before) {
    CRegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, key.Out()) != ERROR_SUCCESS)
        return WB_OK;
    std::vector<std::wstring> items = PendingPairs(key.Get());
    if (!WithdrawRestartOperations(&items, path, before)) return WB_OK;
    // With no pair left the value itself is deleted, so no empty list stays behind.
    if (items.empty()) return WBRESULT(RegDeleteValueW(key.Get(), kPendingRenames));
    std::wstring joined;
    for (const std::wstring& item : items) joined.append(item).push_back(L'\0');
    // The reverse of PendingPairs: each string has its own terminator, and this one more ends the
    // list. The size written below counts them all, in bytes.
    joined.push_back(L'\0');
    return WBRESULT(RegSetValueExW(key.Get(), kPendingRenames, 0, REG_MULTI_SZ,
                                   reinterpret_cast<const BYTE*>(joined.data()), DWORD(joined.size() * sizeof(wchar_t))));
}

std::wstring Bare(std::wstring s) {
    if (!s.empty() && s[0] == L'!') s.erase(0, 1);
    if (s.compare(0, 4, L"\\??\\") == 0) s.erase(0, 4);
    return UpperPath(s);
}

// True for the path itself, anything below it, and names that continue it with _DISCARD_ (9
// characters). The backslash in the comparison keeps C:\APP2 from matching C:\APP. An empty name,
// the target of a deletion, never matches.
bool OnPath(const std::wstring& bare, const std::wstring& p) {
    return !bare.empty() && (bare == p || bare.compare(0, p.size() + 1, p + L"\\") == 0 ||
                             bare.compare(0, p.size() + 9, p + L"_DISCARD_") == 0);
}

// A component's registration undone: its own code runs, as SYSTEM perhaps,
// so only on the bytes the journal recorded, held so that nobody can change
// or swap them while the tool runs; and a component that was there before the
// run is registered again only where no ordinary user could have put it.
WBRESULT UndoRegistration(const Record& r, const UndoContext& context) {
    const std::wstring path = JournalText(r, 0);
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return WB_OK;
    // The record's kind names the undo to make, not what the run did: JOURNAL_REGISTER registers
    // again, JOURNAL_UNREGISTER takes a registration away.
    const bool again = r.kind == JOURNAL_REGISTER;
    if (again && !RestartOperationIsSafeFor(path.c_str())) {
        LogLine("rollback: not registered again: %ls lies where ordinary users can change what is there", path.c_str());
        return WB_OK;
    }
    // The file undo enters a path in sides when its kept file waits for the restart. Until then
    // the path still holds another file, and registering would run that one's code.
    if (again && context.sides.count(UpperPath(path))) {
        LogLine("rollback: %ls comes back at the restart: its registration must be made again after it", path.c_str());
        return WB_OK;
    }
    CPinnedFolders pin;
    WBRESULT result = pin.Pin(path);
    // Sharing only reads means nobody can write, rename or delete the file while this handle is
    // open, which lasts until the tool has returned. A link is opened as itself and not followed
    // to its target. The folders are pinned first, so the path cannot lead elsewhere between the
    // steps.
    CFileHandle held(result == WB_OK ? CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                   FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)
                                     : INVALID_HANDLE_VALUE);
    if (result == WB_OK && !held) result = LastErrorOr(ERR_OPEN_FAILED);
    if (result != WB_OK) {
        LogLine("rollback: the registration of %ls is not undone: it cannot be held (0x%08X)", path.c_str(), result);
        return result;
    }
    const std::string recorded = r.fields.size() > 2 ? r.fields[2] : std::string();
    std::string now;
    // With a key in the context, a missing tag, a file that cannot be read and a tag that differs
    // all count as another file. The step is then passed over with WB_OK, so it is not reported as
    // a failed undo.
    if (!context.key.empty() &&
        (recorded.empty() || !journalmac::FileTag(context.key, held.Get(), &now) || !journalmac::SameTag(now, recorded))) {
        LogLine("rollback: the registration of %ls is not undone: the file is not the one the run registered",
                path.c_str());
        return WB_OK;
    }
    return RunRegistrationTool(path.c_str(), int(wbjournal::FieldNumber(r, 1)), again ? 1 : 0);
}

// A task file written back: to a new name in the tasks folder (where users
// may make files, a link among them), then renamed over the task's own.
WBRESULT WriteTaskFile(const std::wstring& name, const std::string& bytes) {
    const std::wstring path = TaskFilePath(name);
    for (int attempt = 0; attempt < 8; ++attempt) {
        wchar_t suffix[16];
        SafeFormatW(suffix, 16, L".%08X", SecureRandom32());
        const std::wstring part = path + suffix;
        // CREATE_NEW fails on any existing name, a link included, so the bytes go only into a file
        // made here. A name already taken gets another random suffix, up to 8 times; other errors
        // end the attempt at once.
        CFileHandle file(CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) continue;
            return LastErrorOr(ERR_GENERAL_FAILURE);
        }
        DWORD written = 0;
        const bool ok = WriteFile(file.Get(), bytes.data(), DWORD(bytes.size()), &written, nullptr) &&
                        written == bytes.size();
        // Closed before the rename, because the handle shares nothing and would block it.
        file.Close();
        if (ok && MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return WB_OK;
        // Read before the cleanup, whose DeleteFileW could replace the error.
        const WBRESULT error = LastErrorOr(ERR_GENERAL_FAILURE);
        DeleteFileW(part.c_str());
        return error;
    }
    return ERROR_FILE_EXISTS;
}

}  // namespace

// Gives the pairs as one flat list, source then target, in the registry's own spelling. That
// matters because WithdrawRestartOperations compares its earlier pairs letter by letter, without
// Bare.
std::vector<std::wstring> RestartOperationsOn(const std::wstring& path) {
    std::vector<std::wstring> on;
    CRegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE, key.Out()) != ERROR_SUCCESS) return on;
    const std::vector<std::wstring> items = PendingPairs(key.Get());
    const std::wstring p = UpperPath(path);
    for (size_t i = 0; i + 1 < items.size(); i += 2)
        if (OnPath(Bare(items[i]), p) || OnPath(Bare(items[i + 1]), p)) {
            on.push_back(items[i]);
            on.push_back(items[i + 1]);
        }
    return on;
}

// Changes only the list in memory; WithdrawFromRestart writes it back. A pair counts as the run's
// own when it touches the path and is not in before with the same source and target. False means
// that nothing was withdrawn, and the registry is then left as it is.
bool WithdrawRestartOperations(std::vector<std::wstring>* pairs, const std::wstring& path,
                               const std::vector<std::wstring>& before) {
    const std::wstring p = UpperPath(path);
    auto wasThere = [&before](const std::wstring& source, const std::wstring& target) {
        for (size_t i = 0; i + 1 < before.size(); i += 2)
            if (before[i] == source && before[i + 1] == target) return true;
        return false;
    };
    std::vector<std::wstring> kept, movedTo;
    bool withdrawn = false;
    for (size_t i = 0; i + 1 < pairs->size(); i += 2) {
        const std::wstring source = Bare((*pairs)[i]), target = Bare((*pairs)[i + 1]);
        // Only the run's own: another program's operations on the path stay.
        if ((OnPath(source, p) || OnPath(target, p)) && !wasThere((*pairs)[i], (*pairs)[i + 1])) {
            // Remembered for the second pass, because a later deletion of this target may lie
            // outside the path and so escape the test above.
            if (!target.empty()) movedTo.push_back(target);
            withdrawn = true;
            continue;
        }
        kept.push_back((*pairs)[i]);
        kept.push_back((*pairs)[i + 1]);
    }
    // What a withdrawn move would have brought somewhere is not deleted there either.
    std::vector<std::wstring> result;
    // Say the run queued a move of C:\App\a.dll to D:\T\a.tmp and then the deletion of D:\T\a.tmp.
    // For the path C:\App the first pass withdraws the move only. The deletion goes here, or the
    // restart would delete whatever lies at D:\T\a.tmp although nothing was moved there. A
    // deletion listed in before stays.
    for (size_t i = 0; i + 1 < kept.size(); i += 2) {
        const std::wstring source = Bare(kept[i]);
        if (kept[i + 1].empty() && std::find(movedTo.begin(), movedTo.end(), source) != movedTo.end() &&
            !wasThere(kept[i], kept[i + 1]))
            continue;
        result.push_back(kept[i]);
        result.push_back(kept[i + 1]);
    }
    *pairs = std::move(result);
    return withdrawn;
}

WBRESULT UndoSystemRecord(const Record& r, const UndoContext& context) {
    const std::wstring a = JournalText(r, 0);
    // Certificates in a user's store and site mappings belong to one user's settings. When
    // otherUser is set, these calls would not reach that user's, so the step is logged and passed
    // over. Certificates in the machine's stores are still undone.
    const bool otherUsers = !context.otherUser.empty() &&
                            (((r.kind == JOURNAL_CERT_ADDED || r.kind == JOURNAL_CERT_REMOVED) && IsUserStore(a)) ||
                             r.kind == JOURNAL_ZONE_ADDED || r.kind == JOURNAL_ZONE_REMOVED);
    if (otherUsers) {
        LogLine("rollback: not undone: %ls is in the settings of the user who ran the setup", a.c_str());
        return WB_OK;
    }
    switch (r.kind) {
    case JOURNAL_UNREGISTER:
    case JOURNAL_REGISTER: return UndoRegistration(r, context);
    case JOURNAL_ZONE_ADDED: {
        const WBRESULT removed = RemoveTrustedSiteMapping(a.c_str());
        // The HRESULT form of Win32 error 2, file not found: the wanted state is there already, so
        // a repeated undo succeeds as well.
        return removed == 0x80070002u ? WB_OK : removed;  // not mapped (any more)
    }
    case JOURNAL_ZONE_REMOVED: {
        const WBRESULT added = AddTrustedSiteMapping(a.c_str());
        // The HRESULT form of Win32 error 80, file exists, which is again the state this step
        // wants.
        return added == 0x80070050u ? WB_OK : added;  // mapped already
    }
    case JOURNAL_CERT_ADDED: {
        // The conditional yields a temporary string, and binding it to this reference keeps its
        // bytes alive through the call below.
        const std::string& der = r.fields.size() > 1 ? r.fields[1] : std::string();
        return DeleteCertificateBytes(reinterpret_cast<const BYTE*>(der.data()), DWORD(der.size()), a.c_str());
    }
    case JOURNAL_CERT_REMOVED:
        return AddSerializedCertificate(r.fields.size() > 1 ? r.fields[1] : std::string(), a.c_str());
    case JOURNAL_TASK_NEW:
        return ManageScheduledTask(a.c_str(), nullptr, nullptr, 0, TASK_OP_DELETE, nullptr);
    case JOURNAL_TASK_SAVED: return WriteTaskFile(a, r.fields.size() > 1 ? r.fields[1] : std::string());
    case JOURNAL_RESTART_WORK: {
        // The pairs noted in the record, in the flat source and target order that wasThere steps
        // through two at a time. A record without this field leaves the list empty, and then each
        // operation on the path is taken as the run's.
        std::vector<std::wstring> before;
        if (r.fields.size() > 1) {
            wbjournal::ListReader items(r.fields[1]);
            std::string item;
            while (items.Next(&item)) before.push_back(JournalText(item));
        }
        return WithdrawFromRestart(a, before);
    }
    // Nothing can be put back for this kind; it is in the journal so that the log tells of it, and
    // it does not fail the undo.
    case JOURNAL_NOT_UNDONE: LogLine("rollback: not undone: %ls", a.c_str()); return WB_OK;
    default: return ERR_INVALID_DATA;
    }
}
