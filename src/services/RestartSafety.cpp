#include "RestartSafety.h"
#include "../support/Handles.h"
#include <aclapi.h>
#include <cstring>
#include <cwctype>
#include <initializer_list>
#include <string>

namespace {

bool NtSidIs(PSID sid, std::initializer_list<DWORD> subAuthorities) {
    static const SID_IDENTIFIER_AUTHORITY kNt = {SECURITY_NT_AUTHORITY};
    if (!sid || !IsValidSid(sid)) return false;
    if (memcmp(GetSidIdentifierAuthority(sid), &kNt, sizeof kNt) != 0) return false;
    if (*GetSidSubAuthorityCount(sid) != subAuthorities.size()) return false;
    DWORD i = 0;
    for (DWORD rid : subAuthorities)
        if (*GetSidSubAuthority(sid, i++) != rid) return false;
    return true;
}

// Administrators (S-1-5-32-544), LocalSystem (S-1-5-18), TrustedInstaller (S-1-5-80-956008885-...).
bool IsTrustedSid(PSID sid) {
    return NtSidIs(sid, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}) ||
           NtSidIs(sid, {SECURITY_LOCAL_SYSTEM_RID}) ||
           NtSidIs(sid, {SECURITY_SERVICE_ID_BASE_RID, 956008885u, 3418522649u, 1831038044u, 1853292631u,
                         2271478464u});
}

enum class Grant { None, Parsed, Unreadable };

// The SID and rights of an entry that allows access; deny entries only take
// rights away, and are ignored here (which errs towards "replaceable").
Grant AllowedEntry(const ACE_HEADER* ace, PSID* sid, ACCESS_MASK* mask) {
    const BYTE* start = reinterpret_cast<const BYTE*>(ace);
    const BYTE* at = nullptr;
    switch (ace->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        const auto* allowed = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(ace);
        *mask = allowed->Mask;
        at = reinterpret_cast<const BYTE*>(&allowed->SidStart);
        break;
    }
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
        const auto* allowed = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(ace);
        *mask = allowed->Mask;
        at = reinterpret_cast<const BYTE*>(&allowed->ObjectType);
        if (allowed->Flags & ACE_OBJECT_TYPE_PRESENT) at += sizeof(GUID);
        if (allowed->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) at += sizeof(GUID);
        break;
    }
    case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
        return Grant::Unreadable;
    default:
        return Grant::None;
    }
    const size_t offset = size_t(at - start);
    if (offset + sizeof(SID) - sizeof(DWORD) > ace->AceSize) return Grant::Unreadable;
    *sid = const_cast<BYTE*>(at);
    if (!IsValidSid(*sid) || offset + GetLengthSid(*sid) > ace->AceSize) return Grant::Unreadable;
    return Grant::Parsed;
}

std::wstring FullPath(const wchar_t* path) {
    const DWORD needed = GetFullPathNameW(path, 0, nullptr, nullptr);
    if (!needed) return std::wstring();
    std::wstring full(needed, L'\0');
    const DWORD n = GetFullPathNameW(path, needed, &full[0], nullptr);
    if (!n || n >= needed) return std::wstring();
    full.resize(n);
    return full;
}

// What an ordinary user may do to an object before it counts as theirs.
enum class Guard { Replace, Plant };

bool LetsOrdinaryUsers(PSECURITY_DESCRIPTOR sd, ACCESS_MASK rights);

bool ObjectIsSafe(const std::wstring& path, bool folder, Guard guard) {
    const std::wstring name = path.size() < MAX_PATH ? path : L"\\\\?\\" + path;
    // The folder itself, never what a link in its place points to.
    CFileHandle handle(CreateFileW(name.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle.Get(), &info)) return false;
    if (bool(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != folder ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(handle.Get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    CLocalMem owned(sd);
    return guard == Guard::Replace ? !DescriptorLetsOrdinaryUsersReplace(sd) : !DescriptorLetsOrdinaryUsersPlant(sd);
}

bool FolderIsSafe(const std::wstring& folder) { return ObjectIsSafe(folder, true, Guard::Replace); }

}  // namespace

// An owner is always allowed WRITE_DAC; DELETE, WRITE_DAC, WRITE_OWNER or FILE_DELETE_CHILD let a folder or its entries be replaced.
bool DescriptorLetsOrdinaryUsersReplace(PSECURITY_DESCRIPTOR sd) {
    return LetsOrdinaryUsers(sd, DELETE | WRITE_DAC | WRITE_OWNER | FILE_DELETE_CHILD);
}

// FILE_ADD_FILE on a folder (the same bit as FILE_WRITE_DATA on a file) lets a new file be put in it.
bool DescriptorLetsOrdinaryUsersPlant(PSECURITY_DESCRIPTOR sd) {
    return LetsOrdinaryUsers(sd, DELETE | WRITE_DAC | WRITE_OWNER | FILE_DELETE_CHILD | FILE_WRITE_DATA);
}

bool ProgramPlaceIsProtected(const wchar_t* file) {
    if (!RestartOperationIsSafeFor(file)) return false;
    std::wstring full = FullPath(file);
    if (full.compare(0, 4, L"\\\\?\\") == 0) full.erase(0, 4);
    const size_t holder = full.find_last_of(L'\\');
    if (holder == std::wstring::npos) return false;
    return ObjectIsSafe(full.substr(0, holder == 2 ? 3 : holder), true, Guard::Plant) &&
           ObjectIsSafe(full, false, Guard::Plant);
}

namespace {

bool LetsOrdinaryUsers(PSECURITY_DESCRIPTOR sd, ACCESS_MASK rights) {
    if (!sd || !IsValidSecurityDescriptor(sd)) return true;
    // The owner may always rewrite the DACL.
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) || !IsTrustedSid(owner)) return true;
    BOOL present = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return true;
    if (!present || !dacl) return true;  // no DACL: everyone has every right
    // GENERIC_WRITE maps to FILE_GENERIC_WRITE, which holds none of these; GENERIC_ALL holds them all.
    GENERIC_MAPPING files = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) return true;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // for what the folder holds, not the folder
        PSID sid = nullptr;
        ACCESS_MASK mask = 0;
        const Grant grant = AllowedEntry(header, &sid, &mask);
        if (grant == Grant::Unreadable) return true;
        if (grant == Grant::None || IsTrustedSid(sid)) continue;
        MapGenericMask(&mask, &files);
        if (mask & rights) return true;
    }
    return false;
}

}  // namespace

bool RestartOperationIsSafeFor(const wchar_t* path) {
    if (!path || !*path) return false;
    std::wstring full = FullPath(path);
    if (full.compare(0, 4, L"\\\\?\\") == 0) full.erase(0, 4);
    // A local drive path only: work on a network path is not the restart's.
    if (full.size() < 3 || full[1] != L':' || full[2] != L'\\' || !iswalpha(full[0])) return false;
    const size_t holder = full.find_last_of(L'\\');
    for (size_t end = 2;; end = full.find(L'\\', end + 1)) {
        if (!FolderIsSafe(full.substr(0, end == 2 ? 3 : end))) return false;
        if (end >= holder) return true;
    }
}
