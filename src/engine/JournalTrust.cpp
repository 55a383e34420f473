/*
 * Decides whether a journal is followed, whether the paths in its records have an acceptable form,
 * which way a kept file goes back, and whether a place still holds what the run left. The
 * decisions work on the facts and strings passed in; the fingerprint functions are the part that
 * reads the disk and the registry. A fingerprint kept from the run is compared byte for byte with
 * a fresh one in StillAsTheRunLeftIt, so both have to be built in the same layout.
 */
#include "JournalTrust.h"
#include "RollbackJournal.h"
#include "../services/RegistryServices.h"
#include "../support/Handles.h"
#include <lzma.h>
#include <map>
#include <cwchar>

JournalTrust DecideJournalTrust(const JournalFolderFacts& folder, bool protectedWhenMade, bool signedRecords,
                                const wchar_t** why) {
    const wchar_t* reason = L"";
    JournalTrust trust = JOURNAL_REPLAY;
    // The order matters: the other facts start out false, so a missing folder has to be sorted out
    // before tests that would take false for a link or for changed rights. A folder whose volume
    // kept no rights is still replayed when its records are signed.
    if (!folder.exists) {
        reason = L"its folder is gone";
        trust = JOURNAL_FORGET;
    } else if (!folder.plainFolder) {
        reason = L"a file or a link stands at its folder's name";
        trust = JOURNAL_LEAVE;
    } else if (protectedWhenMade && !folder.carriesOurDescriptor) {
        // Its backups may be an administrator's only copies: never deleted unread.
        reason = L"its folder's owner or rights were changed since it was made";
        trust = JOURNAL_LEAVE;
    } else if (!protectedWhenMade && !signedRecords) {
        reason = L"its volume keeps no rights and its records carry no signature";
        trust = JOURNAL_LEAVE;
    }
    if (why) *why = reason;
    return trust;
}

namespace {

// `from` lets a caller step over a drive's own colon: with 3 for C:\a:b the search begins at `a`
// and still finds the second colon.
bool HasControlOrStream(const std::wstring& text, size_t from) {
    for (size_t i = from; i < text.size(); ++i)
        if (text[i] < 0x20 || text[i] == L':' || text[i] == L'*' || text[i] == L'?' ||
            text[i] == L'"' || text[i] == L'<' || text[i] == L'>' || text[i] == L'|')
            return true;
    return false;
}

std::wstring Text(const std::string& field) {
    return std::wstring(reinterpret_cast<const wchar_t*>(field.data()), field.size() / sizeof(wchar_t));
}

bool ListOfPlainPaths(const std::string& field, bool backups, const std::wstring& folder) {
    wbjournal::ListReader items(field);
    std::string item;
    while (items.Next(&item))
        if (backups ? !IsJournalBackup(Text(item), folder) : !IsPlainFullPath(Text(item))) return false;
    // A list that fails to read is refused, even if the items before the failure passed.
    return !items.Failed();
}

}  // namespace

bool IsPlainFullPath(const std::wstring& path) {
    size_t at = 0;
    if (path.size() >= 3 && iswalpha(path[0]) && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) {
        at = 3;
    } else if (path.size() > 2 && path[0] == L'\\' && path[1] == L'\\' && path[2] != L'?' && path[2] != L'.') {
        at = 2;  // a share: \\server\share\...
    } else {
        return false;
    }
    if (HasControlOrStream(path, at)) return false;
    // No part may step out of, or stay at, its folder.
    for (size_t start = at; start <= path.size();) {
        size_t end = path.find_first_of(L"\\/", start);
        if (end == std::wstring::npos) end = path.size();
        const std::wstring part = path.substr(start, end - start);
        if (part == L"." || part == L"..") return false;
        start = end + 1;
    }
    return true;
}

bool IsPlainTaskName(const std::wstring& name) {
    return !name.empty() && name.size() <= 200 && name != L"." && name != L".." &&
           name.find_first_of(L"\\/") == std::wstring::npos && !HasControlOrStream(name, 0);
}

bool IsJournalBackup(const std::wstring& backup, const std::wstring& folder) {
    if (folder.empty() || backup.size() <= folder.size() || _wcsnicmp(backup.c_str(), folder.c_str(), folder.size()) != 0)
        return false;
    const std::wstring name = backup.substr(folder.size());
    return name.find_first_of(L"\\/") == std::wstring::npos && name != L"." && name != L".." && !HasControlOrStream(name, 0);
}

bool RecordNamesPlainPaths(const wbjournal::Record& r, const std::wstring& folder) {
    // A field the record lacks reads as empty, which fails the path and task name checks, so a
    // short record is refused.
    auto field = [&r](size_t i) { return i < r.fields.size() ? Text(r.fields[i]) : std::wstring(); };
    switch (r.kind) {
    case JOURNAL_FILE_NEW: case JOURNAL_FOLDER_NEW: case JOURNAL_UNREGISTER: case JOURNAL_REGISTER:
    case JOURNAL_RESTART_WORK:
        return IsPlainFullPath(field(0));
    case JOURNAL_FILE_SAVED: case JOURNAL_FOLDER_SAVED:
        return IsPlainFullPath(field(0)) && IsJournalBackup(field(1), folder);
    case JOURNAL_RESTORE_SIDE: {
        // Beside its place: the place's own name with a suffix, in the same folder.
        const std::wstring path = field(0), side = field(1);
        // For C:\a\x.dll the side C:\a\x.dll.1 passes; C:\a\x.dll\y does not, as a separator
        // follows the place's name.
        return IsPlainFullPath(path) && IsPlainFullPath(side) && side.size() > path.size() &&
               _wcsnicmp(side.c_str(), path.c_str(), path.size()) == 0 &&
               side.find_first_of(L"\\/", path.size()) == std::wstring::npos;
    }
    case JOURNAL_FILES_NEW:
        return r.fields.size() >= 2 && ListOfPlainPaths(r.fields[0], false, folder) &&
               ListOfPlainPaths(r.fields[1], false, folder);
    case JOURNAL_FILES_SAVED:
        return r.fields.size() >= 2 && ListOfPlainPaths(r.fields[0], false, folder) &&
               ListOfPlainPaths(r.fields[1], true, folder);
    case JOURNAL_TASK_NEW: case JOURNAL_TASK_SAVED:
        return IsPlainTaskName(field(0));
    default:
        // A kind without a case above passes unchecked, so a new kind that names a path needs its
        // own case.
        return true;
    }
}

RestoreStep DecideRestore(const RestoreFacts& f) {
    if (f.backupExists) return RESTORE_MOVE_BACK;
    // A side file is used only when this undo made it and it is still the
    // backup it moved there: never one planted beside the place.
    if (f.sideRecorded && f.sideExists && f.sideIsTheBackup && f.restartSafe) return RESTORE_SCHEDULE_SIDE;
    return RESTORE_NOTHING;
}

bool MayRestoreThroughSide(bool sameVolume, bool restartSafe) { return sameVolume && restartSafe; }

namespace {

void PutU64(std::string* out, uint64_t v) {
    // Lowest byte first: 0x0102 goes out as 02 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) out->push_back(char((v >> (8 * i)) & 0xFF));
}

uint64_t Time(const FILETIME& t) { return uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime; }

}  // namespace

namespace {

std::string Print(DWORD attributes, DWORD sizeHigh, DWORD sizeLow, const FILETIME& written, const FILETIME& created) {
    // A folder prints like a missing file. A file gives F and three 8-byte numbers, 25 bytes, so
    // even one of size 0 differs from the empty print.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return std::string();
    std::string print = "F";
    PutU64(&print, uint64_t(sizeHigh) << 32 | sizeLow);
    PutU64(&print, Time(written));
    PutU64(&print, Time(created));
    return print;
}

std::wstring UpperText(std::wstring text) {
    // LCMapStringW fails on a length of 0. It may upper-case in place, and the invariant locale
    // gives the same map key under any user's language.
    if (!text.empty())
        LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, text.c_str(), int(text.size()), &text[0], int(text.size()));
    return text;
}

}  // namespace

std::string FileFingerprint(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::string();
    return Print(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime,
                 data.ftCreationTime);
}

std::vector<std::string> FileFingerprints(const std::vector<std::wstring>& paths) {
    std::map<std::wstring, std::map<std::wstring, std::string>> folders;  // upper-cased folder -> name -> print
    std::vector<std::string> prints;
    prints.reserve(paths.size());
    for (const std::wstring& path : paths) {
        const size_t slash = path.find_last_of(L"\\/");
        if (slash == std::wstring::npos) {
            prints.push_back(FileFingerprint(path));
            continue;
        }
        const std::wstring folder = UpperText(path.substr(0, slash));
        auto at = folders.find(folder);
        if (at == folders.end()) {
            // The entry is made before the listing, so a folder that cannot be listed is tried
            // once and its files all print as missing.
            at = folders.emplace(folder, std::map<std::wstring, std::string>()).first;
            WIN32_FIND_DATAW data;
            CFindHandle find(FindFirstFileExW((path.substr(0, slash) + L"\\*").c_str(), FindExInfoBasic, &data,
                                              FindExSearchNameMatch, nullptr, 0));
            if (find.Valid()) {
                do at->second[UpperText(data.cFileName)] = Print(data.dwFileAttributes, data.nFileSizeHigh,
                                                                 data.nFileSizeLow, data.ftLastWriteTime,
                                                                 data.ftCreationTime);
                while (FindNextFileW(find.Get(), &data));
            }
        }
        const auto file = at->second.find(UpperText(path.substr(slash + 1)));
        prints.push_back(file == at->second.end() ? std::string() : file->second);
    }
    return prints;
}

std::string RegistryValueFingerprint(HKEY root, const wchar_t* subKey, const wchar_t* name, int use64View) {
    DWORD type = 0, size = 0;
    if (QueryRegistryValue(root, subKey, name, &type, nullptr, &size, use64View) != WB_OK) return std::string();
    std::string data(size, '\0');
    if (QueryRegistryValue(root, subKey, name, &type, size ? &data[0] : nullptr, &size, use64View) != WB_OK)
        return std::string();
    // The value may have shrunk between the two queries; the size and checksum must cover only the
    // bytes the second one reported.
    data.resize(size);
    std::string print = "V";
    PutU64(&print, type);
    PutU64(&print, size);
    PutU64(&print, lzma_crc64(reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0));
    return print;
}

std::string RegistryKeyFingerprint(HKEY root, const wchar_t* subKey, int use64View, bool tree) {
    bool exists = false;
    std::string saved;
    // A key that cannot be saved prints like an absent one. Compare only prints taken with the
    // same `use64View` and `tree`, as both are passed to the save.
    if (SaveRegistryKey(root, subKey, use64View, tree, &exists, &saved) != WB_OK || !exists) return std::string();
    std::string print = "K";
    PutU64(&print, saved.size());
    PutU64(&print, lzma_crc64(reinterpret_cast<const uint8_t*>(saved.data()), saved.size(), 0));
    return print;
}

bool StillAsTheRunLeftIt(bool recorded, const std::string& after, const std::string& now) {
    // Two empty prints match: a place that was empty after the run and still is may be acted on. A
    // recorded print against an empty `now` does not match, so a file deleted since then stops the
    // step.
    return !recorded || after == kUnknownPlace || after == now;
}
