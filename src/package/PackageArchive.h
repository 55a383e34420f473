#pragma once
#include <windows.h>
#include <cstdint>
#include "PackageFormat.h"
#include <string>
#include <vector>

constexpr WORD kPackageResourceType = 256;
constexpr WORD kPackageResourceId = 170;

// One record of the flat entry list.
struct CPackageEntry {
    std::wstring name;
    std::wstring relativePath;
    uint32_t size = 0xFFFFFFFFu;
    uint32_t offset = 0xFFFFFFFFu;
    uint8_t flags = 0;
};
typedef std::vector<CPackageEntry> CPackageEntryList;

// Finds the package resource (type 256) in a module. The bytes are the
// module's own resource memory, valid while the module is loaded: they are
// read in place, never copied.
bool LoadPackageResource(HMODULE module, int id, const uint8_t** bytes, uint32_t* length);
bool LoadPackageResource(int id, const uint8_t** bytes, uint32_t* length);

// Reads a stored or a compressed package. A compressed package is decoded in
// one forward pass over the list ReadFileList gave; its check is verified at
// the end, and on any failure the files written by the call are removed again.
class CPackageArchive {
public:
    void Attach(const uint8_t* bytes, uint32_t length);
    bool ReadFileList(CPackageEntryList& list);
    bool ExtractTo(const CPackageEntryList& list, const wchar_t* filter, const wchar_t* destination) const;
    bool WriteEntryFile(const CPackageEntry& entry, const wchar_t* path) const;
    const wbpkg::PackageInfo& Info() const { return m_info; }
    const uint8_t* Bytes() const { return m_bytes; }
    uint32_t Length() const { return m_length; }

private:
    bool EntryPath(const CPackageEntry& entry, const wchar_t* destination, std::wstring* path) const;
    bool ExtractEntry(const CPackageEntry& entry, const wchar_t* destination) const;
    // Decodes the data once; `targets[i]` names the file for list[i] ("" skips it).
    bool DecodeTo(const CPackageEntryList& list, const std::vector<std::wstring>& targets) const;
    const uint8_t* m_bytes = nullptr;
    uint32_t m_length = 0;
    wbpkg::PackageInfo m_info;
};
