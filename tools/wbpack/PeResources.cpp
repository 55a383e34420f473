#include "PeResources.h"
#include "package/PackageFormat.h"
#include <algorithm>
#include <cstring>

namespace wbpe {

using wbpkg::ReadU16;
using wbpkg::ReadU32;

namespace {

void PutU16(std::string* s, size_t at, uint16_t v) {
    (*s)[at] = char(v & 0xFF);
    (*s)[at + 1] = char(v >> 8);
}
void PutU32(std::string* s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*s)[at + i] = char((v >> (8 * i)) & 0xFF);
}
uint32_t AlignUp(uint64_t v, uint32_t a) { return uint32_t((v + a - 1) / a * a); }

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }

uint32_t PeChecksum(const std::string& file, size_t checksumOffset) {
    uint64_t sum = 0;
    const size_t n = file.size();
    for (size_t i = 0; i < n; i += 2) {
        if (i == checksumOffset || i == checksumOffset + 2) continue;
        const uint32_t word = uint8_t(file[i]) | (i + 1 < n ? uint32_t(uint8_t(file[i + 1])) << 8 : 0);
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return uint32_t(sum + n);
}

}  // namespace

bool ResourceKey::operator<(const ResourceKey& o) const {
    if (named != o.named) return named;  // named entries come first
    if (!named) return id < o.id;
    const size_t n = std::min(name.size(), o.name.size());
    for (size_t i = 0; i < n; ++i)
        if (Upper(name[i]) != Upper(o.name[i])) return Upper(name[i]) < Upper(o.name[i]);
    if (name.size() != o.name.size()) return name.size() < o.name.size();
    return name < o.name;
}

bool PeImage::Parse(std::string file, std::string* problem) {
    m_file = std::move(file);
    return ParseView(m_file.data(), m_file.size(), problem);
}

bool PeImage::ParseView(const char* data, size_t size, std::string* problem) {
    m_data = data;
    m_size = size;
    struct View {
        const char* d;
        size_t n;
        size_t size() const { return n; }
        char operator[](size_t i) const { return d[i]; }
        const char* data() const { return d; }
    } f{data, size};
    auto fail = [&](const char* why) { *problem = why; return false; };
    if (f.size() < 0x40 || f[0] != 'M' || f[1] != 'Z') return fail("not a Windows program (no MZ header)");
    const uint8_t* b = reinterpret_cast<const uint8_t*>(f.data());
    const uint32_t pe = ReadU32(b + 0x3C);
    if (uint64_t(pe) + 24 > f.size() || memcmp(b + pe, "PE\0\0", 4) != 0) return fail("not a PE file");
    const uint16_t sectionCount = ReadU16(b + pe + 6);
    const uint16_t optionalSize = ReadU16(b + pe + 20);
    m_optionalHeader = pe + 24;
    if (m_optionalHeader + optionalSize > f.size() || optionalSize < 96) return fail("truncated PE header");
    const uint16_t magic = ReadU16(b + m_optionalHeader);
    size_t countField;
    if (magic == 0x10B) {
        countField = m_optionalHeader + 92;
        m_dataDirectories = m_optionalHeader + 96;
    } else if (magic == 0x20B) {
        countField = m_optionalHeader + 108;
        m_dataDirectories = m_optionalHeader + 112;
    } else {
        return fail("unknown PE optional header");
    }
    m_sectionAlignment = ReadU32(b + m_optionalHeader + 32);
    m_fileAlignment = ReadU32(b + m_optionalHeader + 36);
    m_sizeOfHeaders = ReadU32(b + m_optionalHeader + 60);
    m_dataDirectoryCount = ReadU32(b + countField);
    if (m_dataDirectoryCount < 5 || m_dataDirectories + 8 * m_dataDirectoryCount > m_optionalHeader + optionalSize)
        return fail("the PE file has no resource directory slot");
    if (!m_sectionAlignment || !m_fileAlignment) return fail("bad PE alignment");
    m_signatureOffset = ReadU32(b + m_dataDirectories + 32);
    m_signatureSize = ReadU32(b + m_dataDirectories + 36);
    if (!m_signatureSize || uint64_t(m_signatureOffset) + m_signatureSize > f.size()) m_signatureOffset = 0;
    m_sectionTable = m_optionalHeader + optionalSize;
    if (m_sectionTable + 40ull * sectionCount > f.size()) return fail("truncated section table");
    m_sections.clear();
    for (uint16_t i = 0; i < sectionCount; ++i) {
        const size_t h = m_sectionTable + 40u * i;
        Section s;
        memcpy(s.name, b + h, 8);
        s.virtualSize = ReadU32(b + h + 8);
        s.virtualAddress = ReadU32(b + h + 12);
        s.rawSize = ReadU32(b + h + 16);
        s.rawPointer = ReadU32(b + h + 20);
        s.headerOffset = uint32_t(h);
        if (s.rawSize && uint64_t(s.rawPointer) + s.rawSize > f.size()) return fail("a section lies outside the file");
        m_sections.push_back(s);
    }
    m_resourceRva = ReadU32(b + m_dataDirectories + 16);
    m_resourceSize = ReadU32(b + m_dataDirectories + 20);
    m_resourceOffset = 0;
    if (m_resourceRva && !RvaToOffset(m_resourceRva, 16, &m_resourceOffset))
        return fail("the resource directory lies outside the file");
    return true;
}

bool PeImage::RvaToOffset(uint32_t rva, uint32_t size, size_t* offset) const {
    for (const Section& s : m_sections) {
        if (rva < s.virtualAddress) continue;
        const uint64_t rel = uint64_t(rva) - s.virtualAddress;
        if (rel + size > s.rawSize) continue;
        *offset = size_t(s.rawPointer + rel);
        return true;
    }
    return false;
}

bool PeImage::ReadKey(uint32_t nameField, ResourceKey* key) const {
    if (!(nameField & 0x80000000u)) {
        *key = ResourceKey::Id(uint16_t(nameField));
        return true;
    }
    const uint64_t at = m_resourceOffset + (nameField & 0x7FFFFFFFu);
    if (at + 2 > m_size) return false;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(m_data);
    const uint16_t length = ReadU16(b + at);
    if (at + 2 + 2ull * length > m_size) return false;
    key->named = true;
    key->name.clear();
    for (uint16_t i = 0; i < length; ++i) key->name.push_back(char16_t(ReadU16(b + at + 2 + 2 * i)));
    return true;
}

bool PeImage::ReadDirectory(uint32_t dirOffset, int level, ResourceTree* tree, ResourceKey type, ResourceKey name,
                            std::string* problem) const {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(m_data);
    const uint64_t at = m_resourceOffset + dirOffset;
    if (at + 16 > m_size) return (*problem = "a resource directory lies outside the file", false);
    const uint32_t count = uint32_t(ReadU16(b + at + 12)) + ReadU16(b + at + 14);
    if (at + 16 + 8ull * count > m_size) return (*problem = "a resource directory is truncated", false);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t nameField = ReadU32(b + at + 16 + 8 * i);
        const uint32_t target = ReadU32(b + at + 20 + 8 * i);
        ResourceKey key;
        if (!ReadKey(nameField, &key)) return (*problem = "a resource name lies outside the file", false);
        const bool isDirectory = (target & 0x80000000u) != 0;
        if (level < 2) {
            if (!isDirectory) return (*problem = "unexpected resource layout", false);
            if (!ReadDirectory(target & 0x7FFFFFFFu, level + 1, tree, level == 0 ? key : type,
                               level == 1 ? key : name, problem))
                return false;
            continue;
        }
        if (isDirectory) return (*problem = "resource tree deeper than three levels", false);
        const uint64_t entry = m_resourceOffset + target;
        if (entry + 16 > m_size) return (*problem = "a resource entry lies outside the file", false);
        const uint32_t rva = ReadU32(b + entry), size = ReadU32(b + entry + 4);
        size_t dataOffset = 0;
        if (size && !RvaToOffset(rva, size, &dataOffset)) return (*problem = "resource data lies outside the file", false);
        ResourceData& data = (*tree)[type][name][key.id];
        data.fileOffset = dataOffset;
        data.size = size;
        if (m_copyBytes) data.bytes.assign(m_data + dataOffset, size);
        data.codePage = ReadU32(b + entry + 8);
    }
    return true;
}

bool PeImage::ReadResources(ResourceTree* tree, std::string* problem, bool copyBytes) const {
    tree->clear();
    m_copyBytes = copyBytes;
    if (!m_resourceRva) return true;
    return ReadDirectory(0, 0, tree, ResourceKey(), ResourceKey(), problem);
}

std::string BuildResourceSection(const ResourceTree& tree, uint32_t rva) {
    // Layout: every directory, then the name strings, then the data entries, then the data.
    size_t dirBytes = 16 + 8 * tree.size();
    size_t leafCount = 0, stringBytes = 0;
    auto nameBytes = [](const ResourceKey& k) { return k.named ? 2 + 2 * k.name.size() : 0; };
    for (const auto& type : tree) {
        dirBytes += 16 + 8 * type.second.size();
        stringBytes += nameBytes(type.first);
        for (const auto& name : type.second) {
            dirBytes += 16 + 8 * name.second.size();
            stringBytes += nameBytes(name.first);
            leafCount += name.second.size();
        }
    }
    const size_t stringStart = dirBytes;
    const size_t entryStart = AlignUp(stringStart + stringBytes, 8);
    size_t dataStart = entryStart + 16 * leafCount;
    std::string out(dataStart, '\0');

    size_t nextDir = 0, nextString = stringStart, nextEntry = entryStart;
    auto writeDirHeader = [&](size_t at, size_t named, size_t ids) {
        PutU16(&out, at + 12, uint16_t(named));
        PutU16(&out, at + 14, uint16_t(ids));
    };
    auto keyField = [&](const ResourceKey& k) -> uint32_t {
        if (!k.named) return k.id;
        const size_t at = nextString;
        PutU16(&out, at, uint16_t(k.name.size()));
        for (size_t i = 0; i < k.name.size(); ++i) PutU16(&out, at + 2 + 2 * i, uint16_t(k.name[i]));
        nextString += 2 + 2 * k.name.size();
        return 0x80000000u | uint32_t(at);
    };
    auto countNamed = [](const auto& map) {
        size_t n = 0;
        for (const auto& kv : map) n += kv.first.named ? 1 : 0;
        return n;
    };
    const size_t root = nextDir;
    nextDir += 16 + 8 * tree.size();
    writeDirHeader(root, countNamed(tree), tree.size() - countNamed(tree));
    size_t typeSlot = root + 16;
    for (const auto& type : tree) {
        const size_t typeDir = nextDir;
        nextDir += 16 + 8 * type.second.size();
        PutU32(&out, typeSlot, keyField(type.first));
        PutU32(&out, typeSlot + 4, 0x80000000u | uint32_t(typeDir));
        typeSlot += 8;
        writeDirHeader(typeDir, countNamed(type.second), type.second.size() - countNamed(type.second));
        size_t nameSlot = typeDir + 16;
        for (const auto& name : type.second) {
            const size_t langDir = nextDir;
            nextDir += 16 + 8 * name.second.size();
            PutU32(&out, nameSlot, keyField(name.first));
            PutU32(&out, nameSlot + 4, 0x80000000u | uint32_t(langDir));
            nameSlot += 8;
            writeDirHeader(langDir, 0, name.second.size());
            size_t langSlot = langDir + 16;
            for (const auto& lang : name.second) {
                const size_t entry = nextEntry;
                nextEntry += 16;
                PutU32(&out, langSlot, lang.first);
                PutU32(&out, langSlot + 4, uint32_t(entry));
                langSlot += 8;
                out.resize(AlignUp(out.size(), 8), '\0');
                PutU32(&out, entry, rva + uint32_t(out.size()));
                PutU32(&out, entry + 4, uint32_t(lang.second.bytes.size()));
                PutU32(&out, entry + 8, lang.second.codePage);
                out += lang.second.bytes;
            }
        }
    }
    return out;
}

bool PeImage::WithResources(const ResourceTree& tree, std::string* out, std::string* problem) const {
    std::string file(m_data, m_size);
    // A signature no longer matches the changed file. Its table ends the file,
    // after every section: it goes with its directory entry (below).
    if (Signed()) {
        uint64_t sectionsEnd = m_sizeOfHeaders;
        for (const Section& s : m_sections) sectionsEnd = std::max<uint64_t>(sectionsEnd, uint64_t(s.rawPointer) + s.rawSize);
        if (m_signatureOffset >= sectionsEnd) file.resize(m_signatureOffset);
    }
    const Section* last = nullptr;
    const Section* resource = nullptr;
    for (const Section& s : m_sections) {
        if (!last || s.virtualAddress > last->virtualAddress) last = &s;
        if (m_resourceRva && m_resourceRva >= s.virtualAddress &&
            m_resourceRva < s.virtualAddress + std::max(s.virtualSize, s.rawSize))
            resource = &s;
    }
    if (!last) return (*problem = "the program has no sections", false);

    // The resource section is rebuilt in place when it is the last one in
    // memory; otherwise a new last section takes the resources and the old
    // one stays behind, unused.
    const bool reuse = resource && resource == last && resource->virtualAddress == m_resourceRva;
    uint32_t headerOffset, virtualAddress;
    if (reuse) {
        headerOffset = resource->headerOffset;
        virtualAddress = resource->virtualAddress;
    } else {
        headerOffset = uint32_t(m_sectionTable + 40 * m_sections.size());
        uint32_t firstRaw = 0xFFFFFFFFu;
        for (const Section& s : m_sections)
            if (s.rawSize) firstRaw = std::min(firstRaw, s.rawPointer);
        if (headerOffset + 40 > m_sizeOfHeaders || headerOffset + 40 > firstRaw)
            return (*problem = "the program has no room for another section header", false);
        virtualAddress = AlignUp(uint64_t(last->virtualAddress) + std::max(last->virtualSize, last->rawSize),
                                 m_sectionAlignment);
    }
    const std::string section = BuildResourceSection(tree, virtualAddress);
    const uint32_t rawSize = AlignUp(section.size(), m_fileAlignment);

    uint32_t rawPointer;
    if (reuse && uint64_t(resource->rawPointer) + resource->rawSize >= file.size()) {
        rawPointer = resource->rawPointer;  // the section ends the file: rewrite it there
        file.resize(rawPointer);
    } else if (reuse && rawSize <= resource->rawSize) {
        rawPointer = resource->rawPointer;
    } else {
        rawPointer = AlignUp(file.size(), m_fileAlignment);
    }
    if (uint64_t(rawPointer) + rawSize > 0xFFFFFFFFu) return (*problem = "the program would be larger than 4 GiB", false);
    if (file.size() < uint64_t(rawPointer) + rawSize) file.resize(size_t(rawPointer) + rawSize, '\0');
    std::memcpy(&file[rawPointer], section.data(), section.size());
    std::memset(&file[rawPointer + section.size()], 0, rawSize - section.size());

    if (!reuse) {
        std::memset(&file[headerOffset], 0, 40);
        std::memcpy(&file[headerOffset], ".rsrc", 5);
        PutU32(&file, headerOffset + 36, 0x40000040u);  // initialised data, readable
        const size_t countAt = m_optionalHeader - 20 + 2;
        PutU16(&file, countAt, uint16_t(m_sections.size() + 1));
    }
    PutU32(&file, headerOffset + 8, uint32_t(section.size()));
    PutU32(&file, headerOffset + 12, virtualAddress);
    PutU32(&file, headerOffset + 16, rawSize);
    PutU32(&file, headerOffset + 20, rawPointer);

    uint64_t imageEnd = uint64_t(virtualAddress) + section.size();
    for (const Section& s : m_sections)
        imageEnd = std::max<uint64_t>(imageEnd, uint64_t(s.virtualAddress) + std::max(s.virtualSize, s.rawSize));
    PutU32(&file, m_optionalHeader + 56, AlignUp(imageEnd, m_sectionAlignment));
    PutU32(&file, m_dataDirectories + 16, virtualAddress);
    PutU32(&file, m_dataDirectories + 20, uint32_t(section.size()));
    // Never ship a signature that no longer matches: its entry goes too.
    PutU32(&file, m_dataDirectories + 32, 0);
    PutU32(&file, m_dataDirectories + 36, 0);
    PutU32(&file, m_optionalHeader + 64, 0);
    PutU32(&file, m_optionalHeader + 64, PeChecksum(file, m_optionalHeader + 64));
    *out = std::move(file);
    return true;
}

}  // namespace wbpe
