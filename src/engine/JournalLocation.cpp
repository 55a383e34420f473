/*
 * Keeps track of where a product's rollback journal lies, so that a later run can find it again. A
 * registry entry per product under HKLM holds the journal's folder, its key and whether the folder
 * carried the wanted protection when made. The folder gets a random name and is created with a
 * fixed security descriptor; the same descriptor string later serves to recognise it. Removing an
 * entry also clears the shared parent keys once nothing else is in them, which is why writing an
 * entry has to cope with those keys vanishing.
 */
#include "JournalLocation.h"
#include "RollbackJournal.h"
#include "SetupEngine.h"
#include "../services/RegistryServices.h"
#include "../support/Handles.h"
#include "../support/SystemInfo.h"
#include <sddl.h>
#include <shlobj.h>
#include <cwchar>

const wchar_t kJournalEntriesKey[] = L"SOFTWARE\\WbSetup\\Rollback";
// Administrators own the folder, nothing is inherited from its parent, and only Administrators and
// SYSTEM get full control, passed on to files and subfolders. MakeJournalFolder and
// ExamineJournalFolder both compare against this string, so changing it would make folders of
// earlier runs look foreign.
const wchar_t kJournalFolderAcl[] = L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)";

namespace {

const wchar_t kProgramKey[] = L"SOFTWARE\\WbSetup";
// The entries hold the journals' keys: no one but administrators reads them.
const wchar_t kEntriesAcl[] = L"D:P(A;OICI;KA;;;BA)(A;OICI;KA;;;SY)";
const wchar_t kFolderPrefix[] = L"WbSetupRollback_";
// Both programs, x86 and x64, find the same entries.
constexpr REGSAM kView = KEY_WOW64_64KEY;

std::wstring EntryPath(const wchar_t* productCode) {
    return std::wstring(kJournalEntriesKey) + L"\\" + JournalEntryName(productCode);
}

// Always eight digits, filled from the right: 0x1A2B puts B, 2, A and 1 in places 7 to 4 and zeros
// before them, giving 00001A2B.
std::wstring Hex(uint32_t value) {
    static const wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring text(8, L'0');
    for (int i = 7; i >= 0; --i, value >>= 4) text[size_t(i)] = digits[value & 0xF];
    return text;
}

WBRESULT CreateEntriesKey(CRegKey* key) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kEntriesAcl, SDDL_REVISION_1, &sd, nullptr))
        return GetLastError();
    CLocalMem sdOwner(sd);
    // The descriptor takes effect only when the key is new; a key that exists is opened and keeps
    // its own.
    SECURITY_ATTRIBUTES sa = {sizeof sa, sd, FALSE};
    // Only administrators can make a key under HKLM\SOFTWARE, so one that is
    // there already was made by an administrator (an earlier run).
    return WBRESULT(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kJournalEntriesKey, 0, nullptr, 0,
                                    KEY_CREATE_SUB_KEY | KEY_SET_VALUE | kView, &sa, key->Out(), nullptr));
}

std::wstring CommonAppData() {
    wchar_t common[MAX_PATH] = L"";
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, common))) return L"";
    return common;
}

}  // namespace

std::wstring JournalEntryName(const wchar_t* productCode) { return JournalFolderName(productCode); }

// Only the folder is essential. A missing or unreadable Key or Protected value leaves an empty key
// or false, and the call still succeeds. On ERR_INVALID_DATA the entry may already be partly
// filled, so use it only after WB_OK.
WBRESULT ReadJournalEntry(const wchar_t* productCode, JournalEntry* entry) {
    CRegKey key;
    const LONG opened =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, EntryPath(productCode).c_str(), 0, KEY_QUERY_VALUE | kView, key.Out());
    if (opened != ERROR_SUCCESS) return WBRESULT(opened);
    wchar_t folder[MAX_PATH + 1] = L"";
    // One element is held back for the terminator, as a stored REG_SZ need not end in one. The
    // buffer has 261 elements and the query may fill 520 bytes, so the zero lands at index 260 at
    // the furthest.
    DWORD type = 0, size = sizeof folder - sizeof(wchar_t);
    LONG r = RegQueryValueExW(key.Get(), L"Folder", nullptr, &type, reinterpret_cast<BYTE*>(folder), &size);
    if (r == ERROR_FILE_NOT_FOUND) return ERR_NOT_FOUND;  // written in part: it names no journal
    if (r != ERROR_SUCCESS || type != REG_SZ) return r != ERROR_SUCCESS ? WBRESULT(r) : ERR_INVALID_DATA;
    folder[size / sizeof(wchar_t)] = 0;
    entry->folder = folder;
    char secret[64];
    // The size is set anew before each query, because the call before overwrote it with the number
    // of bytes it returned.
    size = sizeof secret;
    r = RegQueryValueExW(key.Get(), L"Key", nullptr, &type, reinterpret_cast<BYTE*>(secret), &size);
    entry->key = r == ERROR_SUCCESS && type == REG_BINARY ? std::string(secret, size) : std::string();
    DWORD flag = 0;
    size = sizeof flag;
    r = RegQueryValueExW(key.Get(), L"Protected", nullptr, &type, reinterpret_cast<BYTE*>(&flag), &size);
    entry->protectedWhenMade = r == ERROR_SUCCESS && type == REG_DWORD && flag != 0;
    // Journal folders are recorded with their trailing backslash, as NewJournalFolderName builds
    // them; text without it is refused.
    if (entry->folder.empty() || entry->folder.back() != L'\\') return ERR_INVALID_DATA;
    return WB_OK;
}

namespace {

WBRESULT WriteEntryOnce(const wchar_t* productCode, const JournalEntry& entry) {
    CRegKey entries, key;
    WBRESULT r = CreateEntriesKey(&entries);
    if (r != WB_OK) return r;
    // With no descriptor given, the entry inherits its access from the entries key above it.
    r = WBRESULT(RegCreateKeyExW(entries.Get(), JournalEntryName(productCode).c_str(), 0, nullptr, 0,
                                 KEY_SET_VALUE | kView, nullptr, key.Out(), nullptr));
    if (r != WB_OK) return r;
    const DWORD flag = entry.protectedWhenMade ? 1 : 0;
    r = WBRESULT(RegSetValueExW(key.Get(), L"Key", 0, REG_BINARY, reinterpret_cast<const BYTE*>(entry.key.data()),
                                DWORD(entry.key.size())));
    if (r == WB_OK)
        r = WBRESULT(RegSetValueExW(key.Get(), L"Protected", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flag),
                                    sizeof flag));
    // The folder last: an entry without it (cut short) names no journal.
    if (r == WB_OK)
        r = WBRESULT(RegSetValueExW(key.Get(), L"Folder", 0, REG_SZ, reinterpret_cast<const BYTE*>(entry.folder.c_str()),
                                    DWORD((entry.folder.size() + 1) * sizeof(wchar_t))));
    // The entry must outlast a power loss as the journal does.
    if (r == WB_OK) r = WBRESULT(RegFlushKey(key.Get()));
    return r;
}

}  // namespace

WBRESULT WriteJournalEntry(const wchar_t* productCode, const JournalEntry& entry) {
    // Another product's setup may remove the shared keys as its own entry goes.
    WBRESULT r = WriteEntryOnce(productCode, entry);
    // The shared key can be deleted after it was opened and before the entry is made in it. The
    // second try starts from the top and so creates the whole path again; if that fails too, its
    // error is returned.
    if (r == ERROR_KEY_DELETED) r = WriteEntryOnce(productCode, entry);
    return r;
}

namespace {

// A key that cannot be opened or queried counts as not empty, so it is kept.
bool KeyIsEmpty(const wchar_t* path) {
    CRegKey key;
    DWORD subKeys = 1, values = 1;
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE | kView, key.Out()) == ERROR_SUCCESS &&
           RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                            nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
           !subKeys && !values;
}

}  // namespace

void RemoveJournalEntry(const wchar_t* productCode) {
    DeleteRegistryKeyInView(HKEY_LOCAL_MACHINE, EntryPath(productCode).c_str(), 1);
    // The inner key goes first, since the program key cannot be empty while the entries key is
    // still in it. Another product's entry keeps both.
    for (const wchar_t* path : {kJournalEntriesKey, kProgramKey})
        if (KeyIsEmpty(path)) DeleteRegistryKeyInView(HKEY_LOCAL_MACHINE, path, 1);
}

// Only builds a name and creates nothing. Two random values give 16 digits: 0x1F and 0xABCDEF01
// end the path in WbSetupRollback_0000001FABCDEF01 and a backslash. The result is empty when no
// parent is given and the common data folder cannot be found.
std::wstring NewJournalFolderName(const std::wstring& parent) {
    const std::wstring base = parent.empty() ? CommonAppData() : parent;
    if (base.empty()) return base;
    return base + L"\\" + kFolderPrefix + Hex(SecureRandom32()) + Hex(SecureRandom32()) + L"\\";
}

// The parent folder must exist, as CreateDirectoryW makes one level only. The descriptor is
// checked after creation because a file system without access lists ignores it; the folder is then
// still made, and *protectedWhenMade says false.
WBRESULT MakeJournalFolder(const std::wstring& folder, bool* protectedWhenMade) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kJournalFolderAcl, SDDL_REVISION_1, &sd, nullptr))
        return GetLastError();
    CLocalMem sdOwner(sd);
    SECURITY_ATTRIBUTES sa = {sizeof sa, sd, FALSE};
    std::wstring path = folder;
    while (path.size() > 3 && path.back() == L'\\') path.pop_back();
    // Made where nothing was: a name someone took is never ours to use.
    if (!CreateDirectoryW(path.c_str(), &sa)) return GetLastError();
    *protectedWhenMade = IsFolderWithDescriptor(path.c_str(), kJournalFolderAcl);
    return WB_OK;
}

JournalFolderFacts ExamineJournalFolder(const std::wstring& folder) {
    JournalFolderFacts facts;
    std::wstring path = folder;
    while (path.size() > 3 && path.back() == L'\\') path.pop_back();
    const DWORD attributes = GetFileAttributesW(path.c_str());
    facts.exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (!facts.exists) return facts;
    // By the name too: a handle opened "as itself" may still reach a link's
    // target where the file system emulates links (Wine's over Unix links).
    CFileHandle handle = OpenFolderAsItself(path.c_str());
    // The opened handle and the attributes by name must both show a real folder; a handle that
    // could not be opened counts as not plain.
    facts.plainFolder = handle && IsPlainFolder(handle.Get()) && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                        !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    // Asked only of a plain folder, so the descriptor of a link's target is never taken for the
    // folder's own.
    facts.carriesOurDescriptor = facts.plainFolder && IsFolderWithDescriptor(path.c_str(), kJournalFolderAcl);
    return facts;
}
