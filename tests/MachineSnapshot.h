#pragma once
#include <windows.h>
#include <map>
#include <string>
#include <vector>

namespace wbtest {

// What a product may leave on a machine, as "kind:place" -> content lines, so
// that two readings compare with == and their difference can be printed.
using Snapshot = std::map<std::wstring, std::string>;

// Every key and value below a key of one registry view (Classes and the
// 32-bit node are left to the views' own walks).
void AddRegistryTree(HKEY root, const std::wstring& path, REGSAM view, const std::wstring& tag, Snapshot* out);
// HKLM\SOFTWARE in both views.
void AddMachineSoftware(Snapshot* out);
void AddRegistryValue(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& tag,
                      Snapshot* out);
// The operations waiting for the next restart, one entry each ("pending:source -> target").
void AddPendingRenames(Snapshot* out);
// Files and folders below a folder, with sizes and a hash of their bytes.
void AddFileTree(const std::wstring& folder, Snapshot* out);
// Thumbprints of the certificates in a system store (CERT_SYSTEM_STORE_LOCAL_MACHINE or _CURRENT_USER).
void AddCertificateStore(DWORD location, const wchar_t* storeName, Snapshot* out);
// Deletes every copy of the certificate with these bytes from a system store.
void RemoveCertificate(DWORD location, const wchar_t* storeName, const void* der, size_t size);
// The task names the scheduler lists ("Name.job"), read through its own enumeration.
std::vector<std::wstring> ListedTasks();
// Names of the scheduled tasks.
void AddScheduledTasks(Snapshot* out);
// How many processes run a program of this file name.
void AddProcessCount(const wchar_t* imageName, Snapshot* out);

// "+ name" for what was added or changed, "- name" for what went.
std::string Differences(const Snapshot& before, const Snapshot& after);

}  // namespace wbtest
