/*
 * Gives the process a private object namespace and builds mutex names inside it. A named mutex
 * guards a small shared mapping, and the block in that mapping holds the namespace handle, the
 * boundary and their names. The first successful GetPrivateNamespaceName fills the block and later
 * calls copy from it, until CloseObjectNamespace clears the handles under the same mutex.
 * BuildKernelObjectName puts the namespace name, or Global, in front of a mutex name.
 */
#include "ObjectNamespace.h"
#include "Handles.h"
#include "SafeString.h"
#include "SystemInfo.h"
#include <aclapi.h>
#include <sddl.h>
#include <cstring>

namespace {

const char kIdentifier[] = "D1F14A9F-D7A0-4a22-9EE9-19DC2078C280";

// Handles are kept in the shared block as integers, where 0 means none.
typedef uintptr_t BlockHandle;

template <typename T> T ToHandle(BlockHandle v) { return reinterpret_cast<T>(v); }
template <typename T> BlockHandle FromHandle(T h) { return reinterpret_cast<BlockHandle>(h); }

// The process ID in both names lets separate modules of one process find the same mutex and
// mapping, while other processes get their own. Both buffers must hold 128 characters.
void FormatBlockNames(char* mutexName, char* mapName) {
    const DWORD pid = GetCurrentProcessId();
    SafeFormatA(mutexName, 128, "Local\\ZundelV2_Mutex_%s_%d", kIdentifier, int(pid));
    SafeFormatA(mapName, 128, "Local\\ZundelV2_MapFile_%s_%d", kIdentifier, int(pid));
}

typedef HANDLE(WINAPI* CreateBoundaryFn)(LPCSTR, ULONG);
typedef VOID(WINAPI* DeleteBoundaryFn)(HANDLE);
typedef BOOL(WINAPI* AddSidFn)(HANDLE*, PSID);
typedef HANDLE(WINAPI* CreateNamespaceFn)(LPSECURITY_ATTRIBUTES, LPVOID, LPCSTR);
typedef HANDLE(WINAPI* OpenNamespaceFn)(LPVOID, LPCSTR);
typedef BOOLEAN(WINAPI* ClosePrivateNamespaceFn)(HANDLE, ULONG);

// A missing export comes back as null, so callers must test the result before calling it.
template <typename Fn> Fn Lookup(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

bool MakeWellKnownSid(WELL_KNOWN_SID_TYPE type, BYTE* sid, DWORD* size) {
    *size = SECURITY_MAX_SID_SIZE;
    // The call replaces the size with the SID's real length, which is why the full capacity is set
    // again each time.
    return CreateWellKnownSid(type, nullptr, sid, size) != FALSE;
}

// Creates or opens the namespace named in the block. Systems before Vista,
// and Wine, lack the functions: that is reported as ERROR_PROC_NOT_FOUND so
// that names fall back to the Global prefix.
WBRESULT CreateNamespaceInBlock(NamespaceBlock* block) {
    HMODULE k32 = GetModuleHandleA("kernel32.dll");
    // Stored before anything can fail, because CloseObjectNamespace looks up its functions through
    // this value.
    block->kernel32 = FromHandle(k32);
    auto createBoundary = Lookup<CreateBoundaryFn>(k32, "CreateBoundaryDescriptorA");
    auto deleteBoundary = Lookup<DeleteBoundaryFn>(k32, "DeleteBoundaryDescriptor");
    auto addSid = Lookup<AddSidFn>(k32, "AddSIDToBoundaryDescriptor");
    auto createNs = Lookup<CreateNamespaceFn>(k32, "CreatePrivateNamespaceA");
    auto openNs = Lookup<OpenNamespaceFn>(k32, "OpenPrivateNamespaceA");
    if (!createBoundary || !deleteBoundary || !addSid || !createNs || !openNs) return ERROR_PROC_NOT_FOUND;

    HANDLE boundary = createBoundary(block->boundaryName, 0);
    if (!boundary) {
        const DWORD err = GetLastError();
        return err ? err : ERROR_CALL_NOT_IMPLEMENTED;
    }
    BYTE everyone[SECURITY_MAX_SID_SIZE], packages[SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    // The SIDs become part of the boundary, and a namespace opens only for a matching boundary.
    // The handle is passed by address and may change, so it goes into the block after both
    // additions. A system that does not know the package SID goes without it.
    if (MakeWellKnownSid(WinWorldSid, everyone, &size)) addSid(&boundary, everyone);
    if (MakeWellKnownSid(static_cast<WELL_KNOWN_SID_TYPE>(84) /* WinBuiltinAnyPackageSid */, packages, &size))
        addSid(&boundary, packages);
    block->boundary = FromHandle(boundary);

    // Opening comes first because another process may already have created the namespace under the
    // same boundary and name.
    HANDLE ns = openNs(boundary, block->namespaceName);
    if (!ns) {
        SECURITY_DESCRIPTOR sd;
        PACL acl = nullptr;
        SECURITY_ATTRIBUTES sa = {sizeof sa, &sd, FALSE};
        const bool haveSd = BuildOpenSecurityDescriptor(&sd, &acl);
        ns = createNs(haveSd ? &sa : nullptr, boundary, block->namespaceName);
        if (ns) SetLowIntegrityLabel(ns);
        // The descriptor only points to this list, so it can be freed no sooner than after the
        // create call.
        if (acl) HeapFree(GetProcessHeap(), 0, acl);
    }
    // The error is read before the boundary is deleted, as that call could change it. The
    // namespace field stays 0, so the next GetPrivateNamespaceName tries again.
    if (!ns) {
        const DWORD err = GetLastError();
        deleteBoundary(boundary);
        block->boundary = 0;
        return err ? err : ERROR_GEN_FAILURE;
    }
    block->privateNamespace = FromHandle(ns);
    return WB_OK;
}

}  // namespace

// Returns WB_OK or an error code. With a null out it only makes sure that the namespace exists;
// otherwise out must have room for kNamespaceInfoSize bytes, which are written only on success.
WBRESULT GetPrivateNamespaceName(unsigned char* out) {
    char mutexName[128], mapName[128];
    FormatBlockNames(mutexName, mapName);

    HANDLE guard = OpenMutexA(SYNCHRONIZE, FALSE, mutexName);
    const bool guardOpened = guard != nullptr;
    if (!guard) guard = CreateMutexA(nullptr, FALSE, mutexName);
    if (!guard) return GetLastError();
    // A created guard and block stay open for the life of the process, which
    // keeps the block alive; opened ones are closed again.
    CHandle guardOwner(guardOpened ? guard : nullptr);
    // Declared after guardOwner, so the mutex is released before its handle is closed.
    CMutexLock lock(guard);

    HANDLE map = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, mapName);
    const bool mapOpened = map != nullptr;
    // A new mapping backed by the page file starts zeroed, so a namespace handle of 0 reliably
    // reads as "not made yet" below.
    if (!map) map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1024, mapName);
    if (!map) return GetLastError();
    CHandle mapOwner(mapOpened ? map : nullptr);

    CMapView view(MapViewOfFile(map, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 1024));
    if (!view) return GetLastError();
    auto* block = static_cast<NamespaceBlock*>(view.Get());
    WBRESULT result = WB_OK;
    if (block->privateNamespace == 0) {
        std::memset(block->boundaryName, 0, sizeof block->boundaryName);
        std::memset(block->namespaceName, 0, sizeof block->namespaceName);
        SafeFormatA(block->boundaryName, 260, "BOUNDARY_%s", kIdentifier);
        SafeFormatA(block->namespaceName, 260, "NAMESPACE_%s", kIdentifier);
        result = CreateNamespaceInBlock(block);
    }
    if (result == WB_OK && out) std::memcpy(out, block, kNamespaceInfoSize);
    return result;
}

// Leaves the mapping and mutex that GetPrivateNamespaceName created open, so a later call there
// finds a zero handle and sets up the namespace again. If the mutex or mapping does not exist, the
// system error is returned.
WBRESULT CloseObjectNamespace() {
    char mutexName[128], mapName[128];
    FormatBlockNames(mutexName, mapName);
    CHandle guard(OpenMutexA(SYNCHRONIZE, FALSE, mutexName));
    if (!guard) return GetLastError();
    CMutexLock lock(guard.Get());
    CHandle map(OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, mapName));
    if (!map) return GetLastError();
    CMapView view(MapViewOfFile(map.Get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 1024));
    if (!view) return GetLastError();
    auto* block = static_cast<NamespaceBlock*>(view.Get());
    HMODULE k32 = ToHandle<HMODULE>(block->kernel32);
    // Zero means that CreateNamespaceInBlock has not run on this block, so there is nothing to
    // release.
    if (!k32) return WB_OK;
    auto closeNs = Lookup<ClosePrivateNamespaceFn>(k32, "ClosePrivateNamespace");
    auto deleteBoundary = Lookup<DeleteBoundaryFn>(k32, "DeleteBoundaryDescriptor");
    if (closeNs && deleteBoundary) {
        // Flag 0 closes this handle without destroying the namespace for others that have it open.
        if (block->privateNamespace) closeNs(ToHandle<HANDLE>(block->privateNamespace), 0);
        block->privateNamespace = 0;
        if (block->boundary) deleteBoundary(ToHandle<HANDLE>(block->boundary));
        block->boundary = 0;
    }
    return WB_OK;
}

// Expects info as GetPrivateNamespaceName fills it. The conversion result counts the terminator,
// so 0 is a failure and 1 an empty name; both give false.
bool NamespaceNameFromInfo(const unsigned char* info, wchar_t* out, size_t capacity) {
    if (!info || !out || capacity == 0) return false;
    // One byte longer than the field and zeroed, so the name is terminated even if it fills the
    // field.
    char name[sizeof(NamespaceBlock::namespaceName) + 1] = {};
    std::memcpy(name, info + kNamespaceNameOffset, sizeof(NamespaceBlock::namespaceName));
    out[0] = 0;
    // An empty name would make "\Mutex{code}", which no system accepts.
    if (!name[0] || MultiByteToWideChar(CP_ACP, 0, name, -1, out, int(capacity)) <= 1) return false;
    out[capacity - 1] = 0;
    return true;
}

// For the name "abc" the result is "Global\Mutexabc" when global is set, and otherwise the
// namespace name followed by "\Mutexabc". A null name leaves just the part up to "\Mutex".
WBRESULT BuildKernelObjectName(int global, const wchar_t* name, wchar_t* out, size_t capacity) {
    if (!out || !capacity) return ERR_INVALID_PARAMETER;
    wchar_t prefix[260] = L"Global";
    if (!global && GetOsVersionCode() >= 0x225) {
        unsigned char info[kNamespaceInfoSize];
        // Besides supplying the name, this call opens the namespace in this process, without which
        // the prefix would not resolve.
        const WBRESULT r = GetPrivateNamespaceName(info);
        if (r == WB_OK) {
            if (!NamespaceNameFromInfo(info, prefix, 260)) return ERR_INVALID_DATA;
        } else if (r != ERROR_PROC_NOT_FOUND && r != ERROR_CALL_NOT_IMPLEMENTED) {
            return r;
        }
        // Without working namespace functions the Global prefix still gives
        // one mutex per product that every setup process can open.
    }
    SafeCopyW(out, capacity, prefix);
    SafeConcatW(out, capacity, L"\\Mutex");
    SafeConcatW(out, capacity, name ? name : L"");
    return WB_OK;
}

// Fills a descriptor that grants full access to Everyone and, where the system knows that SID, to
// app packages. The descriptor refers to the list without copying it, so on success the caller
// must free *outAcl with HeapFree, and only after the last use of the descriptor.
bool BuildOpenSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, PACL* outAcl) {
    if (!descriptor || !outAcl) return false;
    *outAcl = nullptr;
    if (!InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION)) return false;
    BYTE everyone[68], packages[68];
    DWORD everyoneSize = sizeof everyone, packagesSize = sizeof packages;
    if (!CreateWellKnownSid(WinWorldSid, nullptr, everyone, &everyoneSize)) return false;
    const bool havePackages =
        CreateWellKnownSid(static_cast<WELL_KNOWN_SID_TYPE>(84), nullptr, packages, &packagesSize) != FALSE;
    // The 16 bytes are 8 for the list header and 8 for the fixed part of an entry; a second entry
    // adds 8 more. With SIDs of 12 and 16 bytes that makes 12 + 16 + 16 + 8 = 52, already a
    // multiple of 4 as a list requires.
    DWORD aclSize = GetLengthSid(everyone) + 16;
    if (havePackages) aclSize += GetLengthSid(packages) + 8;
    aclSize = (aclSize + 3) & ~3u;
    PACL acl = static_cast<PACL>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, aclSize));
    if (!acl) return false;
    bool ok = InitializeAcl(acl, aclSize, ACL_REVISION) &&
              AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, everyone) &&
              (!havePackages || AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, packages)) &&
              SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE);
    if (!ok) {
        HeapFree(GetProcessHeap(), 0, acl);
        return false;
    }
    *outAcl = acl;
    return true;
}

// Labels the object as low integrity, so that processes running at low integrity are not barred
// from write access by the integrity check. The conversion function is looked up once, and a
// failed lookup is remembered as well.
bool SetLowIntegrityLabel(HANDLE handle) {
    typedef BOOL(WINAPI * ConvertFn)(LPCWSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG);
    static bool looked = false;
    static ConvertFn convert = nullptr;
    if (!looked) {
        HMODULE advapi = GetModuleHandleW(L"advapi32.dll");
        convert = advapi ? Lookup<ConvertFn>(advapi, "ConvertStringSecurityDescriptorToSecurityDescriptorW") : nullptr;
        looked = true;
    }
    if (!convert || !handle) return false;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!convert(L"S:(ML;;NW;;;LW)", 1, &sd, nullptr)) return false;
    // The converted descriptor is LocalAlloc memory. The list read from it below points inside it,
    // so the owner must live until SetSecurityInfo has returned.
    CLocalMem owner(sd);
    PACL sacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    if (!GetSecurityDescriptorSacl(sd, &present, &sacl, &defaulted)) return false;
    return SetSecurityInfo(handle, SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                           sacl) == ERROR_SUCCESS;
}
