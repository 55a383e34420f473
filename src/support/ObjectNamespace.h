#pragma once
#include <windows.h>
#include "ResultCodes.h"

#include <cstddef>
#include <cstdint>

// The block that setups of one session share through a named mapping. The
// module address and the handles are pointers: 4 bytes each in the x86
// program, 8 in the x64 one, so the names sit at different offsets in the two
// builds. The block stays 1,024 bytes either way.
#pragma pack(push, 1)
struct NamespaceBlock {
    uintptr_t kernel32;
    uintptr_t boundary;
    uintptr_t privateNamespace;
    char boundaryName[260];
    char namespaceName[260];
    char unused[504 - 3 * sizeof(uintptr_t)];
};
#pragma pack(pop)
static_assert(sizeof(NamespaceBlock) == 1024, "namespace block layout");

// What GetPrivateNamespaceName copies out: the block up to the end of the namespace's name.
constexpr size_t kNamespaceNameOffset = offsetof(NamespaceBlock, namespaceName);
constexpr size_t kNamespaceInfoSize = kNamespaceNameOffset + sizeof(NamespaceBlock::namespaceName);
static_assert(kNamespaceNameOffset == (sizeof(void*) == 8 ? 284 : 272), "the name follows three pointers and a name");

WBRESULT GetPrivateNamespaceName(unsigned char* out /* kNamespaceInfoSize bytes, may be null */);
WBRESULT CloseObjectNamespace();
// The namespace's name from what GetPrivateNamespaceName copied; false when empty.
bool NamespaceNameFromInfo(const unsigned char* info, wchar_t* out, size_t capacity);
WBRESULT BuildKernelObjectName(int global, const wchar_t* name, wchar_t* out, size_t capacity);
bool BuildOpenSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, PACL* outAcl);
bool SetLowIntegrityLabel(HANDLE handle);
