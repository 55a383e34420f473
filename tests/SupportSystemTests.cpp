/*
 * Checks the support layer on a live Windows or Wine system: version and language mapping, WOW64
 * redirection, UUID text, the library's start count, mutex names and their security, system
 * modules, and which owners a log file may have. Table tests feed fixed inputs to the mapping
 * functions, while live tests compare results with what the system itself reports. The redirection
 * guards run against two fake switch functions that share the flag g_redirected, so their nesting
 * can be followed on any system. The mutex test passes its name to a helper process and reads the
 * answer from the exit code.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <cstring>
#include <string>
#include "TestUtil.h"
#include "services/RegistryServices.h"
#include "support/ObjectNamespace.h"
#include "support/SupportLibrary.h"
#include "support/SystemInfo.h"
#include "support/SetupLog.h"
#include <sddl.h>

using namespace wbtest;

// One row of the version table: the arguments of MapOsVersion in order, then the code it must
// return, with -1 for a combination it does not know.
struct VersionCase {
    DWORD major, minor, platform;
    BYTE product;
    int code;
};

TEST(SystemInfo, VersionTable) {
    // Platform 1 is the Windows 9x family and 2 is NT; product 1 is a workstation, 2 a domain
    // controller and 3 a server. The product matters for some versions only: 5.2 gives 0x121 for a
    // workstation, the same as 5.1, but 0x123 for a server. Unknown versions such as 4.90 and 11.0
    // must give -1, not the nearest known code.
    const VersionCase cases[] = {
        {4, 0, VER_PLATFORM_WIN32_NT, 1, 0x104},    {4, 0, VER_PLATFORM_WIN32_WINDOWS, 1, 0x95},
        {4, 0, 0, 1, -1},                           {4, 10, 1, 1, 0x98},
        {4, 90, 1, 1, -1},                          {5, 0, 2, 3, 0x120},
        {5, 1, 2, 1, 0x121},                        {5, 2, 2, 1, 0x121},
        {5, 2, 2, 3, 0x123},                        {6, 0, 2, 1, 0x225},
        {6, 0, 2, 3, 0x228},                        {6, 1, 2, 1, 0x229},
        {6, 1, 2, 2, 0x230},                        {6, 2, 2, 1, 0x408},
        {6, 2, 2, 3, 0x409},                        {6, 3, 2, 1, 0x603},
        {6, 3, 2, 3, 0x604},                        {10, 0, 2, 1, 0x1000},
        {10, 0, 2, 3, 0x1001},                      {11, 0, 2, 1, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MapOsVersion(c.major, c.minor, c.platform, c.product), c.code)
            << c.major << "." << c.minor << " platform " << c.platform << " product " << int(c.product);
}

TEST(SystemInfo, VersionCodeUsesTheRealVersion) {
    typedef void(WINAPI * Fn)(DWORD*, DWORD*, DWORD*);
    // GetVersionExW may report an older version to a program whose manifest does not name the
    // running one, so the expected numbers are read from ntdll instead.
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlGetNtVersionNumbers")));
    ASSERT_NE(fn, nullptr);
    DWORD major = 0, minor = 0, build = 0;
    fn(&major, &minor, &build);
    OSVERSIONINFOEXW info = {};
    // The size must be set before the call, since it tells GetVersionExW that the larger EX form
    // was passed. Just wProductType is used from the result.
    info.dwOSVersionInfoSize = sizeof info;
    GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info));
    EXPECT_EQ(GetOsVersionCode(), MapOsVersion(major, minor, VER_PLATFORM_WIN32_NT, info.wProductType));
    // 0x225 is the table's code for a 6.0 workstation, so both an older system and an unknown one
    // (-1) fail here.
    EXPECT_GE(GetOsVersionCode(), 0x225);
}

TEST(SystemInfo, LanguageTable) {
    // For Chinese the sublanguage decides: Simplified gives 0, the four other named ones 2, and
    // the unnamed sublanguage 6 gives 1, the index that English and Spanish get too. For German
    // the primary language is enough, as the Swiss variant still gives 7.
    const struct { LANGID id; unsigned index; } cases[] = {
        {MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED), 0},
        {MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_TRADITIONAL), 2},
        {MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_HONGKONG), 2},
        {MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SINGAPORE), 2},
        {MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_MACAU), 2},
        {MAKELANGID(LANG_CHINESE, 6), 1},
        {MAKELANGID(LANG_FRENCH, SUBLANG_FRENCH), 3},
        {MAKELANGID(LANG_RUSSIAN, 1), 4},
        {MAKELANGID(LANG_JAPANESE, 1), 5},
        {MAKELANGID(LANG_INDONESIAN, 1), 6},
        {MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN_SWISS), 7},
        {MAKELANGID(LANG_ARABIC, 1), 8},
        {MAKELANGID(LANG_KOREAN, 1), 9},
        {MAKELANGID(LANG_KAZAK, 1), 10},
        {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_UK), 1},
        {MAKELANGID(LANG_SPANISH, 1), 1},
    };
    for (const auto& c : cases) EXPECT_EQ(LanguageIndexFromLangId(c.id), c.index) << std::hex << c.id;
    // 99 is not an index in the table, so a call that returned WB_OK without writing its result
    // would show in the last check.
    unsigned index = 99;
    EXPECT_EQ(GetSystemLanguageIndex(nullptr), ERR_INVALID_PARAMETER);
    EXPECT_EQ(GetSystemLanguageIndex(&index), WB_OK);
    EXPECT_EQ(index, LanguageIndexFromLangId(GetSystemDefaultLangID()));
}

TEST(SystemInfo, SixtyFourBitMatchesThePrefix) {
    const char* arch = getenv("WB_PREFIX_ARCH");
    // The expected bitness comes from the harness through the environment; without it there is
    // nothing to compare with, so the test is skipped.
    if (!arch) GTEST_SKIP() << "not started by the harness";
    EXPECT_EQ(IsNative64BitOs(), std::string(arch) == "win64");
}

TEST(SystemInfo, RunsUnderWow64ExactlyOnSixtyFourBitWindows) {
    WB_SKIP_UNLESS_32BIT_PROCESS("only a 32-bit process runs under WOW64");
    EXPECT_EQ(IsWow64Process32(), IsNative64BitOs());
    EXPECT_EQ(IsRunningUnderWow64(), IsNative64BitOs());
}

TEST(SystemInfo, RedirectionSwitchReachesTheNativeSystemFolder) {
    WB_SKIP_UNLESS_32BIT_PROCESS("file-system redirection applies to 32-bit processes on 64-bit Windows");
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring name = std::wstring(system) + L"\\wbtest_redirect.txt";
    // Passing true turns redirection off, so the System32 path reaches the native folder; false
    // turns it on again.
    SetWow64FsRedirection(true);
    const bool written = WriteFileBytes(name, "x");
    SetWow64FsRedirection(false);
    // Asserted only after redirection is back on, because a failed assertion leaves the test at
    // once and would keep it off for later code.
    ASSERT_TRUE(written);
    const bool visibleRedirected = Exists(name);
    SetWow64FsRedirection(true);
    // The file is deleted once under each view, so it goes away whichever folder the write
    // reached.
    DeleteFileW(name.c_str());
    SetWow64FsRedirection(false);
    DeleteFileW(name.c_str());
    // On 64-bit Windows the file went to the 64-bit folder, which a redirected
    // 32-bit view does not see; on 32-bit Windows the switch does nothing.
    EXPECT_EQ(visibleRedirected, !IsNative64BitOs());
}

namespace {

// A stand-in for the system's switch: one thread's redirection, on at first.
bool g_redirected = true;
// Hands out 1 when redirection was on and 2 when it was already off, so the saved value tells the
// two states apart.
BOOL WINAPI FakeDisable(PVOID* old) {
    *old = reinterpret_cast<PVOID>(g_redirected ? 1 : 2);
    g_redirected = false;
    return TRUE;
}
// Restores the state the saved value stands for rather than simply switching on: given 2 it leaves
// redirection off, so a guard that passes back the wrong value is noticed.
BOOL WINAPI FakeRevert(PVOID old) {
    g_redirected = old == reinterpret_cast<PVOID>(1);
    return TRUE;
}

}  // namespace

// The guards' bookkeeping: redirection comes back on for DLL-loading calls
// made inside a scope that turned it off, and every scope restores what it found.
TEST(SystemInfo, RedirectionGuardsRestoreWhatTheyFound) {
    Wow64Switch fns;
    fns.disable = FakeDisable;
    fns.revert = FakeRevert;
    Wow64ThreadState t;
    // The flag is global and keeps its value between tests, so the starting state is set here.
    g_redirected = true;
    EnterRedirectionOn(&t, fns);  // outside any Off scope: nothing to switch
    EXPECT_TRUE(g_redirected);
    LeaveRedirectionOn(&t, fns);
    EXPECT_TRUE(g_redirected);
    EnterRedirectionOff(&t, fns);
    EnterRedirectionOff(&t, fns);  // nested: still off, one switch
    EXPECT_FALSE(g_redirected);
    EnterRedirectionOn(&t, fns);
    EXPECT_TRUE(g_redirected) << "a COM or shell call loads its DLLs with redirection on";
    EnterRedirectionOn(&t, fns);
    LeaveRedirectionOn(&t, fns);
    EXPECT_TRUE(g_redirected) << "the inner On leaves the outer one's state";
    LeaveRedirectionOn(&t, fns);
    EXPECT_FALSE(g_redirected) << "off again for the action's own file work";
    // Off was entered twice, so the first leave must keep redirection off and just the second
    // brings back the state found at the start.
    LeaveRedirectionOff(&t, fns);
    EXPECT_FALSE(g_redirected);
    LeaveRedirectionOff(&t, fns);
    EXPECT_TRUE(g_redirected);
    LeaveRedirectionOff(&t, fns);  // an unmatched leave changes nothing
    EXPECT_TRUE(g_redirected);
    EXPECT_EQ(t.offDepth, 0);
    EXPECT_EQ(t.onDepth, 0);
}

TEST(SystemInfo, UuidNeedsThirtySevenBytes) {
    char small[36];
    // The text takes 36 characters and a terminator, so this buffer is one byte short. It is
    // filled with x first, so zeros can only come from the call, which must clear the whole buffer
    // and not leave part of a UUID.
    std::memset(small, 'x', sizeof small);
    CreateUuidString(small, sizeof small);
    for (char c : small) {
        EXPECT_EQ(c, 0);
    }
    char exact[37];
    CreateUuidString(exact, sizeof exact);
    EXPECT_EQ(strlen(exact), 36u);
    EXPECT_EQ(exact[8], '-');
    for (char c : std::string(exact)) {
        EXPECT_TRUE(c == '-' || isxdigit(c)) << c;
    }
    char other[37];
    CreateUuidString(other, sizeof other);
    EXPECT_STRNE(exact, other);
}

TEST(SupportLibrary, CountedStartAndRelease) {
    // The count may already be above zero when this test starts, so the checks are relative to the
    // value found. Releasing without a start is tried only at 0, where it must return -1.
    const int before = GetSupportLibraryCount();
    if (before == 0) {
        EXPECT_EQ(ReleaseSupportLibrary(), -1);
    }
    EXPECT_EQ(InitSupportLibrary(), WB_OK);
    EXPECT_EQ(InitSupportLibrary(), WB_OK);
    // Each start needs its own release: two starts bring the count to before + 2, and the releases
    // take it to before + 1 and back to before.
    EXPECT_EQ(ReleaseSupportLibrary(), 0);
    EXPECT_EQ(GetSupportLibraryCount(), before + 1);
    EXPECT_EQ(ReleaseSupportLibrary(), 0);
    EXPECT_EQ(GetSupportLibraryCount(), before);
}

TEST(ObjectNamespace, KernelObjectNames) {
    wchar_t name[260];
    ASSERT_EQ(BuildKernelObjectName(1, L"{ABC}", name, 260), WB_OK);
    EXPECT_STREQ(name, L"Global\\Mutex{ABC}");
    ASSERT_EQ(BuildKernelObjectName(0, L"{ABC}", name, 260), WB_OK);
    const std::wstring n(name);
    const bool global = n == L"Global\\Mutex{ABC}";
    const bool privateNs = n == L"NAMESPACE_D1F14A9F-D7A0-4a22-9EE9-19DC2078C280\\Mutex{ABC}";
    EXPECT_TRUE(global || privateNs) << "got " << std::string(n.begin(), n.end());
    // Wine lacks the namespace functions: the name must then fall back to Global.
    if (!GetProcAddress(GetModuleHandleA("kernel32.dll"), "CreateBoundaryDescriptorA")) {
        EXPECT_TRUE(global);
    }
    wchar_t small[10];
    // A short buffer cuts the name and the call still returns WB_OK: ten characters hold the nine
    // of Global\Mu and the terminator. A caller cannot learn of the cut from the result.
    ASSERT_EQ(BuildKernelObjectName(1, L"{ABC}", small, 10), WB_OK);
    EXPECT_STREQ(small, L"Global\\Mu");
}

// The name is read where this build's block holds it: after three pointers,
// 4 bytes each in the x86 program and 8 in the x64 one.
TEST(ObjectNamespace, BlockLayoutOfThisBuild) {
    NamespaceBlock block = {};
    // The block holds narrow text, while the name read back from it is wide.
    std::strcpy(block.boundaryName, "BOUNDARY_x");
    std::strcpy(block.namespaceName, "NAMESPACE_x");
    unsigned char info[kNamespaceInfoSize];
    std::memcpy(info, &block, sizeof info);
    wchar_t name[260];
    ASSERT_TRUE(NamespaceNameFromInfo(info, name, 260));
    EXPECT_STREQ(name, L"NAMESPACE_x");
    // The offset is 12 + 260 = 272 bytes with 4-byte pointers and 24 + 260 = 284 with 8-byte ones.
    EXPECT_EQ(kNamespaceNameOffset, 3 * sizeof(void*) + 260);
    std::memset(info + kNamespaceNameOffset, 0, sizeof block.namespaceName);
    EXPECT_FALSE(NamespaceNameFromInfo(info, name, 260));  // never an empty prefix
}

TEST(ObjectNamespace, MutexNamedThisWayIsSeenByAnotherProcess) {
    wchar_t name[260];
    wchar_t product[64];
    // The random part keeps runs at the same time from opening each other's mutex.
    swprintf(product, 64, L"{wbtest-%08x}", unsigned(SecureRandom32()));
    ASSERT_EQ(BuildKernelObjectName(0, product, name, 260), WB_OK);
    SECURITY_DESCRIPTOR sd;
    PACL acl = nullptr;
    ASSERT_TRUE(BuildOpenSecurityDescriptor(&sd, &acl));
    SECURITY_ATTRIBUTES sa = {sizeof sa, &sd, FALSE};
    CHandle mutex(CreateMutexW(&sa, FALSE, name));
    // The kernel object has its own copy of the security settings by now, so the ACL can go.
    // Freeing it before the assertion avoids a leak when the mutex could not be created.
    HeapFree(GetProcessHeap(), 0, acl);
    ASSERT_TRUE(mutex.Valid()) << GetLastError();
    EXPECT_TRUE(SetLowIntegrityLabel(mutex.Get()));  // the label itself is not asserted: Wine ignores it

    ChildProcess child;
    ASSERT_TRUE(child.Start(BinPath(L"wbhelper.exe"), std::wstring(L"openmutex \"") + name + L"\""));
    EXPECT_EQ(child.WaitExit(20000), 0u);
    mutex.Close();
    // The first child has exited and this process has closed its handle, so the mutex no longer
    // exists. Exit code 3 here shows that the earlier 0 came from this mutex and not from a helper
    // that succeeds regardless.
    ChildProcess after;
    ASSERT_TRUE(after.Start(BinPath(L"wbhelper.exe"), std::wstring(L"openmutex \"") + name + L"\""));
    EXPECT_EQ(after.WaitExit(20000), 3u);
}

TEST(ObjectNamespace, OpenDescriptorGrantsEveryoneAll) {
    SECURITY_DESCRIPTOR sd;
    PACL acl = nullptr;
    ASSERT_TRUE(BuildOpenSecurityDescriptor(&sd, &acl));
    ASSERT_NE(acl, nullptr);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(&sd, &present, &dacl, &defaulted));
    EXPECT_TRUE(present);
    ASSERT_GE(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(allowed->Mask, DWORD(GENERIC_ALL));
    BYTE everyone[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof everyone;
    ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size));
    // SidStart is the first part of a SID stored inside the entry itself, so its address serves as
    // the SID pointer.
    EXPECT_TRUE(EqualSid(&allowed->SidStart, everyone));
    // The descriptor and the entry point into this ACL, so it is freed after the last check. The
    // caller owns it and returns it to the process heap.
    HeapFree(GetProcessHeap(), 0, acl);
}

TEST(SystemInfo, SystemModulesComeFromTheSystemFolder) {
    HMODULE version = GetSystemModule(L"version.dll");
    ASSERT_NE(version, nullptr);
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(version, path, MAX_PATH);
    // A 32-bit process on 64-bit Windows may see the path under either name.
    wchar_t system[MAX_PATH], wow[MAX_PATH] = L"";
    GetSystemDirectoryW(system, MAX_PATH);
    GetSystemWow64DirectoryW(wow, MAX_PATH);
    // On 32-bit Windows there is no WOW64 folder and wow stays empty. Comparing zero characters
    // would match any path, hence the test of wow[0].
    EXPECT_TRUE(_wcsnicmp(path, system, wcslen(system)) == 0 || (wow[0] && _wcsnicmp(path, wow, wcslen(wow)) == 0));
    EXPECT_EQ(GetSystemModule(L"no_such_module_wb.dll"), nullptr);
}

// An existing log is appended to only when no ordinary user controls its
// file: owned by Administrators, SYSTEM or the process's own user.
TEST(SetupLogOwner, OnlyTrustedOwnersFilesAreAppendedTo) {
    struct Case {
        const wchar_t* owner;
        bool appended;
    } cases[] = {
        {L"BA", true},                            // Administrators
        {L"SY", true},                            // SYSTEM
        {L"S-1-5-21-1-2-3-1000", true},           // this process's user (the stand-in below)
        {L"BU", false},                           // Users
        {L"WD", false},                           // Everyone
        {L"S-1-5-21-1-2-3-1001", false},          // another user
    };
    // A fixed SID plays the process's user, so the result does not depend on the account running
    // the tests. It differs from the last row's SID in the final number alone, 1000 against 1001.
    PSID self = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-21-1-2-3-1000", &self));
    CLocalMem selfOwner(self);
    for (const Case& c : cases) {
        PSID owner = nullptr;
        ASSERT_TRUE(ConvertStringSidToSidW(c.owner, &owner));
        // The converted SID is allocated with LocalAlloc, so each round hands it to an owner that
        // frees it.
        CLocalMem ownerOwner(owner);
        EXPECT_EQ(LogOwnerMayBeAppended(owner, self), c.appended) << c.owner;
    }
    PSID admins = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(L"BA", &admins));
    CLocalMem adminsOwner(admins);
    // Without a known user, Administrators still qualify; without a known owner, nothing does.
    EXPECT_TRUE(LogOwnerMayBeAppended(admins, nullptr));
    EXPECT_FALSE(LogOwnerMayBeAppended(nullptr, self));
}
