#include "RollbackJournal.h"
#include "SetupEngine.h"
#include "../services/CertificateStore.h"
#include "../services/FileServices.h"
#include "../services/RegistryServices.h"
#include "../services/ShellServices.h"
#include "../support/SetupLog.h"
#include "../support/SystemInfo.h"
#include <shlobj.h>
#include <sddl.h>
#include <algorithm>
#include <cwchar>

using wbjournal::Record;

namespace {

constexpr wchar_t kJournalFile[] = L"journal";
constexpr wchar_t kFolderPrefix[] = L"WbSetupRollback_";
constexpr size_t kMaxFolderNameUnits = 64;
// A task file larger than this is not a task file.
constexpr LONGLONG kMaxTaskFileBytes = LONGLONG(1) << 20;
const wchar_t kSessionManager[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const wchar_t kPendingRenames[] = L"PendingFileRenameOperations";

std::string Field(const std::wstring& text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

std::wstring Text(const Record& r, size_t index) {
    if (index >= r.fields.size()) return L"";
    const std::string& f = r.fields[index];
    return std::wstring(reinterpret_cast<const wchar_t*>(f.data()), f.size() / sizeof(wchar_t));
}

std::wstring Upper(std::wstring text) {
    if (!text.empty())
        LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, text.c_str(), int(text.size()), &text[0], int(text.size()));
    return text;
}

std::vector<std::string> Fields(const std::vector<std::wstring>& items) {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const std::wstring& item : items) out.push_back(Field(item));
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

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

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

// A file removed as undo: now, or at the restart when it is in use.
WBRESULT RemoveFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return WB_OK;
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (DeleteFileW(path.c_str())) return WB_OK;
    const WBRESULT error = LastErrorOr(ERR_GENERAL_FAILURE);
    if (!MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) return error;
    LogLine(L"in use: %ls is removed at the restart", path.c_str());
    return WB_OK;
}

// A file the journal keeps, put back in its place.
WBRESULT RestoreFile(const std::wstring& path, const std::wstring& backup) {
    const std::wstring side = path + L".WbRestore";
    if (!Exists(backup)) {
        // Never moved there, or already back; or waiting beside its place,
        // where an undo cut short may have left it before the restart knew.
        if (Exists(side) && !MoveFileExW(side.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_DELAY_UNTIL_REBOOT))
            return LastErrorOr(ERR_GENERAL_FAILURE);
        return WB_OK;
    }
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (MoveFileExW(backup.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return WB_OK;
    const DWORD error = GetLastError();
    if (error == ERROR_NOT_SAME_DEVICE) {
        if (!CopyFileW(backup.c_str(), path.c_str(), FALSE)) return LastErrorOr(ERR_GENERAL_FAILURE);
        DeleteFileW(backup.c_str());
        return WB_OK;
    }
    // In use: beside its place now, in its place at the restart; never lost
    // with the journal.
    if (!MoveFileExW(backup.c_str(), side.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) ||
        !MoveFileExW(side.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_DELAY_UNTIL_REBOOT))
        return error ? WBRESULT(error) : ERR_GENERAL_FAILURE;
    LogLine(L"in use: %ls is put back at the restart", path.c_str());
    return WB_OK;
}

WBRESULT RestoreFolder(const std::wstring& path, const std::wstring& backup) {
    if (!Exists(backup)) return WB_OK;
    // Whatever the run put there since was undone before: an empty folder at most.
    if (Exists(path) && !RemoveDirectoryW(path.c_str())) return LastErrorOr(ERR_GENERAL_FAILURE);
    return MoveFileExW(backup.c_str(), path.c_str(), 0) ? WB_OK : LastErrorOr(ERR_GENERAL_FAILURE);
}

void RemoveFolderIfEmpty(const std::wstring& path) { RemoveDirectoryW(path.c_str()); }

WBRESULT WithdrawFromRestart(const std::wstring& path) {
    CRegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, key.Out()) != ERROR_SUCCESS)
        return WB_OK;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key.Get(), kPendingRenames, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_MULTI_SZ)
        return WB_OK;
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 2, 0);
    if (RegQueryValueExW(key.Get(), kPendingRenames, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
        ERROR_SUCCESS)
        return WB_OK;
    std::vector<std::wstring> items;
    const size_t units = size / sizeof(wchar_t);
    // Each string to its terminator; an empty one is a deletion's target.
    for (size_t at = 0; at < units;) {
        const std::wstring item(data.data() + at);
        items.push_back(item);
        at += item.size() + 1;
    }
    if (items.size() % 2) items.pop_back();  // the list's final terminator
    if (!WithdrawRestartOperations(&items, path)) return WB_OK;
    if (items.empty()) return WBRESULT(RegDeleteValueW(key.Get(), kPendingRenames));
    std::wstring joined;
    for (const std::wstring& item : items) joined.append(item).push_back(L'\0');
    joined.push_back(L'\0');
    return WBRESULT(RegSetValueExW(key.Get(), kPendingRenames, 0, REG_MULTI_SZ,
                                   reinterpret_cast<const BYTE*>(joined.data()), DWORD(joined.size() * sizeof(wchar_t))));
}

// A value of the record's place. The current user's keys of a run that
// another user made are that user's: reached through HKEY_USERS by the SID
// the journal recorded (*subKey is rewritten to that path).
RegValueLocation Location(const Record& r, std::wstring* subKey, const std::wstring& name, const std::wstring& otherUser) {
    RegValueLocation l;
    l.root = RegistryRootFromIndex(wbjournal::FieldNumber(r, 0));
    if (l.root == HKEY_CURRENT_USER && !otherUser.empty()) {
        l.root = HKEY_USERS;
        *subKey = otherUser + L"\\" + *subKey;
    }
    l.use64View = int(wbjournal::FieldNumber(r, 1));
    l.subKey = subKey->c_str();
    l.valueName = name.c_str();
    return l;
}

// A store of the current user's (every store but the machine's ROOT, TRUST and CA).
bool IsUserStore(const std::wstring& name) {
    for (const wchar_t* machine : {L"ROOT", L"TRUST", L"CA"})
        if (_wcsicmp(name.c_str(), machine) == 0) return false;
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

WBRESULT UndoRecord(const Record& r, const std::wstring& otherUser) {
    const std::wstring a = Text(r, 0), b = Text(r, 1);
    const bool otherUsers = !otherUser.empty() &&
                            (((r.kind == JOURNAL_CERT_ADDED || r.kind == JOURNAL_CERT_REMOVED) && IsUserStore(a)) ||
                             r.kind == JOURNAL_ZONE_ADDED || r.kind == JOURNAL_ZONE_REMOVED);
    if (otherUsers) {
        LogLine(L"rollback: not undone: %ls is in the settings of the user who ran the setup", a.c_str());
        return WB_OK;
    }
    switch (r.kind) {
    case JOURNAL_FILE_NEW: return RemoveFile(a);
    case JOURNAL_FILE_SAVED: return RestoreFile(a, b);
    case JOURNAL_FOLDER_NEW: RemoveFolderIfEmpty(a); return WB_OK;
    case JOURNAL_FOLDER_SAVED: return RestoreFolder(a, b);
    case JOURNAL_FILES_SAVED: {
        std::vector<std::string> paths, backups;
        if (r.fields.size() < 2 || !wbjournal::ReadListField(r.fields[0], &paths) ||
            !wbjournal::ReadListField(r.fields[1], &backups) || paths.size() != backups.size())
            return ERR_INVALID_DATA;
        WBRESULT first = WB_OK;
        auto text = [](const std::string& f) { return std::wstring(reinterpret_cast<const wchar_t*>(f.data()), f.size() / 2); };
        for (size_t i = paths.size(); i-- > 0;) {
            const WBRESULT restored = RestoreFile(text(paths[i]), text(backups[i]));
            if (first == WB_OK) first = restored;
        }
        return first;
    }
    case JOURNAL_FILES_NEW: {
        std::vector<std::string> files, folders;
        if (r.fields.size() < 2 || !wbjournal::ReadListField(r.fields[0], &files) ||
            !wbjournal::ReadListField(r.fields[1], &folders))
            return ERR_INVALID_DATA;
        WBRESULT first = WB_OK;
        for (const std::string& f : files) {
            const WBRESULT removed = RemoveFile(std::wstring(reinterpret_cast<const wchar_t*>(f.data()), f.size() / 2));
            if (first == WB_OK) first = removed;
        }
        std::vector<std::wstring> paths;
        for (const std::string& f : folders) paths.emplace_back(reinterpret_cast<const wchar_t*>(f.data()), f.size() / 2);
        // The deepest first, so each is empty when its turn comes.
        std::sort(paths.begin(), paths.end(), [](const std::wstring& x, const std::wstring& y) { return x.size() > y.size(); });
        for (const std::wstring& p : paths) RemoveFolderIfEmpty(p);
        return first;
    }
    case JOURNAL_REG_VALUE: {
        std::wstring key = Text(r, 2);
        const std::wstring name = Text(r, 3);
        const RegValueLocation l = Location(r, &key, name, otherUser);
        const std::string& data = r.fields.size() > 5 ? r.fields[5] : std::string();
        return WriteRegistryValue(l.root, l.subKey, l.valueName, wbjournal::FieldNumber(r, 4), data.data(),
                                  DWORD(data.size()), l.use64View);
    }
    case JOURNAL_REG_NO_VALUE: {
        std::wstring key = Text(r, 2);
        const std::wstring name = Text(r, 3);
        const RegValueLocation l = Location(r, &key, name, otherUser);
        // Directly: the default value has an empty name, which the service refuses.
        CRegKey open;
        LONG deleted = RegOpenKeyExW(l.root, l.subKey, 0, RegistryAccessMask(true, l.use64View), open.Out());
        if (deleted == ERROR_SUCCESS) deleted = RegDeleteValueW(open.Get(), l.valueName);
        return deleted == ERROR_FILE_NOT_FOUND || deleted == ERROR_SUCCESS ? WB_OK : WBRESULT(deleted);
    }
    case JOURNAL_REG_KEY: {
        std::wstring key = Text(r, 2);
        const RegValueLocation l = Location(r, &key, L"", otherUser);
        return RestoreRegistryKey(l.root, l.subKey, l.use64View, wbjournal::FieldNumber(r, 3) != 0,
                                  r.fields.size() > 4 ? r.fields[4] : std::string());
    }
    case JOURNAL_REG_NO_KEY: {
        std::wstring key = Text(r, 2);
        const RegValueLocation l = Location(r, &key, L"", otherUser);
        const WBRESULT deleted = DeleteRegistryKeyTree(&l);
        return deleted == ERROR_FILE_NOT_FOUND ? WB_OK : deleted;
    }
    case JOURNAL_UNREGISTER:
    case JOURNAL_REGISTER:
        if (!Exists(a)) return WB_OK;
        return RunRegistrationTool(a.c_str(), int(wbjournal::FieldNumber(r, 1)), r.kind == JOURNAL_REGISTER ? 1 : 0);
    case JOURNAL_ZONE_ADDED: {
        const WBRESULT removed = RemoveTrustedSiteMapping(a.c_str());
        return removed == 0x80070002u ? WB_OK : removed;  // not mapped (any more)
    }
    case JOURNAL_ZONE_REMOVED: {
        const WBRESULT added = AddTrustedSiteMapping(a.c_str());
        return added == 0x80070050u ? WB_OK : added;  // mapped already
    }
    case JOURNAL_CERT_ADDED: {
        const std::string& der = r.fields.size() > 1 ? r.fields[1] : std::string();
        return DeleteCertificateBytes(reinterpret_cast<const BYTE*>(der.data()), DWORD(der.size()), a.c_str());
    }
    case JOURNAL_CERT_REMOVED:
        return AddSerializedCertificate(r.fields.size() > 1 ? r.fields[1] : std::string(), a.c_str());
    case JOURNAL_TASK_NEW:
        return ManageScheduledTask(a.c_str(), nullptr, nullptr, 0, TASK_OP_DELETE, nullptr);
    case JOURNAL_TASK_SAVED: {
        const std::string& bytes = r.fields.size() > 1 ? r.fields[1] : std::string();
        CFileHandle file(CreateFileW(TaskFilePath(a.c_str()).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD written = 0;
        if (!file || !WriteFile(file.Get(), bytes.data(), DWORD(bytes.size()), &written, nullptr) ||
            written != bytes.size())
            return LastErrorOr(ERR_GENERAL_FAILURE);
        return WB_OK;
    }
    case JOURNAL_RESTART_WORK: return WithdrawFromRestart(a);
    case JOURNAL_NOT_UNDONE: LogLine(L"rollback: not undone: %ls", a.c_str()); return WB_OK;
    default: return ERR_INVALID_DATA;
    }
}

const wchar_t* KindName(uint16_t kind) {
    static const wchar_t* const names[] = {L"", L"begin", L"new file", L"replaced file", L"new folder", L"new files",
                                           L"removed folder", L"registry value", L"new registry value",
                                           L"registry key", L"new registry key", L"registration",
                                           L"unregistration", L"new site mapping", L"removed site mapping",
                                           L"new certificate", L"removed certificate", L"new task", L"replaced task",
                                           L"restart operation", L"note", L"void", L"done",
                                           L"replaced files"};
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

}  // namespace

bool WithdrawRestartOperations(std::vector<std::wstring>* pairs, const std::wstring& path) {
    auto bare = [](std::wstring s) {
        if (!s.empty() && s[0] == L'!') s.erase(0, 1);
        if (s.compare(0, 4, L"\\??\\") == 0) s.erase(0, 4);
        return Upper(s);
    };
    const std::wstring p = Upper(path);
    auto onPath = [&p](const std::wstring& s) {
        return !s.empty() && (s == p || s.compare(0, p.size() + 1, p + L"\\") == 0 ||
                              s.compare(0, p.size() + 9, p + L"_DISCARD_") == 0);
    };
    std::vector<std::wstring> kept, movedTo;
    bool withdrawn = false;
    for (size_t i = 0; i + 1 < pairs->size(); i += 2) {
        const std::wstring source = bare((*pairs)[i]), target = bare((*pairs)[i + 1]);
        if (onPath(source) || onPath(target)) {
            if (!target.empty()) movedTo.push_back(target);
            withdrawn = true;
            continue;
        }
        kept.push_back((*pairs)[i]);
        kept.push_back((*pairs)[i + 1]);
    }
    // What a withdrawn move would have brought somewhere is not deleted there either.
    std::vector<std::wstring> result;
    for (size_t i = 0; i + 1 < kept.size(); i += 2) {
        const std::wstring source = bare(kept[i]);
        if (kept[i + 1].empty() && std::find(movedTo.begin(), movedTo.end(), source) != movedTo.end()) continue;
        result.push_back(kept[i]);
        result.push_back(kept[i + 1]);
    }
    *pairs = std::move(result);
    return withdrawn;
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

std::wstring CRollbackJournal::FolderFor(const wchar_t* productCode) {
    wchar_t common[MAX_PATH] = L"";
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, common)) || !common[0])
        return L"";
    return std::wstring(common) + L"\\" + kFolderPrefix + JournalFolderName(productCode) + L"\\";
}

std::wstring CRollbackJournal::FileFor(const wchar_t* productCode) {
    const std::wstring folder = FolderFor(productCode);
    return folder.empty() ? folder : folder + kJournalFile;
}

CRollbackJournal::~CRollbackJournal() {
    if (ChangeJournal() == this) SetChangeJournal(nullptr);
}

WBRESULT CRollbackJournal::Begin(const wchar_t* productCode) {
    const std::wstring folder = FolderFor(productCode);
    if (folder.empty()) return ERR_NOT_FOUND;
    if (Exists(folder)) {
        // Recovery runs at start; a journal still here is a run's that ended
        // since, or was not ours to read: never written over.
        bool found = false;
        RecoverInterrupted(productCode, &found);
        if (Exists(folder)) return ERROR_ALREADY_EXISTS;
    }
    WBRESULT r = CreateNamedProgramFolder(folder.c_str());
    if (r != WB_OK) return r;
    m_folder = folder;
    m_file.Reset(CreateFileW((folder + kJournalFile).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!m_file) {
        r = LastErrorOr(ERR_OPEN_FAILED);
        RemoveDirectoryW(folder.c_str());
        m_folder.clear();
        return r;
    }
    m_count = 0;
    m_bytes = 0;
    m_covered.clear();
    Record begin;
    begin.kind = JOURNAL_BEGIN;
    begin.fields.push_back(Field(productCode ? productCode : L""));
    begin.fields.push_back(Field(CurrentUserSid()));
    r = Append(begin);
    if (r != WB_OK) RemoveFolder();
    return r;
}

WBRESULT CRollbackJournal::Append(const Record& record) {
    if (!m_file) return ERR_GENERAL_FAILURE;
    const std::string bytes = wbjournal::EncodeRecord(record);
    // A journal the reader would refuse is never written.
    if (m_bytes + bytes.size() > wbjournal::kMaxJournalBytes || bytes.size() > wbjournal::kMaxRecordBytes + 12)
        return ERR_BUFFER_OVERFLOW;
    DWORD written = 0;
    if (!WriteFile(m_file.Get(), bytes.data(), DWORD(bytes.size()), &written, nullptr) || written != bytes.size())
        return LastErrorOr(ERR_GENERAL_FAILURE);
    // Write-ahead: on disk before the change it describes is made.
    if (!FlushFileBuffers(m_file.Get())) return LastErrorOr(ERR_GENERAL_FAILURE);
    m_bytes += bytes.size();
    ++m_count;
    return WB_OK;
}

bool CRollbackJournal::Covered(const wchar_t* path) { return m_covered.count(Upper(path)) != 0; }

void CRollbackJournal::Cover(const wchar_t* path) { m_covered.insert(Upper(path)); }

std::wstring CRollbackJournal::NextBackup() { return m_folder + L"b" + Decimal(m_count); }

WBRESULT CRollbackJournal::SaveFile(const wchar_t* path, bool keepInPlace) {
    // An earlier record already brings this path back to its first state.
    if (Covered(path)) return WB_OK;
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return NoteNewFile(path);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return ERR_INVALID_PARAMETER;
    const std::wstring backup = NextBackup();
    Record r;
    r.kind = JOURNAL_FILE_SAVED;
    r.fields = Fields({path, backup});
    WBRESULT result = Append(r);
    if (result != WB_OK) return result;
    result = KeepFile(path, backup, keepInPlace);
    if (result == WB_OK) Cover(path);
    return result;
}

WBRESULT CRollbackJournal::KeepFile(const wchar_t* path, const std::wstring& backup, bool keepInPlace) {
    // Moved where the volume allows (no bytes copied); otherwise copied,
    // under another name until complete: a copy cut short by a kill is never
    // taken for the file.
    if (!keepInPlace && MoveFileExW(path, backup.c_str(), 0)) return WB_OK;
    const std::wstring part = backup + L".part";
    if (!CopyFileW(path, part.c_str(), FALSE) || !MoveFileExW(part.c_str(), backup.c_str(), 0))
        return LastErrorOr(ERR_GENERAL_FAILURE);
    return WB_OK;
}

WBRESULT CRollbackJournal::SaveFiles(const std::vector<std::wstring>& paths) {
    std::vector<std::wstring> kept, backups;
    for (const std::wstring& p : paths) {
        const DWORD attributes = GetFileAttributesW(p.c_str());
        if (Covered(p.c_str()) || attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        kept.push_back(p);
        backups.push_back(m_folder + L"b" + Decimal(m_count) + L"_" + Decimal(uint32_t(kept.size())));
    }
    if (kept.empty()) return WB_OK;
    Record r;
    r.kind = JOURNAL_FILES_SAVED;
    r.fields = {wbjournal::ListField(Fields(kept)), wbjournal::ListField(Fields(backups))};
    const WBRESULT result = Append(r);
    if (result != WB_OK) return result;
    for (size_t i = 0; i < kept.size(); ++i) {
        const WBRESULT k = KeepFile(kept[i].c_str(), backups[i], false);
        if (k != WB_OK) return k;
        Cover(kept[i].c_str());
    }
    return WB_OK;
}

WBRESULT CRollbackJournal::SaveFolder(const wchar_t* path) {
    if (Covered(path)) return WB_OK;
    // What an earlier record brings back below the folder goes with the
    // folder now: a later change there is recorded anew.
    const std::wstring below = Upper(path) + L"\\";
    for (auto it = m_covered.lower_bound(below); it != m_covered.end() && it->compare(0, below.size(), below) == 0;)
        it = m_covered.erase(it);
    const std::wstring backup = m_folder + L"d" + Decimal(m_count);
    Record r;
    r.kind = JOURNAL_FOLDER_SAVED;
    r.fields = Fields({path, backup});
    const WBRESULT result = Append(r);
    if (result != WB_OK) return result;
    // A folder moves whole or not at all: one that cannot (another volume,
    // a file in it in use) is not removed in a run that can be rolled back.
    if (!MoveFileExW(path, backup.c_str(), 0)) return LastErrorOr(ERR_GENERAL_FAILURE);
    Cover(path);
    return WB_OK;
}

WBRESULT CRollbackJournal::AppendText(JournalKind kind, const wchar_t* text) {
    Record r;
    r.kind = kind;
    r.fields = Fields({text});
    return Append(r);
}

WBRESULT CRollbackJournal::NoteNew(JournalKind kind, const wchar_t* path) {
    if (Covered(path)) return WB_OK;
    const WBRESULT result = AppendText(kind, path);
    if (result == WB_OK) Cover(path);
    return result;
}

WBRESULT CRollbackJournal::NoteNewFile(const wchar_t* path) { return NoteNew(JOURNAL_FILE_NEW, path); }

WBRESULT CRollbackJournal::NoteNewFolder(const wchar_t* path) { return NoteNew(JOURNAL_FOLDER_NEW, path); }

WBRESULT CRollbackJournal::NoteNewFiles(const std::vector<std::wstring>& files, const std::vector<std::wstring>& folders) {
    std::vector<std::string> newFiles, newFolders;
    for (const std::wstring& f : files)
        if (!Covered(f.c_str())) newFiles.push_back(Field(f));
    for (const std::wstring& f : folders)
        if (!Covered(f.c_str())) newFolders.push_back(Field(f));
    if (newFiles.empty() && newFolders.empty()) return WB_OK;
    Record r;
    r.kind = JOURNAL_FILES_NEW;
    r.fields = {wbjournal::ListField(newFiles), wbjournal::ListField(newFolders)};
    const WBRESULT result = Append(r);
    if (result != WB_OK) return result;
    for (const std::wstring& f : files) Cover(f.c_str());
    for (const std::wstring& f : folders) Cover(f.c_str());
    return WB_OK;
}

namespace {

std::wstring RegistryCoverKey(HKEY root, int use64View, const std::wstring& subKey) {
    return L"?REG" + Decimal(RegistryRootIndex(root)) + (use64View ? L"/64\\" : L"/32\\") + subKey;
}

}  // namespace

bool CRollbackJournal::KeyCovered(HKEY root, int use64View, const std::wstring& subKey) {
    for (size_t end = 0; end <= subKey.size(); ++end)
        if ((end == subKey.size() || subKey[end] == L'\\') &&
            Covered(RegistryCoverKey(root, use64View, subKey.substr(0, end)).c_str()))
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
        r.fields.push_back(Field(missing));
        covered = missing;
    } else {
        bool exists = false;
        std::string saved;
        const WBRESULT s = ::SaveRegistryKey(root, path.c_str(), use64View, tree, &exists, &saved);
        if (s != WB_OK) return s;
        r.kind = JOURNAL_REG_KEY;
        r.fields.push_back(Field(path));
        r.fields.push_back(wbjournal::NumberField(tree ? 1 : 0));
        r.fields.push_back(saved);
        if (tree) covered = path;
    }
    const WBRESULT result = Append(r);
    if (result == WB_OK && !covered.empty()) Cover(RegistryCoverKey(root, use64View, covered).c_str());
    return result;
}

WBRESULT CRollbackJournal::SaveRegistryValue(HKEY root, const wchar_t* subKey, const wchar_t* valueName, int use64View) {
    const std::wstring path = subKey ? subKey : L"", name = valueName ? valueName : L"";
    if (!FirstMissingKey(root, path.c_str(), use64View).empty()) return SaveRegistryKey(root, path.c_str(), use64View, true);
    if (KeyCovered(root, use64View, path)) return WB_OK;
    const std::wstring valueKey = RegistryCoverKey(root, use64View, path) + L"\\?" + name;
    if (Covered(valueKey.c_str())) return WB_OK;
    Record r;
    r.fields = {wbjournal::NumberField(RegistryRootIndex(root)), wbjournal::NumberField(use64View ? 1 : 0), Field(path),
                Field(name)};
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
    const WBRESULT result = Append(r);
    if (result == WB_OK) Cover(valueKey.c_str());
    return result;
}

WBRESULT CRollbackJournal::NoteRegistration(const wchar_t* path, int is64Bit, bool again) {
    Record r;
    r.kind = again ? JOURNAL_REGISTER : JOURNAL_UNREGISTER;
    r.fields = {Field(path), wbjournal::NumberField(is64Bit ? 1 : 0)};
    return Append(r);
}

WBRESULT CRollbackJournal::NoteZoneMapping(const wchar_t* site, bool added) {
    return AppendText(added ? JOURNAL_ZONE_ADDED : JOURNAL_ZONE_REMOVED, site);
}

WBRESULT CRollbackJournal::NoteCertificateAdded(const wchar_t* storeName, const std::string& der) {
    Record r;
    r.kind = JOURNAL_CERT_ADDED;
    r.fields = {Field(storeName), der};
    return Append(r);
}

WBRESULT CRollbackJournal::NoteCertificateRemoved(const wchar_t* storeName, const std::string& serialized) {
    Record r;
    r.kind = JOURNAL_CERT_REMOVED;
    r.fields = {Field(storeName), serialized};
    return Append(r);
}

WBRESULT CRollbackJournal::SaveTask(const wchar_t* name, bool exists) {
    const std::wstring key = L"?TASK\\" + std::wstring(name);
    if (Covered(key.c_str())) return WB_OK;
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
    const WBRESULT result = Append(r);
    if (result == WB_OK) Cover(key.c_str());
    return result;
}

WBRESULT CRollbackJournal::NoteRestartWork(const wchar_t* path) { return AppendText(JOURNAL_RESTART_WORK, path); }

WBRESULT CRollbackJournal::NoteNotUndone(const wchar_t* what) { return AppendText(JOURNAL_NOT_UNDONE, what); }

WBRESULT CRollbackJournal::VoidLast() {
    if (m_count == 0) return ERR_GENERAL_FAILURE;
    Record r;
    r.kind = JOURNAL_VOID;
    r.fields = {wbjournal::NumberField(m_count - 1)};
    return Append(r);
}

WBRESULT CRollbackJournal::UndoRecords(const std::vector<Record>& records, const std::wstring& otherUser) {
    // The undo's own changes are not journaled, and paths are the ones the
    // actions used: with file-system redirection off.
    if (ChangeJournal() == this) SetChangeJournal(nullptr);
    CWow64RedirectionOff redirection;
    std::vector<bool> settled(records.size(), false);
    for (const Record& r : records)
        if ((r.kind == JOURNAL_DONE || r.kind == JOURNAL_VOID) && wbjournal::FieldNumber(r, 0) < records.size())
            settled[wbjournal::FieldNumber(r, 0)] = true;
    WBRESULT first = WB_OK;
    unsigned undone = 0, failed = 0;
    for (size_t i = records.size(); i-- > 0;) {
        const Record& r = records[i];
        if (settled[i] || r.kind == JOURNAL_BEGIN || r.kind == JOURNAL_DONE || r.kind == JOURNAL_VOID) continue;
        const WBRESULT result = UndoRecord(r, otherUser);
        if (result == WB_OK) {
            ++undone;
        } else {
            ++failed;
            LogLine(L"rollback: %ls %ls could not be undone: 0x%08X", KindName(r.kind), Text(r, 0).c_str(), result);
            // What the journal keeps is never thrown away: the step stays to do.
            if (BringsDataBack(r.kind)) {
                if (first == WB_OK) first = result;
                continue;
            }
        }
        // Every step is repeatable; this mark only spares repeating it.
        Record done;
        done.kind = JOURNAL_DONE;
        done.fields = {wbjournal::NumberField(uint32_t(i))};
        Append(done);
    }
    LogLine(L"rollback: %u changes undone, %u could not be", undone, failed);
    return first;
}

void CRollbackJournal::RemoveFolder() {
    m_file.Close();
    if (m_folder.empty()) return;
    CWow64RedirectionOff redirection;
    if (!DeleteFileW((m_folder + kJournalFile).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        LogLine(L"rollback journal %ls could not be removed: 0x%08X", m_folder.c_str(), GetLastError());
        m_folder.clear();
        return;
    }
    const WBRESULT r = DeleteDirectoryTree(m_folder.c_str(), nullptr);
    if (r != WB_OK) LogLine(L"rollback journal %ls could not be removed: 0x%08X", m_folder.c_str(), r);
    m_folder.clear();
}

WBRESULT CRollbackJournal::Undo() {
    if (!m_file) return ERR_GENERAL_FAILURE;
    std::string bytes;
    if (!ReadWholeFile(m_file.Get(), LONGLONG(wbjournal::kMaxJournalBytes), &bytes)) return LastErrorOr(ERR_INVALID_DATA);
    LARGE_INTEGER zero = {};
    SetFilePointerEx(m_file.Get(), zero, nullptr, FILE_END);
    const std::vector<Record> records =
        wbjournal::DecodeRecords(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), nullptr);
    LogLine(L"rollback: undoing the run's changes (%u records)", unsigned(records.size()));
    const WBRESULT r = UndoRecords(records, L"");
    Finish(r);
    return r;
}

void CRollbackJournal::Finish(WBRESULT undone) {
    if (undone == WB_OK) {
        RemoveFolder();
        return;
    }
    m_file.Close();
    LogLine(L"rollback: the journal stays in %ls with what it could not put back; the next start tries again",
            m_folder.c_str());
    m_folder.clear();
}

void CRollbackJournal::Discard() {
    if (ChangeJournal() == this) SetChangeJournal(nullptr);
    if (!m_file) return;
    RemoveFolder();
    LogLine(L"rollback journal removed: the run succeeded");
}

WBRESULT CRollbackJournal::OpenExisting(const std::wstring& folder, std::vector<Record>* records) {
    m_file.Reset(CreateFileW((folder + kJournalFile).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!m_file) return LastErrorOr(ERR_OPEN_FAILED);
    m_folder = folder;
    std::string bytes;
    if (!ReadWholeFile(m_file.Get(), LONGLONG(wbjournal::kMaxJournalBytes), &bytes)) return ERR_BUFFER_OVERFLOW;
    size_t used = 0;
    *records = wbjournal::DecodeRecords(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &used);
    // A record cut short by the kill goes, so the marks written now follow whole records.
    LARGE_INTEGER end;
    end.QuadPart = LONGLONG(used);
    if (!SetFilePointerEx(m_file.Get(), end, nullptr, FILE_BEGIN) || !SetEndOfFile(m_file.Get()))
        return LastErrorOr(ERR_GENERAL_FAILURE);
    m_bytes = used;
    m_count = uint32_t(records->size());
    return WB_OK;
}

WBRESULT CRollbackJournal::RecoverInterrupted(const wchar_t* productCode, bool* found) {
    *found = false;
    const std::wstring folder = FolderFor(productCode);
    if (folder.empty() || !Exists(folder)) return WB_OK;
    CWow64RedirectionOff redirection;
    // Only a journal this program wrote is followed: anything else under the
    // name is removed unread.
    if (TempVolumeKeepsDescriptors() && !IsProgramFolder(folder.c_str())) {
        LogLine(L"rollback: %ls is not a folder of this program's: removed unread", folder.c_str());
        return DeleteDirectoryTree(folder.c_str(), nullptr);
    }
    CRollbackJournal journal;
    std::vector<Record> records;
    const WBRESULT opened = journal.OpenExisting(folder, &records);
    if (opened == ERROR_SHARING_VIOLATION) {
        LogLine(L"rollback: the journal in %ls belongs to a running setup: left to it", folder.c_str());
        return WB_OK;
    }
    if (opened == ERROR_FILE_NOT_FOUND) {  // killed before its first record
        journal.m_file.Close();
        return DeleteDirectoryTree(folder.c_str(), nullptr);
    }
    if (opened != WB_OK) {
        LogLine(L"rollback: the journal in %ls cannot be read: 0x%08X", folder.c_str(), opened);
        return opened;
    }
    *found = true;
    LogLine(L"rollback: a run of this product was interrupted: undoing its changes (%u records)",
            unsigned(records.size()));
    // A run by another user: that user's keys are reached by the SID it recorded.
    std::wstring otherUser;
    if (!records.empty() && records[0].kind == JOURNAL_BEGIN) {
        const std::wstring sid = Text(records[0], 1), self = CurrentUserSid();
        if (!sid.empty() && !self.empty() && _wcsicmp(sid.c_str(), self.c_str()) != 0) otherUser = sid;
    }
    const WBRESULT r = journal.UndoRecords(records, otherUser);
    journal.Finish(r);
    LogLine(L"rollback: the interrupted run's changes are undone: 0x%08X", r);
    return r;
}
