// The journal's writer, and the order of its undo; each kind's undo lives in
// the Undo*.cpp beside it, and each trust decision in JournalTrust.
#include "RollbackJournal.h"
#include "../support/ResultText.h"
#include "JournalMac.h"
#include "JournalTrust.h"
#include "JournalUndo.h"
#include "SetupEngine.h"
#include "../services/FileServices.h"
#include "../services/RegistryServices.h"
#include "../support/SetupLog.h"
#include "../support/SystemInfo.h"
#include <sddl.h>
#include <algorithm>
#include <cwchar>

using wbjournal::Record;
using wbjournal::RecordSpan;

namespace {

constexpr wchar_t kJournalFile[] = L"journal";
constexpr size_t kMaxFolderNameUnits = 64;
// A task file larger than this is not a task file.
constexpr LONGLONG kMaxTaskFileBytes = LONGLONG(1) << 20;

std::vector<std::string> Fields(const std::vector<std::wstring>& items) {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const std::wstring& item : items) out.push_back(JournalField(item));
    return out;
}

// Digits by hand: the library's number formatting would bring all of printf's
// floating-point code into the program.
std::wstring Decimal(uint32_t value) {
    wchar_t digits[11];
    size_t at = sizeof digits / sizeof digits[0];
    do {
        digits[--at] = wchar_t(L'0' + value % 10);
        value /= 10;
    } while (value);
    return std::wstring(digits + at, digits + sizeof digits / sizeof digits[0]);
}


WBRESULT LastErrorOr(WBRESULT fallback) {
    const DWORD e = GetLastError();
    return e ? WBRESULT(e) : fallback;
}

std::wstring TaskFilePath(const wchar_t* name) {
    wchar_t windows[MAX_PATH] = L"";
    GetWindowsDirectoryW(windows, MAX_PATH);
    return std::wstring(windows) + L"\\Tasks\\" + name + L".job";
}

bool ReadWholeFile(HANDLE file, LONGLONG limit, std::string* bytes) {
    LARGE_INTEGER size, zero = {};
    if (!GetFileSizeEx(file, &size) || size.QuadPart > limit || !SetFilePointerEx(file, zero, nullptr, FILE_BEGIN))
        return false;
    bytes->assign(size_t(size.QuadPart), '\0');
    for (size_t at = 0; at < bytes->size();) {
        DWORD read = 0;
        const DWORD chunk = DWORD(std::min<size_t>(bytes->size() - at, 1u << 20));
        if (!ReadFile(file, &(*bytes)[at], chunk, &read, nullptr) || read == 0) return false;
        at += read;
    }
    return true;
}

// Kinds whose undo puts back what the machine had: while such a step fails,
// the journal keeps what it holds.
bool BringsDataBack(uint16_t kind) {
    switch (kind) {
    case JOURNAL_FILE_SAVED: case JOURNAL_FILES_SAVED: case JOURNAL_FOLDER_SAVED: case JOURNAL_REG_VALUE:
    case JOURNAL_REG_KEY: case JOURNAL_CERT_REMOVED: case JOURNAL_TASK_SAVED: return true;
    default: return false;
    }
}

// Kinds whose places are settled: what the run left there is noted at the
// element's end.
bool Settleable(uint16_t kind) {
    switch (kind) {
    case JOURNAL_FILE_NEW: case JOURNAL_FILE_SAVED: case JOURNAL_FILES_NEW: case JOURNAL_FILES_SAVED:
    case JOURNAL_REG_VALUE: case JOURNAL_REG_NO_VALUE: case JOURNAL_REG_KEY: case JOURNAL_REG_NO_KEY: return true;
    default: return false;
    }
}

bool IsListRecord(uint16_t kind) { return kind == JOURNAL_FILES_NEW || kind == JOURNAL_FILES_SAVED; }

// What identifies a record's places, without the data it keeps.
Record PlaceOf(const Record& r) {
    Record place;
    place.kind = r.kind;
    const size_t keep = r.kind == JOURNAL_FILES_NEW || r.kind == JOURNAL_FILES_SAVED || r.kind == JOURNAL_FILE_NEW ||
                                r.kind == JOURNAL_FILE_SAVED
                            ? 1
                            : 4;
    place.fields.assign(r.fields.begin(), r.fields.begin() + std::min(keep, r.fields.size()));
    return place;
}

const wchar_t* KindName(uint16_t kind) {
    static const wchar_t* const names[] = {L"", L"begin", L"new file", L"replaced file", L"new folder", L"new files",
                                           L"removed folder", L"registry value", L"new registry value",
                                           L"registry key", L"new registry key", L"registration",
                                           L"unregistration", L"new site mapping", L"removed site mapping",
                                           L"new certificate", L"removed certificate", L"new task", L"replaced task",
                                           L"restart operation", L"note", L"void", L"done",
                                           L"replaced files", L"after", L"side file", L"unsettled"};
    return kind < sizeof names / sizeof names[0] ? names[kind] : L"unknown";
}

// The SID of the user this process runs as, as text; empty when unknown.
std::wstring CurrentUserSid() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return L"";
    CHandle token(raw);
    BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    if (!GetTokenInformation(token.Get(), TokenUser, buffer, size, &size)) return L"";
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) return L"";
    CLocalMem owner(text);
    return text;
}

std::wstring RegistryCoverKey(HKEY root, int use64View, const std::wstring& subKey) {
    return L"?REG" + Decimal(RegistryRootIndex(root)) + (use64View ? L"/64\\" : L"/32\\") + subKey;
}

// A path as the journal records it: full, with "." and ".." resolved, so the
// undo acts on the place the change was made; one that still is no plain
// full path (a device path) cannot be journaled, and its change is not made.
WBRESULT Recorded(const wchar_t* path, std::wstring* out) {
    if (!path || !*path) return ERR_INVALID_PARAMETER;
    wchar_t full[MAX_PATH * 2];
    const DWORD n = GetFullPathNameW(path, MAX_PATH * 2, full, nullptr);
    if (n == 0 || n >= MAX_PATH * 2) return ERR_INVALID_PARAMETER;
    *out = full;
    return IsPlainFullPath(*out) ? WB_OK : ERR_INVALID_PARAMETER;
}

bool ReadAt(const std::string& bytes, const RecordSpan& span, Record* r) {
    return wbjournal::ReadRecord(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), span, r);
}

}  // namespace

std::wstring JournalText(const std::string& field) {
    return std::wstring(reinterpret_cast<const wchar_t*>(field.data()), field.size() / sizeof(wchar_t));
}

std::wstring JournalText(const Record& r, size_t index) {
    return index < r.fields.size() ? JournalText(r.fields[index]) : std::wstring();
}

std::string JournalField(const std::wstring& text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

std::wstring UpperPath(std::wstring text) {
    if (!text.empty())
        LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, text.c_str(), int(text.size()), &text[0], int(text.size()));
    return text;
}

std::wstring JournalFolderName(const wchar_t* productCode) {
    std::wstring name;
    for (const wchar_t* p = productCode ? productCode : L""; *p && name.size() < kMaxFolderNameUnits; ++p) {
        const wchar_t c = *p;
        const bool plain = (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') ||
                           c == L'{' || c == L'}' || c == L'-' || c == L'_';
        name += plain ? c : L'_';
    }
    return name.empty() ? L"_" : name;
}

std::wstring CRollbackJournal::FolderOf(const wchar_t* productCode) {
    JournalEntry entry;
    return ReadJournalEntry(productCode, &entry) == WB_OK ? entry.folder : std::wstring();
}

std::wstring CRollbackJournal::FileOf(const wchar_t* productCode) {
    const std::wstring folder = FolderOf(productCode);
    return folder.empty() ? folder : folder + kJournalFile;
}

CRollbackJournal::~CRollbackJournal() {
    if (ChangeJournal() == this) SetChangeJournal(nullptr);
}

WBRESULT CRollbackJournal::Begin(const wchar_t* productCode, JournalRecovery* pending) {
    JournalEntry entry;
    if (ReadJournalEntry(productCode, &entry) != ERROR_FILE_NOT_FOUND) {
        // Recovery runs at start; an entry still here is a journal that could
        // not be followed or completed: never written over, nor forgotten.
        JournalRecovery recovery;
        RecoverInterrupted(productCode, &recovery);
        if (ReadJournalEntry(productCode, &entry) != ERROR_FILE_NOT_FOUND) {
            if (pending) *pending = recovery;
            return ERR_JOURNAL_PENDING;
        }
    }
    m_productCode = productCode ? productCode : L"";
    m_key = journalmac::NewKey();
    entry = JournalEntry();
    entry.key = m_key;
    // The entry names the folder before it is made: a kill in between leaves
    // an entry whose folder is gone (forgotten at the next start), never a
    // folder that nothing names.
    WBRESULT r = ERROR_ALREADY_EXISTS;
    for (int attempt = 0; attempt < 16 && r == ERROR_ALREADY_EXISTS; ++attempt) {
        entry.folder = NewJournalFolderName(L"");
        entry.protectedWhenMade = false;
        if (entry.folder.empty()) return ERR_NOT_FOUND;
        r = WriteJournalEntry(productCode, entry);
        if (r == WB_OK) r = MakeJournalFolder(entry.folder, &entry.protectedWhenMade);
    }
    if (r != WB_OK) {
        RemoveJournalEntry(productCode);
        return r;
    }
    m_folder = entry.folder;
    if (entry.protectedWhenMade) r = WriteJournalEntry(productCode, entry);
    if (r == WB_OK) {
        m_file.Reset(CreateFileW((m_folder + kJournalFile).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!m_file) r = LastErrorOr(ERR_OPEN_FAILED);
    }
    m_count = 0;
    m_bytes = 0;
    m_lastTag.clear();
    m_covered.clear();
    m_unsettled.clear();
    m_settleable.clear();
    m_lastPrints.clear();
    m_restartPlaces.clear();
    if (r == WB_OK) {
        Record begin;
        begin.kind = JOURNAL_BEGIN;
        begin.fields = Fields({m_productCode, CurrentUserSid()});
        r = Append(begin, true);
    }
    if (r != WB_OK) RemoveAll();
    return r;
}

WBRESULT CRollbackJournal::Append(const Record& record, bool flush) {
    if (!m_file) return ERR_GENERAL_FAILURE;
    std::string bytes = wbjournal::EncodeRecord(record);
    std::string tag;
    if (!m_key.empty()) {
        // Signed, and chained to the record before it: none can be changed,
        // left out or moved without the next start seeing it.
        if (!journalmac::Tag(m_key, m_lastTag, bytes, &tag)) return ERR_GENERAL_FAILURE;
        Record tagged = record;
        tagged.fields.push_back(tag);
        bytes = wbjournal::EncodeRecord(tagged);
    }
    // A journal the reader would refuse is never written.
    if (m_bytes + bytes.size() > wbjournal::kMaxJournalBytes || bytes.size() > wbjournal::kMaxRecordBytes + 12 ||
        record.fields.size() + 1 > wbjournal::kMaxFields)
        return ERR_BUFFER_OVERFLOW;
    DWORD written = 0;
    WBRESULT failed = WB_OK;
    if (!WriteFile(m_file.Get(), bytes.data(), DWORD(bytes.size()), &written, nullptr) || written != bytes.size())
        failed = LastErrorOr(ERR_GENERAL_FAILURE);
    // Write-ahead: on disk before the change it describes is made.
    else if (flush && !FlushFileBuffers(m_file.Get()))
        failed = LastErrorOr(ERR_GENERAL_FAILURE);
    if (failed != WB_OK) {
        // Nothing of it stays: the next record follows the last whole one, its tag chained to that one's.
        LARGE_INTEGER end;
        end.QuadPart = LONGLONG(m_bytes);
        SetFilePointerEx(m_file.Get(), end, nullptr, FILE_BEGIN);
        SetEndOfFile(m_file.Get());
        return failed;
    }
    m_bytes += bytes.size();
    if (!tag.empty()) m_lastTag = tag;
    if (Settleable(record.kind)) {
        m_settleable[m_count] = PlaceOf(record);
        m_unsettled.insert(m_count);
    }
    ++m_count;
    return WB_OK;
}

bool CRollbackJournal::Covered(const std::wstring& key) {
    const auto at = m_covered.find(UpperPath(key));
    if (at == m_covered.end()) return false;
    // Touched again: what the run leaves there now is noted anew; until then
    // what was noted does not count. Should that not be written, the place
    // is recorded anew instead (a second record of it undoes just as well).
    if (m_lastPrints.count(at->second) && Unsettle({at->second}) != WB_OK) return false;
    const auto place = m_settleable.find(at->second);
    if (place != m_settleable.end()) m_unsettled.insert(at->second);
    return true;
}

WBRESULT CRollbackJournal::Unsettle(const std::vector<uint32_t>& records) {
    std::vector<std::string> indexes;
    for (uint32_t index : records) indexes.push_back(wbjournal::NumberField(index));
    Record r;
    r.kind = JOURNAL_UNSETTLED;
    r.fields = {wbjournal::ListField(indexes)};
    const WBRESULT result = Append(r, true);
    if (result == WB_OK)
        for (uint32_t index : records) m_lastPrints.erase(index);
    return result;
}

void CRollbackJournal::BeginElement() {
    std::vector<uint32_t> trees;
    for (const auto& print : m_lastPrints) {
        const auto place = m_settleable.find(print.first);
        if (place != m_settleable.end() && (place->second.kind == JOURNAL_REG_NO_KEY ||
                                            (place->second.kind == JOURNAL_REG_KEY &&
                                             wbjournal::FieldNumber(place->second, 3) != 0)))
            trees.push_back(print.first);
    }
    if (!trees.empty() && Unsettle(trees) != WB_OK)
        LogLine("rollback: the keys' notes could not be set aside: an undo after a kill leaves them as they are then");
}

void CRollbackJournal::Cover(const std::wstring& key, uint32_t record) { m_covered[UpperPath(key)] = record; }

std::wstring CRollbackJournal::NextBackup() { return m_folder + L"b" + Decimal(m_count); }

std::string CRollbackJournal::PlaceFingerprint(const std::wstring& path) const {
    return m_restartPlaces.count(UpperPath(path)) ? std::string(kUnknownPlace) : FileFingerprint(path);
}

std::string CRollbackJournal::AfterState(uint32_t, const Record& r) const {
    if (IsListRecord(r.kind)) {
        std::vector<std::wstring> paths;
        if (!r.fields.empty()) {
            wbjournal::ListReader items(r.fields[0]);
            std::string item;
            while (items.Next(&item)) paths.push_back(JournalText(item));
        }
        std::vector<std::string> prints = FileFingerprints(paths);
        for (size_t i = 0; i < paths.size() && !m_restartPlaces.empty(); ++i)
            if (m_restartPlaces.count(UpperPath(paths[i]))) prints[i] = kUnknownPlace;
        return wbjournal::ListField(prints);
    }
    if (r.kind == JOURNAL_FILE_NEW || r.kind == JOURNAL_FILE_SAVED) return PlaceFingerprint(JournalText(r, 0));
    std::wstring key = JournalText(r, 2);
    const HKEY root = RecordRegistryRoot(r, &key, L"");
    const int view = int(wbjournal::FieldNumber(r, 1));
    switch (r.kind) {
    case JOURNAL_REG_VALUE:
    case JOURNAL_REG_NO_VALUE: return RegistryValueFingerprint(root, key.c_str(), JournalText(r, 3).c_str(), view);
    case JOURNAL_REG_KEY: return RegistryKeyFingerprint(root, key.c_str(), view, wbjournal::FieldNumber(r, 3) != 0);
    default: return RegistryKeyFingerprint(root, key.c_str(), view, true);
    }
}

void CRollbackJournal::Settle() {
    if (!m_file) {
        m_unsettled.clear();
        return;
    }
    CWow64RedirectionOff redirection;
    // Indexes only: a folder copy's record names thousands of places, and is
    // looked up, never copied, each time one of them is touched.
    std::set<uint32_t> unsettled;
    unsettled.swap(m_unsettled);
    // A key the run made or kept whole may have gained subkeys from what the
    // journal does not see (a component's own registration): what the run
    // leaves under it is the run's, so trees are noted again each time.
    for (const auto& place : m_settleable)
        if (place.second.kind == JOURNAL_REG_NO_KEY ||
            (place.second.kind == JOURNAL_REG_KEY && wbjournal::FieldNumber(place.second, 3) != 0))
            unsettled.insert(place.first);
    for (const uint32_t index : unsettled) {
        const auto found = m_settleable.find(index);
        if (found == m_settleable.end()) continue;
        const auto& place = *found;
        std::string print = AfterState(place.first, place.second);
        const auto last = m_lastPrints.find(place.first);
        if (last != m_lastPrints.end() && last->second == print) continue;  // nothing new to note
        Record after;
        after.kind = JOURNAL_AFTER;
        after.fields = {wbjournal::NumberField(place.first), print};
        // Not write-ahead: without it, an undo acts as it would on a place the
        // run was changing when it stopped. One that cannot be written leaves
        // the place so.
        if (Append(after, false) != WB_OK) {
            LogLine("rollback: what the run left is not noted for record %u", place.first);
            continue;
        }
        m_lastPrints[place.first] = std::move(print);
    }
}

WBRESULT CRollbackJournal::SaveFile(const wchar_t* raw, bool keepInPlace) {
    std::wstring full;
    WBRESULT result = Recorded(raw, &full);
    if (result != WB_OK) return result;
    const wchar_t* path = full.c_str();
    // An earlier record already brings this path back to its first state.
    if (Covered(path)) return WB_OK;
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return NoteNewFile(path);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return ERR_INVALID_PARAMETER;
    const std::wstring backup = NextBackup();
    const uint32_t index = m_count;
    Record r;
    r.kind = JOURNAL_FILE_SAVED;
    r.fields = Fields({path, backup});
    result = Append(r, true);
    if (result != WB_OK) return result;
    result = KeepFile(path, backup, keepInPlace);
    if (result == WB_OK) Cover(path, index);
    return result;
}

WBRESULT CRollbackJournal::KeepFile(const wchar_t* path, const std::wstring& backup, bool keepInPlace) {
    // Moved where the volume allows (no bytes copied); otherwise copied,
    // under another name until complete: a copy cut short by a kill is never
    // taken for the file.
    if (!keepInPlace && MoveFileExW(path, backup.c_str(), 0)) return WB_OK;
    const std::wstring part = backup + L".part";
    if (!CopyFileW(path, part.c_str(), TRUE) || !MoveFileExW(part.c_str(), backup.c_str(), 0))
        return LastErrorOr(ERR_GENERAL_FAILURE);
    return WB_OK;
}

WBRESULT CRollbackJournal::SaveFiles(const std::vector<std::wstring>& raw) {
    std::vector<std::wstring> paths(raw.size()), kept, backups;
    for (size_t i = 0; i < raw.size(); ++i) {
        const WBRESULT r = Recorded(raw[i].c_str(), &paths[i]);
        if (r != WB_OK) return r;
    }
    for (const std::wstring& p : paths) {
        const DWORD attributes = GetFileAttributesW(p.c_str());
        if (Covered(p) || attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        kept.push_back(p);
        backups.push_back(m_folder + L"b" + Decimal(m_count) + L"_" + Decimal(uint32_t(kept.size())));
    }
    if (kept.empty()) return WB_OK;
    const uint32_t index = m_count;
    Record r;
    r.kind = JOURNAL_FILES_SAVED;
    r.fields = {wbjournal::ListField(Fields(kept)), wbjournal::ListField(Fields(backups))};
    const WBRESULT result = Append(r, true);
    if (result != WB_OK) return result;
    for (size_t i = 0; i < kept.size(); ++i) {
        const WBRESULT k = KeepFile(kept[i].c_str(), backups[i], false);
        if (k != WB_OK) return k;
        Cover(kept[i], index);
    }
    return WB_OK;
}

WBRESULT CRollbackJournal::SaveFolder(const wchar_t* raw) {
    std::wstring full;
    const WBRESULT recorded = Recorded(raw, &full);
    if (recorded != WB_OK) return recorded;
    const wchar_t* path = full.c_str();
    if (Covered(path)) return WB_OK;
    // What an earlier record brings back below the folder goes with the
    // folder now: a later change there is recorded anew.
    const std::wstring below = UpperPath(path) + L"\\";
    for (auto it = m_covered.lower_bound(below); it != m_covered.end() && it->first.compare(0, below.size(), below) == 0;)
        it = m_covered.erase(it);
    const std::wstring backup = m_folder + L"d" + Decimal(m_count);
    const uint32_t index = m_count;
    Record r;
    r.kind = JOURNAL_FOLDER_SAVED;
    r.fields = Fields({path, backup});
    const WBRESULT result = Append(r, true);
    if (result != WB_OK) return result;
    // A folder moves whole or not at all: one that cannot (another volume,
    // a file in it in use) is not removed in a run that can be rolled back.
    if (!MoveFileExW(path, backup.c_str(), 0)) return LastErrorOr(ERR_GENERAL_FAILURE);
    Cover(path, index);
    return WB_OK;
}

WBRESULT CRollbackJournal::AppendText(JournalKind kind, const wchar_t* text) {
    Record r;
    r.kind = kind;
    r.fields = Fields({text});
    return Append(r, true);
}

WBRESULT CRollbackJournal::NoteNew(JournalKind kind, const wchar_t* raw) {
    std::wstring path;
    WBRESULT result = Recorded(raw, &path);
    if (result != WB_OK) return result;
    if (Covered(path)) return WB_OK;
    const uint32_t index = m_count;
    result = AppendText(kind, path.c_str());
    if (result == WB_OK) Cover(path, index);
    return result;
}

WBRESULT CRollbackJournal::NoteNewFile(const wchar_t* path) { return NoteNew(JOURNAL_FILE_NEW, path); }

WBRESULT CRollbackJournal::NoteNewFolder(const wchar_t* path) { return NoteNew(JOURNAL_FOLDER_NEW, path); }

WBRESULT CRollbackJournal::NoteNewFiles(const std::vector<std::wstring>& rawFiles,
                                        const std::vector<std::wstring>& rawFolders) {
    std::vector<std::wstring> files(rawFiles.size()), folders(rawFolders.size());
    for (size_t i = 0; i < files.size(); ++i)
        if (Recorded(rawFiles[i].c_str(), &files[i]) != WB_OK) return ERR_INVALID_PARAMETER;
    for (size_t i = 0; i < folders.size(); ++i)
        if (Recorded(rawFolders[i].c_str(), &folders[i]) != WB_OK) return ERR_INVALID_PARAMETER;
    std::vector<std::string> newFiles, newFolders;
    std::vector<std::wstring> added;
    for (const std::wstring& f : files)
        if (!Covered(f)) {
            newFiles.push_back(JournalField(f));
            added.push_back(f);
        }
    for (const std::wstring& f : folders)
        if (!Covered(f)) {
            newFolders.push_back(JournalField(f));
            added.push_back(f);
        }
    if (newFiles.empty() && newFolders.empty()) return WB_OK;
    const uint32_t index = m_count;
    Record r;
    r.kind = JOURNAL_FILES_NEW;
    r.fields = {wbjournal::ListField(newFiles), wbjournal::ListField(newFolders)};
    const WBRESULT result = Append(r, true);
    if (result != WB_OK) return result;
    // Only what this record keeps: a place an older record keeps stays its.
    for (const std::wstring& f : added) Cover(f, index);
    return WB_OK;
}

bool CRollbackJournal::KeyCovered(HKEY root, int use64View, const std::wstring& subKey) {
    for (size_t end = 0; end <= subKey.size(); ++end)
        if ((end == subKey.size() || subKey[end] == L'\\') &&
            Covered(RegistryCoverKey(root, use64View, subKey.substr(0, end))))
            return true;
    return false;
}

WBRESULT CRollbackJournal::SaveRegistryKey(HKEY root, const wchar_t* subKey, int use64View, bool tree) {
    const std::wstring path = subKey ? subKey : L"";
    if (KeyCovered(root, use64View, path)) return WB_OK;
    Record r;
    r.fields = {wbjournal::NumberField(RegistryRootIndex(root)), wbjournal::NumberField(use64View ? 1 : 0)};
    const std::wstring missing = FirstMissingKey(root, path.c_str(), use64View);
    std::wstring covered;
    if (!missing.empty()) {
        r.kind = JOURNAL_REG_NO_KEY;
        r.fields.push_back(JournalField(missing));
        covered = missing;
    } else {
        bool exists = false;
        std::string saved;
        const WBRESULT s = ::SaveRegistryKey(root, path.c_str(), use64View, tree, &exists, &saved);
        if (s != WB_OK) return s;
        r.kind = JOURNAL_REG_KEY;
        r.fields.push_back(JournalField(path));
        r.fields.push_back(wbjournal::NumberField(tree ? 1 : 0));
        r.fields.push_back(saved);
        if (tree) covered = path;
    }
    const uint32_t index = m_count;
    const WBRESULT result = Append(r, true);
    if (result == WB_OK && !covered.empty()) Cover(RegistryCoverKey(root, use64View, covered), index);
    return result;
}

WBRESULT CRollbackJournal::SaveRegistryValue(HKEY root, const wchar_t* subKey, const wchar_t* valueName, int use64View) {
    const std::wstring path = subKey ? subKey : L"", name = valueName ? valueName : L"";
    if (!FirstMissingKey(root, path.c_str(), use64View).empty()) return SaveRegistryKey(root, path.c_str(), use64View, true);
    if (KeyCovered(root, use64View, path)) return WB_OK;
    const std::wstring valueKey = RegistryCoverKey(root, use64View, path) + L"\\?" + name;
    if (Covered(valueKey)) return WB_OK;
    Record r;
    r.fields = {wbjournal::NumberField(RegistryRootIndex(root)), wbjournal::NumberField(use64View ? 1 : 0),
                JournalField(path), JournalField(name)};
    DWORD type = 0, size = 0;
    WBRESULT q = QueryRegistryValue(root, path.c_str(), name.c_str(), &type, nullptr, &size, use64View);
    if (q == ERROR_FILE_NOT_FOUND) {
        r.kind = JOURNAL_REG_NO_VALUE;
    } else if (q != WB_OK) {
        return q;
    } else {
        if (size > wbjournal::kMaxRecordBytes / 2) return ERR_BUFFER_OVERFLOW;
        std::string data(size, '\0');
        q = QueryRegistryValue(root, path.c_str(), name.c_str(), &type, size ? &data[0] : nullptr, &size, use64View);
        if (q != WB_OK) return q;
        data.resize(size);
        r.kind = JOURNAL_REG_VALUE;
        r.fields.push_back(wbjournal::NumberField(type));
        r.fields.push_back(data);
    }
    const uint32_t index = m_count;
    const WBRESULT result = Append(r, true);
    if (result == WB_OK) Cover(valueKey, index);
    return result;
}

WBRESULT CRollbackJournal::NoteRegistration(const wchar_t* raw, int is64Bit, bool again) {
    std::wstring path;
    const WBRESULT recorded = Recorded(raw, &path);
    if (recorded != WB_OK) return recorded;
    // The component's bytes as they are now: the undo runs its registration
    // only on these very bytes, never on a file put there since.
    std::string tag;
    CFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file || (!m_key.empty() && !journalmac::FileTag(m_key, file.Get(), &tag))) return LastErrorOr(ERR_OPEN_FAILED);
    Record r;
    r.kind = again ? JOURNAL_REGISTER : JOURNAL_UNREGISTER;
    r.fields = {JournalField(path), wbjournal::NumberField(is64Bit ? 1 : 0), tag};
    return Append(r, true);
}

WBRESULT CRollbackJournal::NoteZoneMapping(const wchar_t* site, bool added) {
    return AppendText(added ? JOURNAL_ZONE_ADDED : JOURNAL_ZONE_REMOVED, site);
}

WBRESULT CRollbackJournal::NoteCertificateAdded(const wchar_t* storeName, const std::string& der) {
    Record r;
    r.kind = JOURNAL_CERT_ADDED;
    r.fields = {JournalField(storeName), der};
    return Append(r, true);
}

WBRESULT CRollbackJournal::NoteCertificateRemoved(const wchar_t* storeName, const std::string& serialized) {
    Record r;
    r.kind = JOURNAL_CERT_REMOVED;
    r.fields = {JournalField(storeName), serialized};
    return Append(r, true);
}

WBRESULT CRollbackJournal::SaveTask(const wchar_t* name, bool exists) {
    const std::wstring key = L"?TASK\\" + std::wstring(name);
    if (Covered(key)) return WB_OK;
    if (!IsPlainTaskName(name)) return ERR_INVALID_PARAMETER;  // a name that would leave the tasks folder
    Record r;
    r.fields = Fields({name});
    CFileHandle file(exists ? CreateFileW(TaskFilePath(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                            : INVALID_HANDLE_VALUE);
    if (exists && !file) return LastErrorOr(ERR_NOT_FOUND);  // a task this journal cannot keep
    if (file) {
        std::string bytes;
        if (!ReadWholeFile(file.Get(), kMaxTaskFileBytes, &bytes)) return ERR_INVALID_DATA;
        r.kind = JOURNAL_TASK_SAVED;
        r.fields.push_back(bytes);
    } else {
        r.kind = JOURNAL_TASK_NEW;
    }
    const uint32_t index = m_count;
    const WBRESULT result = Append(r, true);
    if (result == WB_OK) Cover(key, index);
    return result;
}

WBRESULT CRollbackJournal::NoteRestartWork(const wchar_t* raw) {
    std::wstring full;
    const WBRESULT recorded = Recorded(raw, &full);
    if (recorded != WB_OK) return recorded;
    const wchar_t* path = full.c_str();
    // A place the restart changes is not the run's to fingerprint: after a
    // restart it holds what the restart put there.
    m_restartPlaces.insert(UpperPath(full));
    // What was waiting on the path before is another program's: the undo
    // withdraws only what the run adds.
    std::vector<std::string> before;
    for (const std::wstring& item : RestartOperationsOn(path)) before.push_back(JournalField(item));
    Record r;
    r.kind = JOURNAL_RESTART_WORK;
    r.fields = {JournalField(path), wbjournal::ListField(before)};
    return Append(r, true);
}

WBRESULT CRollbackJournal::NoteNotUndone(const wchar_t* what) { return AppendText(JOURNAL_NOT_UNDONE, what); }

WBRESULT CRollbackJournal::VoidLast() {
    if (m_count == 0) return ERR_GENERAL_FAILURE;
    Record r;
    r.kind = JOURNAL_VOID;
    r.fields = {wbjournal::NumberField(m_count - 1)};
    return Append(r, true);
}

WBRESULT CRollbackJournal::UndoRecords(const std::string& bytes, const std::vector<RecordSpan>& spans,
                                       const std::wstring& otherUser, bool afterTheRun) {
    // The undo's own changes are not journaled, and paths are the ones the
    // actions used: with file-system redirection off.
    if (ChangeJournal() == this) SetChangeJournal(nullptr);
    CWow64RedirectionOff redirection;
    UndoContext context;
    context.folder = m_folder;
    context.otherUser = otherUser;
    context.key = m_key;
    context.journal = this;
    // The marks first: what is done, what the run left where, the side files made.
    std::vector<bool> settled(spans.size(), false);
    std::map<uint32_t, std::string> after;
    for (const RecordSpan& span : spans) {
        if (span.kind != JOURNAL_DONE && span.kind != JOURNAL_VOID && span.kind != JOURNAL_AFTER &&
            span.kind != JOURNAL_RESTORE_SIDE && span.kind != JOURNAL_UNSETTLED)
            continue;
        Record r;
        if (!ReadAt(bytes, span, &r)) continue;
        const uint32_t index = wbjournal::FieldNumber(r, 0);
        if (span.kind == JOURNAL_AFTER) {
            if (afterTheRun && r.fields.size() >= 2) after[index] = r.fields[1];
        } else if (span.kind == JOURNAL_UNSETTLED) {
            if (r.fields.empty()) continue;
            wbjournal::ListReader indexes(r.fields[0]);
            std::string item;
            while (indexes.Next(&item)) {
                wbjournal::Record one;
                one.fields = {item};
                after.erase(wbjournal::FieldNumber(one, 0));
            }
        } else if (span.kind == JOURNAL_RESTORE_SIDE) {
            if (r.fields.size() >= 3 && RecordNamesPlainPaths(r, m_folder))
                context.sides[UpperPath(JournalText(r, 0))] = {JournalText(r, 1), r.fields[2]};
        } else if (index < spans.size()) {
            settled[index] = true;
        }
    }
    WBRESULT first = WB_OK;
    unsigned undone = 0, failed = 0;
    for (size_t i = spans.size(); i-- > 0;) {
        const uint16_t kind = spans[i].kind;
        if (settled[i] || kind == JOURNAL_BEGIN || kind == JOURNAL_DONE || kind == JOURNAL_VOID ||
            kind == JOURNAL_AFTER || kind == JOURNAL_RESTORE_SIDE || kind == JOURNAL_UNSETTLED)
            continue;
        Record r;
        WBRESULT result = ReadAt(bytes, spans[i], &r) ? WB_OK : ERR_INVALID_DATA;
        if (result == WB_OK && !RecordNamesPlainPaths(r, m_folder)) {
            LogLine("rollback: the %ls record %u names a place no run writes: not undone", KindName(kind), unsigned(i));
            result = ERR_INVALID_DATA;
        }
        if (result == WB_OK) {
            UndoAfter placed;
            const auto a = after.find(uint32_t(i));
            if (a != after.end()) {
                placed.recorded = true;
                if (IsListRecord(kind)) {
                    wbjournal::ListReader items(a->second);
                    std::string item;
                    while (items.Next(&item)) placed.prints.push_back(item);
                } else {
                    placed.print = a->second;
                }
            }
            if (IsFileRecord(kind)) result = UndoFileRecord(r, placed, context);
            else if (IsRegistryRecord(kind)) result = UndoRegistryRecord(r, placed, context);
            else result = UndoSystemRecord(r, context);
        }
        if (result == WB_OK) {
            ++undone;
        } else {
            ++failed;
            LogLine("rollback: %ls %ls could not be undone: 0x%08X (%ls)", KindName(kind), JournalText(r, 0).c_str(), result,
                    LogCause(result).c_str());
            // What the journal keeps is never thrown away: the step stays to do.
            if (BringsDataBack(kind)) {
                if (first == WB_OK) first = result;
                continue;
            }
        }
        // Every step is repeatable; this mark only spares repeating it.
        Record done;
        done.kind = JOURNAL_DONE;
        done.fields = {wbjournal::NumberField(uint32_t(i))};
        Append(done, true);
    }
    LogLine("rollback: %u changes undone, %u could not be", undone, failed);
    return first;
}

void CRollbackJournal::RemoveAll() {
    m_file.Close();
    m_unsettled.clear();
    m_settleable.clear();
    if (m_folder.empty()) return;
    CWow64RedirectionOff redirection;
    // The journal file goes first: without it nothing is undone again. Should
    // it stay, the entry goes all the same, so a completed run is never
    // undone; the folder then stays, named in the log.
    if (!DeleteFileW((m_folder + kJournalFile).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        LogLine("rollback journal %ls could not be removed: 0x%08X", m_folder.c_str(), GetLastError());
        RemoveJournalEntry(m_productCode.c_str());
        m_folder.clear();
        return;
    }
    // By handle only, and nothing for the restart: what the folder holds may
    // be a user's folder kept as it was, links included.
    std::vector<std::wstring> left;
    const WBRESULT r = DeleteDirectoryTreeWithoutRestart(m_folder.c_str(), &left);
    if (r != WB_OK) {
        LogLine("rollback journal %ls could not be removed whole: 0x%08X", m_folder.c_str(), r);
        for (const std::wstring& l : left) LogLine("rollback: left in place: %ls", l.c_str());
    }
    // The entry last: a start after a kill before this finds the journal file
    // gone and only removes what is left.
    RemoveJournalEntry(m_productCode.c_str());
    m_folder.clear();
}

WBRESULT CRollbackJournal::Undo() {
    if (!m_file) return ERR_GENERAL_FAILURE;
    std::string bytes;
    if (!ReadWholeFile(m_file.Get(), LONGLONG(wbjournal::kMaxJournalBytes), &bytes)) return LastErrorOr(ERR_INVALID_DATA);
    LARGE_INTEGER zero = {};
    SetFilePointerEx(m_file.Get(), zero, nullptr, FILE_END);
    // This run wrote every record, and held the file without write sharing since.
    const std::vector<RecordSpan> spans =
        wbjournal::IndexRecords(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), nullptr);
    LogLine("rollback: undoing the run's changes (%u records)", unsigned(spans.size()));
    // Right after the run nothing but the run has changed its places: what a
    // program it started did to them is the run's too.
    const WBRESULT r = UndoRecords(bytes, spans, L"", false);
    Finish(r);
    return r;
}

void CRollbackJournal::Finish(WBRESULT undone) {
    if (undone == WB_OK) {
        RemoveAll();
        return;
    }
    m_file.Close();
    LogLine("rollback: the journal stays in %ls with what it could not put back; the next start tries again",
            m_folder.c_str());
    m_folder.clear();
}

void CRollbackJournal::Discard() {
    if (ChangeJournal() == this) SetChangeJournal(nullptr);
    if (!m_file) return;
    RemoveAll();
    LogLine("rollback journal removed: the run succeeded");
}

WBRESULT CRollbackJournal::OpenExisting(const JournalEntry& entry, std::string* bytes, std::vector<RecordSpan>* spans) {
    m_file.Reset(CreateFileW((entry.folder + kJournalFile).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!m_file) return LastErrorOr(ERR_OPEN_FAILED);
    m_folder = entry.folder;
    m_key = entry.key;
    if (!ReadWholeFile(m_file.Get(), LONGLONG(wbjournal::kMaxJournalBytes), bytes)) return ERR_BUFFER_OVERFLOW;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes->data());
    *spans = wbjournal::IndexRecords(data, bytes->size(), nullptr);
    // Only what this program signed counts: the reading ends at the first
    // record whose tag fails (one cut short by the kill, or anyone's forgery).
    size_t kept = 0, used = 0;
    m_lastTag.clear();
    for (; kept < spans->size(); ++kept) {
        const RecordSpan& span = (*spans)[kept];
        if (!m_key.empty()) {
            Record r;
            std::string tag;
            if (!wbjournal::ReadRecord(data, bytes->size(), span, &r) || r.fields.empty()) break;
            const std::string stored = r.fields.back();
            r.fields.pop_back();
            if (!journalmac::Tag(m_key, m_lastTag, wbjournal::EncodeRecord(r), &tag) || !journalmac::SameTag(tag, stored))
                break;
            m_lastTag = tag;
        }
        used = span.offset + span.size;
    }
    if (kept < spans->size())
        LogLine("rollback: the journal's records end at %u of %u: the rest was cut short or is not this program's",
                unsigned(kept), unsigned(spans->size()));
    spans->resize(kept);
    // What follows goes, so the marks written now follow whole, signed records.
    LARGE_INTEGER end;
    end.QuadPart = LONGLONG(used);
    if (!SetFilePointerEx(m_file.Get(), end, nullptr, FILE_BEGIN) || !SetEndOfFile(m_file.Get()))
        return LastErrorOr(ERR_GENERAL_FAILURE);
    m_bytes = used;
    m_count = uint32_t(spans->size());
    return WB_OK;
}

WBRESULT CRollbackJournal::RecoverInterrupted(const wchar_t* productCode, JournalRecovery* recovery) {
    *recovery = JournalRecovery();
    JournalEntry entry;
    const WBRESULT read = ReadJournalEntry(productCode, &entry);
    if (read == ERROR_FILE_NOT_FOUND) return WB_OK;
    CWow64RedirectionOff redirection;
    recovery->found = true;
    recovery->folder = entry.folder;
    auto leave = [recovery](const std::wstring& why) {
        recovery->pending = true;
        recovery->reason = why;
        LogLine("rollback: the journal of an interrupted run in %ls is left as it is: %ls", recovery->folder.c_str(),
                why.c_str());
        return ERR_JOURNAL_PENDING;
    };
    if (read == ERR_NOT_FOUND) {  // killed while its entry was written: no journal was begun
        LogLine("rollback: an entry written in part names no journal: removed");
        RemoveJournalEntry(productCode);
        recovery->found = false;
        return WB_OK;
    }
    if (read != WB_OK) return leave(L"its entry cannot be read");
    const wchar_t* why = L"";
    const JournalTrust trust =
        DecideJournalTrust(ExamineJournalFolder(entry.folder), entry.protectedWhenMade, !entry.key.empty(), &why);
    if (trust == JOURNAL_FORGET) {
        LogLine("rollback: the journal of an interrupted run in %ls is gone: its entry is removed", entry.folder.c_str());
        RemoveJournalEntry(productCode);
        recovery->found = false;
        return WB_OK;
    }
    if (trust == JOURNAL_LEAVE) return leave(why);
    CRollbackJournal journal;
    journal.m_productCode = productCode ? productCode : L"";
    std::string bytes;
    std::vector<RecordSpan> spans;
    const WBRESULT opened = journal.OpenExisting(entry, &bytes, &spans);
    if (opened == ERROR_SHARING_VIOLATION) {
        LogLine("rollback: the journal in %ls belongs to a running setup: left to it", entry.folder.c_str());
        recovery->found = false;
        return WB_OK;
    }
    if (opened == ERROR_FILE_NOT_FOUND) {  // killed before its journal file was made
        journal.m_folder = entry.folder;
        journal.RemoveAll();
        recovery->found = false;
        return WB_OK;
    }
    if (opened != WB_OK) {
        journal.m_file.Close();
        return leave(L"its journal file cannot be read");
    }
    Record begin;
    if (spans.empty()) {  // killed before its first record, or none of them ours: nothing to undo
        journal.RemoveAll();
        recovery->found = false;
        return WB_OK;
    }
    if (spans[0].kind != JOURNAL_BEGIN || !ReadAt(bytes, spans[0], &begin) ||
        _wcsicmp(JournalText(begin, 0).c_str(), productCode ? productCode : L"") != 0) {
        journal.m_file.Close();
        // Two product codes whose entry names meet: never one's undo for the other.
        return leave(L"it begins with another product's code");
    }
    LogLine("rollback: a run of this product was interrupted: undoing its changes (%u records)", unsigned(spans.size()));
    // A run by another user: that user's keys are reached by the SID it recorded.
    std::wstring otherUser;
    {
        const std::wstring sid = JournalText(begin, 1), self = CurrentUserSid();
        if (!sid.empty() && !self.empty() && _wcsicmp(sid.c_str(), self.c_str()) != 0) otherUser = sid;
    }
    const WBRESULT r = journal.UndoRecords(bytes, spans, otherUser, true);
    journal.Finish(r);
    LogLine("rollback: the interrupted run's changes are undone: 0x%08X", r);
    if (r != WB_OK) return leave(L"some of its changes could not be undone yet (see the lines above)");
    recovery->undone = true;
    return WB_OK;
}
