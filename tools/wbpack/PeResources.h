#pragma once
// Reads and rewrites the resource section of a PE file, without Windows and
// without a resource compiler. Pure byte code.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace wbpe {

struct ResourceKey {
    bool named = false;
    uint16_t id = 0;
    std::u16string name;
    static ResourceKey Id(uint16_t v) { ResourceKey k; k.id = v; return k; }
    bool operator<(const ResourceKey& o) const;  // names first, then numbers: the order lookups rely on
    bool operator==(const ResourceKey& o) const { return named == o.named && id == o.id && name == o.name; }
};

struct ResourceData {
    std::string bytes;        // empty when read without copying
    uint64_t fileOffset = 0;  // where the data lies in the file
    uint32_t size = 0;
    uint32_t codePage = 0;
};

// type -> name -> language -> data
typedef std::map<ResourceKey, std::map<ResourceKey, std::map<uint16_t, ResourceData>>> ResourceTree;

class PeImage {
public:
    bool Parse(std::string file, std::string* problem);
    // The same over bytes the caller keeps (a mapped file), without a copy.
    bool ParseView(const char* data, size_t size, std::string* problem);
    // copyBytes false leaves the data where it is: fileOffset and size say where.
    bool ReadResources(ResourceTree* tree, std::string* problem, bool copyBytes = true) const;
    // The image with its resources replaced by `tree`; the rest of the file is kept.
    bool WithResources(const ResourceTree& tree, std::string* out, std::string* problem) const;
    std::string Bytes() const { return std::string(m_data, m_size); }
    // An Authenticode signature (the certificate table) is attached.
    bool Signed() const { return m_signatureOffset != 0; }

private:
    struct Section {
        char name[9] = {};
        uint32_t virtualSize = 0, virtualAddress = 0, rawSize = 0, rawPointer = 0, headerOffset = 0;
    };
    bool RvaToOffset(uint32_t rva, uint32_t size, size_t* offset) const;
    bool ReadDirectory(uint32_t dirOffset, int level, ResourceTree* tree, ResourceKey type, ResourceKey name,
                       std::string* problem) const;
    bool ReadKey(uint32_t nameField, ResourceKey* key) const;

    std::string m_file;  // owned bytes, when parsed from a string
    const char* m_data = nullptr;
    size_t m_size = 0;
    mutable bool m_copyBytes = true;
    size_t m_optionalHeader = 0;
    size_t m_dataDirectories = 0;
    uint32_t m_dataDirectoryCount = 0;
    size_t m_sectionTable = 0;
    uint32_t m_sectionAlignment = 0, m_fileAlignment = 0, m_sizeOfHeaders = 0;
    std::vector<Section> m_sections;
    uint32_t m_signatureOffset = 0, m_signatureSize = 0;  // a file offset, not an address
    uint32_t m_resourceRva = 0, m_resourceSize = 0;
    size_t m_resourceOffset = 0;  // file offset of the resource directory
};

// Serialises a resource tree as a resource section placed at `rva`.
std::string BuildResourceSection(const ResourceTree& tree, uint32_t rva);

}  // namespace wbpe
