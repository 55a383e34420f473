// The undo of files and folders: new ones removed, kept ones moved back.
#include "JournalUndo.h"
#include "JournalTrust.h"
#include "RollbackJournal.h"
#include "../services/PathPin.h"
#include "../services/RestartSafety.h"
#include "../support/Handles.h"
#include "../support/SetupLog.h"
#include "../support/SystemInfo.h"
#include <algorithm>

using wbjournal::Record;

namespace {

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

WBRESULT LastErrorOr(WBRESULT fallback) {
    const DWORD e = GetLastError();
    return e ? WBRESULT(e) : fallback;
}

std::wstring Hex(uint32_t value) {
    static const wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring text(8, L'0');
    for (int i = 7; i >= 0; --i, value >>= 4) text[size_t(i)] = digits[value & 0xF];
    return text;
}

void LogChanged(const std::wstring& path) {
    LogLine("rollback: left as it was changed after the run: %ls", path.c_str());
}

// Every undo step by path first holds the folders on its way (CPinnedFolders):
// one that is a link, or cannot be held, stops the step.
WBRESULT PinOrSay(const std::wstring& path, CPinnedFolders& pin) {
    const WBRESULT r = pin.Pin(path);
    if (r != WB_OK)
        LogLine("rollback: %ls is not reached: a folder on its way is a link or cannot be held (0x%08X)", path.c_str(), r);
    return r;
}

// A copy never written into an existing name (which may be a link to
// something else): to a new name beside its place, then renamed over it.
WBRESULT CopyInPlace(const std::wstring& from, const std::wstring& path) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::wstring part = path + L".WbCopy_" + Hex(SecureRandom32());
        if (!CopyFileW(from.c_str(), part.c_str(), TRUE)) {
            if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) continue;
            return LastErrorOr(ERR_GENERAL_FAILURE);
        }
        if (MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return WB_OK;
        const WBRESULT error = LastErrorOr(ERR_GENERAL_FAILURE);
        DeleteFileW(part.c_str());
        return error;
    }
    return ERROR_FILE_EXISTS;
}

// A file removed as undo: now, or at the restart when it is in use and no
// ordinary user could redirect that restart's deletion.
WBRESULT RemoveFile(const std::wstring& path, CPinnedFolders& pin) {
    const WBRESULT pinned = PinOrSay(path, pin);
    if (pinned != WB_OK) return pinned;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return WB_OK;
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (DeleteFileW(path.c_str())) return WB_OK;
    const WBRESULT error = LastErrorOr(ERR_GENERAL_FAILURE);
    if (!RestartOperationIsSafeFor(path.c_str())) {
        LogLine("rollback: in use: %ls stays (0x%08X); nothing is left for the restart where ordinary users "
                "could redirect it",
                path.c_str(), error);
        return error;
    }
    if (!MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) return error;
    LogLine("in use: %ls is removed at the restart", path.c_str());
    return WB_OK;
}

std::wstring VolumeOf(const std::wstring& path) {
    wchar_t volume[MAX_PATH] = L"";
    if (!GetVolumePathNameW(path.c_str(), volume, MAX_PATH)) return L"";
    return UpperPath(volume);
}

// A kept file whose place is in use: moved beside it under a new name that
// the journal records first (taken only where nothing is), and swapped in at
// the restart.
WBRESULT RestoreThroughSide(const std::wstring& path, const std::wstring& backup, UndoContext& context) {
    const std::string backupIdentity = FileIdentityBytes(backup);
    if (backupIdentity.empty() || !context.journal) return ERR_GENERAL_FAILURE;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::wstring side = path + L".WbRestore_" + Hex(SecureRandom32());
        Record r;
        r.kind = JOURNAL_RESTORE_SIDE;
        r.fields = {JournalField(path), JournalField(side), backupIdentity};
        const WBRESULT noted = context.journal->AppendRecord(r);
        if (noted != WB_OK) return noted;
        if (!MoveFileExW(backup.c_str(), side.c_str(), 0)) {
            if (GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS) continue;
            return LastErrorOr(ERR_GENERAL_FAILURE);
        }
        context.sides[UpperPath(path)] = {side, backupIdentity};
        if (!MoveFileExW(side.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_DELAY_UNTIL_REBOOT))
            return LastErrorOr(ERR_GENERAL_FAILURE);
        LogLine("in use: %ls is put back at the restart", path.c_str());
        return WB_OK;
    }
    return ERROR_ALREADY_EXISTS;
}

// A file the journal keeps, put back in its place.
WBRESULT RestoreFile(const std::wstring& path, const std::wstring& backup, UndoContext& context, CPinnedFolders& pin) {
    RestoreFacts facts;
    facts.backupExists = Exists(backup);
    const auto side = context.sides.find(UpperPath(path));
    facts.sideRecorded = side != context.sides.end();
    if (facts.sideRecorded) {
        facts.sideExists = Exists(side->second.first);
        facts.sideIsTheBackup = facts.sideExists && FileIdentityBytes(side->second.first) == side->second.second;
    }
    facts.restartSafe = !facts.backupExists && facts.sideIsTheBackup && RestartOperationIsSafeFor(path.c_str());
    const RestoreStep step = DecideRestore(facts);
    if (step == RESTORE_NOTHING) return WB_OK;
    // Only a step that acts holds the folders on its way (one done already may find them gone).
    const WBRESULT pinned = PinOrSay(path, pin);
    if (pinned != WB_OK) return pinned;
    switch (step) {
    case RESTORE_NOTHING: return WB_OK;
    case RESTORE_SCHEDULE_SIDE:
        // An undo cut short after the side file was made: the restart's rename again.
        return MoveFileExW(side->second.first.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_DELAY_UNTIL_REBOOT)
                   ? WB_OK
                   : LastErrorOr(ERR_GENERAL_FAILURE);
    case RESTORE_MOVE_BACK: break;
    }
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (MoveFileExW(backup.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return WB_OK;
    const WBRESULT error = LastErrorOr(ERR_GENERAL_FAILURE);
    if (error == ERROR_NOT_SAME_DEVICE) {
        const WBRESULT copied = CopyInPlace(backup, path);
        if (copied != WB_OK) return copied;
        DeleteFileW(backup.c_str());
        return WB_OK;
    }
    if (!MayRestoreThroughSide(VolumeOf(backup) == VolumeOf(path), RestartOperationIsSafeFor(path.c_str()))) {
        // Never lost: the journal keeps it, and the next start tries again.
        LogLine("rollback: in use: %ls is put back by the next start of the setup (0x%08X)", path.c_str(), error);
        return error;
    }
    return RestoreThroughSide(path, backup, context);
}

WBRESULT RestoreFolder(const std::wstring& path, const std::wstring& backup, CPinnedFolders& pin) {
    if (!Exists(backup)) return WB_OK;
    const WBRESULT pinned = PinOrSay(path, pin);
    if (pinned != WB_OK) return pinned;
    // Whatever the run put there since was undone before: an empty folder at most.
    if (Exists(path) && !RemoveDirectoryW(path.c_str())) return LastErrorOr(ERR_GENERAL_FAILURE);
    return MoveFileExW(backup.c_str(), path.c_str(), 0) ? WB_OK : LastErrorOr(ERR_GENERAL_FAILURE);
}

// Whether a place still holds what the run left (`now` read as its note was).
bool StillTheRuns(bool recorded, const std::string& print, const std::string& now, const std::wstring& path) {
    if (StillAsTheRunLeftIt(recorded, print, now)) return true;
    LogChanged(path);
    return false;
}

bool StillTheRuns(const UndoAfter& after, const std::wstring& path) {
    return !after.recorded || StillTheRuns(true, after.print, FileFingerprint(path), path);
}

// For each place of a list record: whether it still holds what the run left,
// its folder read once as when the note was taken.
std::vector<bool> StillTheRuns(const UndoAfter& after, const std::vector<std::wstring>& paths) {
    std::vector<bool> still(paths.size(), true);
    if (!after.recorded) return still;
    const std::vector<std::string> now = FileFingerprints(paths);
    // A place beyond the note was added after it was taken: the run's.
    for (size_t i = 0; i < paths.size() && i < after.prints.size(); ++i)
        still[i] = StillTheRuns(true, after.prints[i], now[i], paths[i]);
    return still;
}

// A folder the run made, removed while empty.
void RemoveEmptyFolder(const std::wstring& path, CPinnedFolders& pin) {
    if (pin.Pin(path) == WB_OK) RemoveDirectoryW(path.c_str());
}

std::vector<std::wstring> ListItems(const Record& r, size_t index) {
    std::vector<std::wstring> items;
    if (index >= r.fields.size()) return items;
    wbjournal::ListReader reader(r.fields[index]);
    std::string item;
    while (reader.Next(&item)) items.push_back(JournalText(item));
    return items;
}

}  // namespace

bool IsFileRecord(uint16_t kind) {
    switch (kind) {
    case JOURNAL_FILE_NEW: case JOURNAL_FILE_SAVED: case JOURNAL_FOLDER_NEW: case JOURNAL_FOLDER_SAVED:
    case JOURNAL_FILES_NEW: case JOURNAL_FILES_SAVED: return true;
    default: return false;
    }
}

WBRESULT UndoFileRecord(const Record& r, const UndoAfter& after, UndoContext& context) {
    const std::wstring a = JournalText(r, 0), b = JournalText(r, 1);
    CPinnedFolders pin;
    switch (r.kind) {
    case JOURNAL_FILE_NEW: return StillTheRuns(after, a) ? RemoveFile(a, pin) : WB_OK;
    case JOURNAL_FILE_SAVED: return StillTheRuns(after, a) ? RestoreFile(a, b, context, pin) : WB_OK;
    case JOURNAL_FOLDER_NEW: RemoveEmptyFolder(a, pin); return WB_OK;
    case JOURNAL_FOLDER_SAVED: return RestoreFolder(a, b, pin);
    case JOURNAL_FILES_SAVED: {
        const std::vector<std::wstring> paths = ListItems(r, 0), backups = ListItems(r, 1);
        if (paths.size() != backups.size()) return ERR_INVALID_DATA;
        const std::vector<bool> still = StillTheRuns(after, paths);
        WBRESULT first = WB_OK;
        for (size_t i = paths.size(); i-- > 0;) {
            if (!still[i]) continue;
            const WBRESULT restored = RestoreFile(paths[i], backups[i], context, pin);
            if (first == WB_OK) first = restored;
        }
        return first;
    }
    case JOURNAL_FILES_NEW: {
        const std::vector<std::wstring> files = ListItems(r, 0);
        std::vector<std::wstring> folders = ListItems(r, 1);
        const std::vector<bool> still = StillTheRuns(after, files);
        WBRESULT first = WB_OK;
        for (size_t i = 0; i < files.size(); ++i) {
            if (!still[i]) continue;
            const WBRESULT removed = RemoveFile(files[i], pin);
            if (first == WB_OK) first = removed;
        }
        // The deepest first, so each is empty when its turn comes.
        std::sort(folders.begin(), folders.end(),
                  [](const std::wstring& x, const std::wstring& y) { return x.size() > y.size(); });
        for (const std::wstring& f : folders) RemoveEmptyFolder(f, pin);
        return first;
    }
    default: return ERR_INVALID_DATA;
    }
}

std::string FileIdentityBytes(const std::wstring& path) {
    CFileHandle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                 nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!file || !GetFileInformationByHandle(file.Get(), &info)) return std::string();
    const DWORD parts[3] = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return std::string(reinterpret_cast<const char*>(parts), sizeof parts);
}
