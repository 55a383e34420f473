// Restart work is done by path, as SYSTEM: it is left only below folders
// that no ordinary user can replace. Wine keeps no descriptors, so the rule
// is shown on descriptors given as SDDL; under Wine every path is unsafe.
#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>
#include "TestUtil.h"
#include "services/RestartSafety.h"

using namespace wbtest;

namespace {

#define TI L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"

struct DescriptorCase {
    const char* what;
    const wchar_t* sddl;
    bool replaceable;
    bool plantable;  // a file could be added, written or replaced: no program is taken from there
};

const DescriptorCase kDescriptors[] = {
    // Program Files: users and app packages read and execute, CREATOR OWNER for what is made inside.
    {"program files, TrustedInstaller's", L"O:" TI L"G:" TI L"D:P(A;;FA;;;" TI L")(A;CIIO;GA;;;" TI
     L")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)"
     L"(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;S-1-15-2-1)(A;OICIIO;GXGR;;;S-1-15-2-1)",
     false, false},
    {"program files, Administrators'", L"O:BAD:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;GA;;;CO)",
     false, false},
    {"owned by SYSTEM", L"O:SYD:(A;;FA;;;SY)(A;;FA;;;BA)", false, false},
    // ProgramData: users may add files and folders, never delete what is there.
    {"program data", L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;0x100116;;;BU)",
     false, true},
    // A volume root: Modify for Authenticated Users only on what is made below.
    {"volume root", L"O:SYD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;SDGXGWGR;;;AU)(A;;0x4;;;AU)", false, false},
    {"users with GENERIC_WRITE", L"O:BAD:(A;;FA;;;BA)(A;;GW;;;BU)", false, true},
    {"a user's profile folder", L"O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)",
     true, true},
    {"the process's own user has full control", L"O:BAD:(A;;FA;;;BA)(A;;FA;;;S-1-5-21-0-0-0-1000)", true, true},
    {"users full control", L"O:BAD:(A;OICI;FA;;;BA)(A;OICI;FA;;;BU)", true, true},
    {"users GENERIC_ALL", L"O:BAD:(A;;FA;;;BA)(A;;GA;;;BU)", true, true},
    {"users delete child only", L"O:BAD:(A;;FA;;;SY)(A;;0x40;;;BU)", true, true},
    {"users WRITE_DAC", L"O:BAD:(A;;FA;;;SY)(A;;0x40000;;;BU)", true, true},
    {"users WRITE_OWNER", L"O:BAD:(A;;FA;;;SY)(A;;0x80000;;;BU)", true, true},
    {"everyone DELETE", L"O:SYD:(A;;FA;;;SY)(A;;SD;;;WD)", true, true},
    {"no DACL at all", L"O:BA", true, true},
    {"no owner", L"D:(A;;FA;;;BA)", true, true},
    {"a deny entry does not make it safe", L"O:BAD:(D;;SD;;;BU)(A;;FA;;;BU)", true, true},
};

// Owned by Administrators, with the DACL given (null for a NULL DACL).
struct BuiltDescriptor {
    BYTE owner[SECURITY_MAX_SID_SIZE];
    SECURITY_DESCRIPTOR sd;
    explicit BuiltDescriptor(PACL dacl) {
        DWORD size = sizeof owner;
        CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, owner, &size);
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorOwner(&sd, owner, FALSE);
        SetSecurityDescriptorDacl(&sd, TRUE, dacl, FALSE);
    }
};

// An allowed-object entry with its object type, laid out by hand (the SDDL
// reader and the object-entry functions of Wine lack them).
std::vector<BYTE> ObjectEntryAcl(WELL_KNOWN_SID_TYPE who, ACCESS_MASK mask) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    CreateWellKnownSid(who, nullptr, sid, &sidSize);
    const DWORD aceSize = DWORD(offsetof(ACCESS_ALLOWED_OBJECT_ACE, InheritedObjectType) + sidSize);
    std::vector<BYTE> acl(sizeof(ACL) + aceSize);
    InitializeAcl(reinterpret_cast<PACL>(acl.data()), DWORD(acl.size()), ACL_REVISION_DS);
    std::vector<BYTE> ace(aceSize);
    auto* entry = reinterpret_cast<ACCESS_ALLOWED_OBJECT_ACE*>(ace.data());
    entry->Header.AceType = ACCESS_ALLOWED_OBJECT_ACE_TYPE;
    entry->Header.AceSize = WORD(aceSize);
    entry->Mask = mask;
    entry->Flags = ACE_OBJECT_TYPE_PRESENT;
    entry->ObjectType = GUID{0xbf967aba, 0x0de6, 0x11d0, {0xa2, 0x85, 0x00, 0xaa, 0x00, 0x30, 0x49, 0xe2}};
    memcpy(&entry->InheritedObjectType, sid, sidSize);  // the SID follows the one GUID present
    AddAce(reinterpret_cast<PACL>(acl.data()), ACL_REVISION_DS, 0, ace.data(), aceSize);
    return acl;
}

}  // namespace

TEST(RestartSafety, DescriptorsThatLetOrdinaryUsersReplaceAFolder) {
    for (const DescriptorCase& c : kDescriptors) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd, nullptr))
            << c.what << ": " << GetLastError();
        CLocalMem owner(sd);
        EXPECT_EQ(DescriptorLetsOrdinaryUsersReplace(sd), c.replaceable) << c.what;
        EXPECT_EQ(DescriptorLetsOrdinaryUsersPlant(sd), c.plantable) << c.what;
    }
    EXPECT_TRUE(DescriptorLetsOrdinaryUsersReplace(nullptr));
    BuiltDescriptor nullDacl(nullptr);
    EXPECT_TRUE(DescriptorLetsOrdinaryUsersReplace(&nullDacl.sd)) << "a NULL DACL";
    std::vector<BYTE> admins = ObjectEntryAcl(WinBuiltinAdministratorsSid, DELETE | WRITE_DAC);
    std::vector<BYTE> users = ObjectEntryAcl(WinBuiltinUsersSid, DELETE);
    BuiltDescriptor forAdmins(reinterpret_cast<PACL>(admins.data())), forUsers(reinterpret_cast<PACL>(users.data()));
    EXPECT_FALSE(DescriptorLetsOrdinaryUsersReplace(&forAdmins.sd)) << "an object entry's SID is read past its object type";
    EXPECT_TRUE(DescriptorLetsOrdinaryUsersReplace(&forUsers.sd));
}

// Under Wine every folder is owned by the process's own user: nothing is safe,
// as on any volume that cannot show who may write.
TEST(RestartSafety, NoRestartWorkBelowReplaceableFoldersOrLinks) {
    TempDir dir;
    const std::wstring inside = dir / L"folder", target = dir / L"target", link = dir / L"link";
    ASSERT_TRUE(CreateDirectoryW(inside.c_str(), nullptr) && CreateDirectoryW(target.c_str(), nullptr));
    EXPECT_FALSE(RestartOperationIsSafeFor((inside + L"\\file.dll").c_str()));
    EXPECT_FALSE(RestartOperationIsSafeFor(nullptr));
    EXPECT_FALSE(RestartOperationIsSafeFor(L""));
    EXPECT_FALSE(RestartOperationIsSafeFor(L"\\\\server\\share\\file.dll"));
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) ||
        !(GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT))
        GTEST_SKIP() << "this system cannot make a link here (" << GetLastError() << ")";
    EXPECT_FALSE(RestartOperationIsSafeFor((link + L"\\file.dll").c_str()));
}
