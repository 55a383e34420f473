#pragma once
// Reads and rewrites the resource section of a PE file, without Windows and
// without a resource compiler. Pure byte code.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace wbpe {

// What the reader accepts; anything larger is damage, not a program. Its work
// and memory stay within these and the size of the file.
constexpr uint32_t kMaxDataDirectories = 16;       // all the format defines
constexpr uint32_t kMaxResourceEntries = 65536;    // directory entries of the whole tree
constexpr uint64_t kMaxResourceSize = 0xFFFFFFFFu;  // resource and section sizes are 32-bit

struct ResourceKey {
    bool named = false;
    uint16_t id = 0;
    std::u16string name;
    static ResourceKey Id(uint16_t v) { ResourceKey k; k.id = v; return k; }
    bool operator<(const ResourceKey& o) const;  // names first, then numbers: the order lookups rely on
    bool operator==(const ResourceKey& o) const { return named == o.named && id == o.id && name == o.name; }
};

struct ResourceData {
    enum class Source {
        Memory,  // `bytes` holds the data
        Image,   // the data stays in the parsed file, at fileOffset (read without copying)
        Stream,  // the writer's StreamSource hands over `size` bytes when they are written
    };
    Source source = Source::Memory;
    std::string bytes;
    uint64_t fileOffset = 0;  // where the data lies in the file read
    uint32_t size = 0;        // the data's length; for Memory data bytes.size() counts
    uint32_t codePage = 0;
};

// type -> name -> language -> data
typedef std::map<ResourceKey, std::map<ResourceKey, std::map<uint16_t, ResourceData>>> ResourceTree;

typedef std::function<bool(const void* bytes, size_t count)> ByteSink;
// Hands the `size` bytes of a Stream resource to the sink.
typedef std::function<bool(const ResourceData& data, const ByteSink& sink)> StreamSource;

// The languages under one type and numeric id; null when there is none.
const std::map<uint16_t, ResourceData>* FindLanguages(const ResourceTree& tree, uint16_t type, uint16_t id);

// A resource section laid out for an address: directories, names and data
// entries in memory, the data itself by reference.
struct SectionLayout {
    struct Leaf {
        const ResourceData* data;
        uint64_t offset;  // in the section, 8-byte aligned
        uint32_t size;
    };
    std::string head;  // directories, names and data entries
    std::vector<Leaf> leaves;
    uint64_t size = 0;  // head and data, without the file alignment
};
bool LayoutResourceSection(const ResourceTree& tree, uint32_t rva, SectionLayout* layout, std::string* problem);

// Where the rebuilt resource section goes in the file and in memory.
struct SectionPlan {
    bool reuse = false;  // the old resource section is rewritten under its own header
    uint32_t headerOffset = 0;
    uint32_t virtualAddress = 0, virtualSize = 0;
    uint32_t rawPointer = 0, rawSize = 0;
    uint32_t sizeOfImage = 0;
    uint64_t keptEnd = 0;   // the input is kept up to here: a signature after the sections goes
    uint64_t fileSize = 0;  // of the output
};

class PeImage {
public:
    bool Parse(std::string file, std::string* problem);
    // The same over bytes the caller keeps (a mapped file), without a copy.
    bool ParseView(const char* data, size_t size, std::string* problem);
    // copyBytes false leaves the data where it is: Source::Image, fileOffset and size say where.
    bool ReadResources(ResourceTree* tree, std::string* problem, bool copyBytes = true) const;
    // The image with its resources replaced by `tree`; the rest of the file is kept.
    bool WithResources(const ResourceTree& tree, std::string* out, std::string* problem) const;
    // The same written to `out` piece by piece, so that no more than the
    // section's directories is held in memory. Stream data is asked for twice:
    // once for the checksum, which stands in the headers, and once to be written.
    bool WriteWithResources(const ResourceTree& tree, const StreamSource& stream, const ByteSink& out,
                            std::string* problem) const;
    // The two steps of placing the section: the slot and address first (the
    // layout needs the address), then the file and image sizes for its size.
    bool ChooseResourceSlot(SectionPlan* plan, std::string* problem) const;
    bool PlaceResourceSection(uint64_t sectionSize, SectionPlan* plan, std::string* problem) const;
    // Where the image's headers, sections and signature end in the file.
    uint64_t ExtentInFile() const;
    std::string Bytes() const { return std::string(m_data, m_size); }
    // An Authenticode signature (the certificate table) is attached.
    bool Signed() const { return m_signatureOffset != 0; }

private:
    struct Section {
        char name[9] = {};
        uint32_t virtualSize = 0, virtualAddress = 0, rawSize = 0, rawPointer = 0, headerOffset = 0;
    };
    struct ReadState;
    static uint32_t MappedSize(const Section& s);
    bool ParseHeaders(const uint8_t* b, std::string* problem);
    bool ParseSections(const uint8_t* b, uint16_t sectionCount, std::string* problem);
    bool RvaToOffset(uint32_t rva, uint32_t size, size_t* offset) const;
    bool ReadDirectory(ReadState* state, uint32_t dirOffset, int level, const ResourceKey& type,
                       const ResourceKey& name, std::string* problem) const;
    bool ReadLeaf(ReadState* state, uint32_t target, const ResourceKey& type, const ResourceKey& name,
                  const ResourceKey& language, std::string* problem) const;
    bool ReadKey(ReadState* state, uint32_t nameField, ResourceKey* key, std::string* problem) const;
    bool SlotIsFree(uint32_t headerOffset, std::string* problem) const;
    std::string PatchedHeaders(const SectionPlan& plan) const;
    bool Emit(const SectionPlan& plan, const std::string& headers, const SectionLayout& layout,
              const StreamSource& stream, const ByteSink& out, std::string* problem) const;

    std::string m_file;  // owned bytes, when parsed from a string
    const char* m_data = nullptr;
    size_t m_size = 0;
    size_t m_optionalHeader = 0;
    size_t m_optionalHeaderSize = 0;
    size_t m_dataDirectories = 0;
    uint32_t m_dataDirectoryCount = 0;  // at most kMaxDataDirectories
    size_t m_sectionTable = 0;
    uint32_t m_sectionAlignment = 0, m_fileAlignment = 0, m_sizeOfHeaders = 0;
    std::vector<Section> m_sections;
    uint32_t m_signatureOffset = 0, m_signatureSize = 0;  // a file offset, not an address
    uint32_t m_boundImportOffset = 0, m_boundImportSize = 0;  // a file offset too, in the headers
    uint32_t m_resourceRva = 0, m_resourceSize = 0;
    size_t m_resourceOffset = 0;  // file offset of the resource directory
};

}  // namespace wbpe
