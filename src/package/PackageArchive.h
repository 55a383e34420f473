#pragma once
#include <windows.h>
#include <cstdint>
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

class CPackageArchive {
public:
    void Attach(const uint8_t* bytes, uint32_t length);
    bool ReadFileList(CPackageEntryList& list) const;
    bool ExtractTo(const CPackageEntryList& list, const wchar_t* filter, const wchar_t* destination) const;
    bool WriteEntryFile(const CPackageEntry& entry, const wchar_t* path) const;

private:
    bool ExtractEntry(const CPackageEntry& entry, const wchar_t* destination) const;
    const uint8_t* m_bytes = nullptr;
    uint32_t m_length = 0;
};
