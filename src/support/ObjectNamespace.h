#pragma once
#include <windows.h>
#include "ResultCodes.h"

constexpr size_t kNamespaceInfoSize = 532;
constexpr size_t kNamespaceNameOffset = 272;

WBRESULT GetPrivateNamespaceName(unsigned char* out /* 532 bytes, may be null */);
WBRESULT CloseObjectNamespace();
WBRESULT BuildKernelObjectName(int global, const wchar_t* name, wchar_t* out, size_t capacity);
bool BuildOpenSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, PACL* outAcl);
bool SetLowIntegrityLabel(HANDLE handle);
