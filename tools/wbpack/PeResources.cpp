/*
 * Reads the resource tree of a Windows PE image and writes the image again with another tree.
 * ParseView checks the headers and sections and keeps a view of the bytes; ReadResources then
 * walks the three directory levels into a ResourceTree. For writing, ChooseResourceSlot fixes the
 * address, LayoutResourceSection builds the directories for that address, and PlaceResourceSection
 * finds room in the file for the resulting size. Emit sends the output to a sink in file order and
 * runs twice, once for the checksum and once for the real output. Failures return false with a
 * reason in problem.
 */
#include "PeResources.h"
#include "package/PackageFormat.h"
#include <algorithm>
#include <cstring>
#include <set>

namespace wbpe {

using wbpkg::ReadU16;
using wbpkg::ReadU32;

namespace {

// Places in the headers, counted from the optional header or in data directories.
constexpr size_t kSizeOfImageField = 56, kChecksumField = 64;
// IMAGE_FILE_REMOVABLE_RUN_FROM_SWAP and IMAGE_FILE_NET_RUN_FROM_SWAP.
constexpr uint16_t kRemovableRunFromSwap = 0x0400, kNetRunFromSwap = 0x0800;
// PE32+ widens five fields by 4 bytes each and drops one 4-byte field, hence the difference of 16.
// The fields used here up to the checksum have the same offsets in both forms.
constexpr size_t kPe32Directories = 96, kPe32PlusDirectories = 112;
constexpr uint32_t kResourceDirectory = 2, kCertificateDirectory = 4, kBoundImportDirectory = 11;
constexpr uint64_t kSectionHeaderSize = 40;
constexpr uint32_t kMaxFileAlignment = 0x10000;
constexpr uint64_t kMaxOffset = 0xFFFFFFFFu;  // file offsets, addresses and sizes of the image are 32-bit

// Returns false so that a check can report and leave in one statement; problem must not be null.
bool Fail(std::string* problem, const char* why) {
    *problem = why;
    return false;
}

void PutU16(std::string* s, size_t at, uint16_t v) {
    (*s)[at] = char(v & 0xFF);
    (*s)[at + 1] = char(v >> 8);
}
// Overwrites four bytes in little-endian order; the string must already reach to at + 4, since
// nothing here makes it grow.
void PutU32(std::string* s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*s)[at + i] = char((v >> (8 * i)) & 0xFF);
}
// Values stay far below 2^63 here: 32-bit sizes plus a 32-bit alignment.
uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Folds the ASCII letters alone; other characters compare by their code unit.
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }

// The PE checksum: 16-bit little-endian words summed with end-around carry,
// the checksum field counting as zero, plus the file length. Fed in pieces of
// any length, so a piece may end in the middle of a word.
class PeChecksum {
public:
    // An odd byte left at the end of a piece waits in m_low for the next one. The pieces {01} and
    // {02 03} give the word 0x0201, and 03 waits in turn, just as if all three bytes had come at
    // once.
    void Add(const uint8_t* p, size_t n) {
        m_length += n;
        size_t i = 0;
        if (m_pending && n) {
            AddWord(m_low | uint32_t(p[0]) << 8);
            m_pending = false;
            i = 1;
        }
        for (; i + 1 < n; i += 2) AddWord(uint32_t(p[i]) | uint32_t(p[i + 1]) << 8);
        if (i < n) {
            m_low = p[i];
            m_pending = true;
        }
    }
    // Works on a copy of the sum and changes no member, so asking for the result does not disturb
    // the state.
    uint32_t Finish() const {
        uint64_t sum = m_sum;
        if (m_pending) {
            sum += m_low;  // a last odd byte is a word of its own
            sum = (sum & 0xFFFF) + (sum >> 16);
        }
        sum = (sum & 0xFFFF) + (sum >> 16);
        return uint32_t(sum + m_length);
    }

private:
    void AddWord(uint32_t word) {
        m_sum += word;
        // Folding after each word keeps the sum within 16 bits: 0xFFFF + 0x0002 = 0x10001 becomes
        // 0x0002.
        m_sum = (m_sum & 0xFFFF) + (m_sum >> 16);
    }
    uint64_t m_sum = 0, m_length = 0;
    uint32_t m_low = 0;
    bool m_pending = false;
};

bool PutZeros(const ByteSink& out, uint64_t count) {
    static const char zeros[1 << 16] = {};
    while (count) {
        // Sends the gap in blocks of at most 64 KiB; a count of zero never calls the sink.
        const size_t n = size_t(std::min<uint64_t>(count, sizeof zeros));
        if (!out(zeros, n)) return false;
        count -= n;
    }
    return true;
}

}  // namespace

// This order is also the order in which WriteHead writes directory entries, and Windows expects
// them sorted, names before numbers, so that it can search them. Changing it changes the output.
bool ResourceKey::operator<(const ResourceKey& o) const {
    if (named != o.named) return named;  // named entries come first
    if (!named) return id < o.id;
    const size_t n = std::min(name.size(), o.name.size());
    for (size_t i = 0; i < n; ++i)
        if (Upper(name[i]) != Upper(o.name[i])) return Upper(name[i]) < Upper(o.name[i]);
    // With equal letters so far, the shorter name comes first: "ab" stands before "ABC".
    if (name.size() != o.name.size()) return name.size() < o.name.size();
    // Names that differ just in case remain two keys, "Icon" before "icon"; otherwise one would
    // replace the other in the map.
    return name < o.name;
}

// Looks up numbered types and ids, not named ones. The result points into the tree, so it lasts no
// longer than that entry does; an entry without languages counts as not found.
const std::map<uint16_t, ResourceData>* FindLanguages(const ResourceTree& tree, uint16_t type, uint16_t id) {
    const auto t = tree.find(ResourceKey::Id(type));
    if (t == tree.end()) return nullptr;
    const auto n = t->second.find(ResourceKey::Id(id));
    return n == t->second.end() || n->second.empty() ? nullptr : &n->second;
}

bool PeImage::Parse(std::string file, std::string* problem) {
    m_file = std::move(file);
    // The view points into m_file, which keeps the bytes alive for the later reads.
    return ParseView(m_file.data(), m_file.size(), problem);
}

// Keeps the pointer and copies nothing: the caller's bytes must outlive every later use of this
// image. The fields are reset first, so that nothing of an earlier parse remains when this one
// stops halfway.
bool PeImage::ParseView(const char* data, size_t size, std::string* problem) {
    m_data = data;
    m_size = size;
    m_sections.clear();
    m_signatureOffset = m_signatureSize = m_boundImportOffset = m_boundImportSize = 0;
    m_resourceRva = m_resourceSize = 0;
    m_resourceOffset = 0;
    // 0x40 bytes cover the whole DOS header, including the offset of the PE header at 0x3C that
    // ParseHeaders reads.
    if (size < 0x40 || data[0] != 'M' || data[1] != 'Z') return Fail(problem, "not a Windows program (no MZ header)");
    const uint8_t* b = reinterpret_cast<const uint8_t*>(data);
    // The section count stands 6 bytes after the PE signature's start, which is 18 before the
    // optional header. ParseHeaders has to run first, as it sets m_optionalHeader.
    if (!ParseHeaders(b, problem) || !ParseSections(b, ReadU16(b + m_optionalHeader - 18), problem)) return false;
    const size_t resource = m_dataDirectories + 8 * kResourceDirectory;
    m_resourceRva = ReadU32(b + resource);
    m_resourceSize = ReadU32(b + resource + 4);
    // An address of zero means no resources. Otherwise the 16-byte header of the root directory
    // must lie within one section's file data; this needs the sections parsed above.
    if (m_resourceRva && !RvaToOffset(m_resourceRva, 16, &m_resourceOffset))
        return Fail(problem, "the resource directory lies outside the file");
    return true;
}

// Finds the optional header and checks every size before the fields behind it are read. Offsets
// are added in 64 bits, so a value near 4 GiB cannot wrap round and pass a check.
bool PeImage::ParseHeaders(const uint8_t* b, std::string* problem) {
    const uint64_t pe = ReadU32(b + 0x3C);
    // 24 bytes are the 4-byte signature and the 20-byte file header.
    if (pe + 24 > m_size || memcmp(b + pe, "PE\0\0", 4) != 0) return Fail(problem, "not a PE file");
    const uint16_t optionalSize = ReadU16(b + pe + 20);
    m_optionalHeader = size_t(pe + 24);
    m_optionalHeaderSize = optionalSize;
    // The smaller of the two layouts is required here, which covers the magic; the limit for the
    // layout actually found follows below.
    if (m_optionalHeader + uint64_t(optionalSize) > m_size || optionalSize < kPe32Directories)
        return Fail(problem, "truncated PE header");
    const uint16_t magic = ReadU16(b + m_optionalHeader);
    size_t directories;
    if (magic == 0x10B) directories = kPe32Directories;
    else if (magic == 0x20B) directories = kPe32PlusDirectories;
    else return Fail(problem, "unknown PE optional header");
    // The directory count stands just before the directories.
    if (optionalSize < directories) return Fail(problem, "truncated PE header");
    m_dataDirectories = m_optionalHeader + directories;
    m_sectionAlignment = ReadU32(b + m_optionalHeader + 32);
    m_fileAlignment = ReadU32(b + m_optionalHeader + 36);
    m_sizeOfHeaders = ReadU32(b + m_optionalHeader + 60);
    m_dataDirectoryCount = std::min(ReadU32(b + m_dataDirectories - 4), kMaxDataDirectories);
    // PatchedHeaders writes the entries 2 and 4, so at least five entries must exist and lie
    // within the optional header.
    if (m_dataDirectoryCount <= kCertificateDirectory ||
        m_dataDirectories + 8ull * m_dataDirectoryCount > m_optionalHeader + uint64_t(optionalSize))
        return Fail(problem, "the PE file has no resource directory slot");
    // As the loader requires; a larger file alignment would pad the output by gigabytes.
    auto powerOfTwo = [](uint32_t v) { return v && !(v & (v - 1)); };
    // v & (v - 1) clears the lowest set bit: 0x200 gives 0, while 0x300 gives 0x200 and is
    // refused. Zero must be refused as well, because AlignUp divides by these values.
    if (!powerOfTwo(m_sectionAlignment) || !powerOfTwo(m_fileAlignment) || m_fileAlignment > kMaxFileAlignment)
        return Fail(problem, "bad PE alignment");
    const uint8_t* certificate = b + m_dataDirectories + 8 * kCertificateDirectory;
    // Unlike the other directories, this entry holds a file offset and not an address, so it is
    // checked against the file size directly.
    m_signatureOffset = ReadU32(certificate);
    m_signatureSize = ReadU32(certificate + 4);
    if (!m_signatureSize || uint64_t(m_signatureOffset) + m_signatureSize > m_size) m_signatureOffset = 0;
    // A header with fewer directories has no such entry; both fields then keep the zero from
    // ParseView.
    if (m_dataDirectoryCount > kBoundImportDirectory) {
        const uint8_t* bound = b + m_dataDirectories + 8 * kBoundImportDirectory;
        m_boundImportOffset = ReadU32(bound);
        m_boundImportSize = ReadU32(bound + 4);
    }
    return true;
}

bool PeImage::ParseSections(const uint8_t* b, uint16_t sectionCount, std::string* problem) {
    // The table starts where the optional header ends by its stated size, which may be more than
    // the known fields take.
    m_sectionTable = m_optionalHeader + m_optionalHeaderSize;
    if (m_sectionTable + kSectionHeaderSize * sectionCount > m_size) return Fail(problem, "truncated section table");
    for (uint16_t i = 0; i < sectionCount; ++i) {
        const size_t h = m_sectionTable + size_t(kSectionHeaderSize) * i;
        Section s;
        memcpy(s.name, b + h, 8);
        s.virtualSize = ReadU32(b + h + 8);
        s.virtualAddress = ReadU32(b + h + 12);
        s.rawSize = ReadU32(b + h + 16);
        s.rawPointer = ReadU32(b + h + 20);
        // Besides giving the place to patch, this offset identifies the section:
        // PlaceResourceSection finds the old resource section by it.
        s.headerOffset = uint32_t(h);
        // A section without raw data, such as one for zeroed variables, is accepted whatever its
        // file pointer says.
        if (s.rawSize && uint64_t(s.rawPointer) + s.rawSize > m_size)
            return Fail(problem, "a section lies outside the file");
        m_sections.push_back(s);
    }
    // The loader refuses sections that overlap in memory; an address in two
    // of them would be read from one and rewritten in the other.
    std::vector<Section> byAddress;
    for (const Section& s : m_sections)
        if (MappedSize(s)) byAddress.push_back(s);  // an empty one holds no address
    std::sort(byAddress.begin(), byAddress.end(),
              [](const Section& x, const Section& y) { return x.virtualAddress < y.virtualAddress; });
    // Once sorted, comparing neighbours is enough. Touching is allowed: 0x1000 bytes at 0x1000 may
    // be followed by a section at 0x2000, but 0x1800 bytes there end at 0x2800 and overlap it.
    for (size_t i = 1; i < byAddress.size(); ++i)
        if (uint64_t(byAddress[i - 1].virtualAddress) + MappedSize(byAddress[i - 1]) > byAddress[i].virtualAddress)
            return Fail(problem, "the program's sections overlap in memory");
    return true;
}

// What the loader maps of a section: its virtual size, or without one its raw size.
uint32_t PeImage::MappedSize(const Section& s) { return s.virtualSize ? s.virtualSize : s.rawSize; }

// Turns an address range into a file offset; the whole range must lie in one section. With a
// section at address 0x3000 and file pointer 0x1400, address 0x3010 becomes 0x1410.
bool PeImage::RvaToOffset(uint32_t rva, uint32_t size, size_t* offset) const {
    for (const Section& s : m_sections) {
        if (rva < s.virtualAddress) continue;
        const uint64_t rel = uint64_t(rva) - s.virtualAddress;
        // Both limits count: beyond the raw size memory holds zeros that are not in the file, and
        // beyond the mapped size the file holds padding that is not in memory.
        if (rel + size > s.rawSize || rel + size > MappedSize(s)) continue;
        *offset = size_t(s.rawPointer + rel);
        return true;
    }
    return false;
}

// Gives the end of what the headers account for; bytes after it were appended to the program.
uint64_t PeImage::ExtentInFile() const {
    uint64_t end = m_sizeOfHeaders;
    for (const Section& s : m_sections)
        if (s.rawSize) end = std::max<uint64_t>(end, uint64_t(s.rawPointer) + s.rawSize);
    if (Signed()) end = std::max<uint64_t>(end, uint64_t(m_signatureOffset) + m_signatureSize);
    // The header size was taken over without a check against the file, so the result is capped
    // here.
    return std::min<uint64_t>(end, m_size);
}

// What one reading of the tree has met so far: it bounds the work by the
// limits in the header and by the size of the file.
struct PeImage::ReadState {
    ResourceTree* tree = nullptr;
    bool copyBytes = true;
    std::set<uint32_t> directories;
    // Totals over the whole tree, not per directory; 64 bits keep them from wrapping before they
    // are compared with their limits.
    uint64_t entries = 0, nameBytes = 0, dataBytes = 0;
};

// Fills the tree by type, name and language. Without copyBytes each leaf holds just its offset and
// size in this image, so such a tree must be written back through the same image. After a failure
// the tree may hold the leaves read so far.
bool PeImage::ReadResources(ResourceTree* tree, std::string* problem, bool copyBytes) const {
    tree->clear();
    if (!m_resourceRva) return true;
    ReadState state;
    state.tree = tree;
    state.copyBytes = copyBytes;
    return ReadDirectory(&state, 0, 0, ResourceKey(), ResourceKey(), problem);
}

bool PeImage::ReadKey(ReadState* state, uint32_t nameField, ResourceKey* key, std::string* problem) const {
    // A clear top bit means a number, of which the low 16 bits count. With the bit set, the rest
    // is an offset from the start of the resource directory to a string.
    if (!(nameField & 0x80000000u)) {
        *key = ResourceKey::Id(uint16_t(nameField));
        return true;
    }
    const uint64_t at = m_resourceOffset + (nameField & 0x7FFFFFFFu);
    if (at + 2 > m_size) return Fail(problem, "a resource name lies outside the file");
    const uint8_t* b = reinterpret_cast<const uint8_t*>(m_data);
    // The string starts with its length in 16-bit units and has no terminator; hence 2 bytes plus
    // 2 for each unit.
    const uint16_t length = ReadU16(b + at);
    if (at + 2 + 2ull * length > m_size) return Fail(problem, "a resource name lies outside the file");
    // Entries may share one string, or overlapping ones: the copies must not outgrow the file.
    state->nameBytes += 2ull * length;
    if (state->nameBytes > m_size) return Fail(problem, "the resource names add up to more than the file");
    key->named = true;
    key->name.clear();
    for (uint16_t i = 0; i < length; ++i) key->name.push_back(char16_t(ReadU16(b + at + 2 + 2 * i)));
    return true;
}

bool PeImage::ReadDirectory(ReadState* state, uint32_t dirOffset, int level, const ResourceKey& type,
                            const ResourceKey& name, std::string* problem) const {
    // A directory reached twice turns the tree into a graph whose leaves
    // multiply with every level: a few kilobytes would stand for millions.
    if (!state->directories.insert(dirOffset).second) return Fail(problem, "a resource directory is reached twice");
    const uint8_t* b = reinterpret_cast<const uint8_t*>(m_data);
    // Directory offsets count from the root directory, not from the start of the file or of the
    // image.
    const uint64_t at = m_resourceOffset + dirOffset;
    if (at + 16 > m_size) return Fail(problem, "a resource directory lies outside the file");
    // Named and numbered entries are counted in separate 16-bit fields; their sum may reach
    // 0x1FFFE and needs the wider type.
    const uint32_t count = uint32_t(ReadU16(b + at + 12)) + ReadU16(b + at + 14);
    if (at + 16 + 8ull * count > m_size) return Fail(problem, "a resource directory is truncated");
    state->entries += count;
    if (state->entries > kMaxResourceEntries) return Fail(problem, "the resource tree has more than 65536 entries");
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t nameField = ReadU32(b + at + 16 + 8 * i);
        const uint32_t target = ReadU32(b + at + 20 + 8 * i);
        ResourceKey key;
        if (!ReadKey(state, nameField, &key, problem)) return false;
        const bool isDirectory = (target & 0x80000000u) != 0;
        // Levels 0 and 1 are the types and the names, and their entries must lead to another
        // directory. The key just read is passed down as the type or the name; level 2 holds the
        // languages and ends the recursion.
        if (level < 2) {
            if (!isDirectory) return Fail(problem, "unexpected resource layout");
            if (!ReadDirectory(state, target & 0x7FFFFFFFu, level + 1, level == 0 ? key : type, level == 1 ? key : name,
                               problem))
                return false;
            continue;
        }
        if (isDirectory) return Fail(problem, "resource tree deeper than three levels");
        if (!ReadLeaf(state, target, type, name, key, problem)) return false;
    }
    return true;
}

bool PeImage::ReadLeaf(ReadState* state, uint32_t target, const ResourceKey& type, const ResourceKey& name,
                       const ResourceKey& language, std::string* problem) const {
    // The tree stores a language as a 16-bit number, so a string has no place in it.
    if (language.named) return Fail(problem, "a resource language is a name");
    const uint8_t* b = reinterpret_cast<const uint8_t*>(m_data);
    const uint64_t entry = m_resourceOffset + target;
    if (entry + 16 > m_size) return Fail(problem, "a resource entry lies outside the file");
    // The data entry holds an address in the image, while the other links in the tree are offsets
    // from the root directory.
    const uint32_t rva = ReadU32(b + entry), size = ReadU32(b + entry + 4);
    size_t dataOffset = 0;
    // An empty resource has no bytes to locate: its address is not looked at and its offset stays
    // 0.
    if (size && !RvaToOffset(rva, size, &dataOffset)) return Fail(problem, "resource data lies outside the file");
    std::map<uint16_t, ResourceData>& languages = (*state->tree)[type][name];
    // Checked before the insert, since a second entry would silently overwrite the first.
    if (languages.count(language.id)) return Fail(problem, "a resource is listed twice");
    ResourceData& data = languages[language.id];
    data.fileOffset = dataOffset;
    data.size = size;
    data.codePage = ReadU32(b + entry + 8);
    data.source = ResourceData::Source::Image;
    // Entries may share their data too. Each is copied when the tree is
    // copied or written back: the copies must not outgrow the file.
    state->dataBytes += size;
    // In a 1 MB file, two entries on the same 400 KB pass with 800 KB in total; a third makes 1.2
    // MB and fails.
    if (state->dataBytes > m_size) return Fail(problem, "resources share their data");
    // Without a copy the source stays Image, and PutLeaf later takes the bytes from the file by
    // offset.
    if (!state->copyBytes) return true;
    data.bytes.assign(m_data + dataOffset, size);
    data.source = ResourceData::Source::Memory;
    return true;
}

namespace {

// For data in memory the byte string decides and the size field is ignored; the other sources have
// nothing but the field. Measuring and writing both go through here, so they agree.
uint64_t DataSize(const ResourceData& d) {
    return d.source == ResourceData::Source::Memory ? uint64_t(d.bytes.size()) : d.size;
}

size_t CountNamed(const std::map<ResourceKey, std::map<uint16_t, ResourceData>>& names) {
    size_t n = 0;
    for (const auto& kv : names) n += kv.first.named ? 1 : 0;
    return n;
}
size_t CountNamed(const ResourceTree& tree) {
    size_t n = 0;
    for (const auto& kv : tree) n += kv.first.named ? 1 : 0;
    return n;
}

// Sizes of the directory part: every directory, then the name strings, then
// the data entries. False when a count or a name does not fit its 16-bit field.
bool MeasureHead(const ResourceTree& tree, uint64_t* dirBytes, uint64_t* stringBytes, uint64_t* leafCount) {
    auto fits = [](size_t entries) { return entries <= 0xFFFF; };
    auto nameBytes = [](const ResourceKey& k) { return k.named ? 2 + 2ull * k.name.size() : 0; };
    auto nameFits = [](const ResourceKey& k) { return k.name.size() <= 0xFFFF; };
    *dirBytes = 16 + 8ull * tree.size();
    *stringBytes = *leafCount = 0;
    if (!fits(tree.size())) return false;
    // Each use of a name is counted, as WriteHead stores the string anew for each key and shares
    // none.
    for (const auto& type : tree) {
        if (!fits(type.second.size()) || !nameFits(type.first)) return false;
        *dirBytes += 16 + 8ull * type.second.size();
        *stringBytes += nameBytes(type.first);
        for (const auto& name : type.second) {
            if (!fits(name.second.size()) || !nameFits(name.first)) return false;
            *dirBytes += 16 + 8ull * name.second.size();
            *stringBytes += nameBytes(name.first);
            *leafCount += name.second.size();
        }
    }
    return true;
}

// Writes the directory part into layout->head; the data entries point at the
// leaves' places, which follow the head, each 8-byte aligned.
void WriteHead(const ResourceTree& tree, uint32_t rva, uint64_t stringStart, uint64_t entryStart,
               SectionLayout* layout) {
    // The head must already have its full size, filled with zeros: everything below overwrites in
    // place. The cursors for directories, strings and entries advance by the amounts MeasureHead
    // counted, so a change to one function needs the same change in the other.
    std::string& out = layout->head;
    size_t nextDir = 0, nextString = size_t(stringStart), nextEntry = size_t(entryStart);
    uint64_t nextData = out.size();
    // The first 12 bytes of a directory header, its flags, time stamp and version, stay zero.
    auto writeDirHeader = [&](size_t at, size_t named, size_t ids) {
        PutU16(&out, at + 12, uint16_t(named));
        PutU16(&out, at + 14, uint16_t(ids));
    };
    // Stores the string as a side effect and moves nextString on, so it must be called exactly
    // once for each key.
    auto keyField = [&](const ResourceKey& k) -> uint32_t {
        if (!k.named) return k.id;
        const size_t at = nextString;
        PutU16(&out, at, uint16_t(k.name.size()));
        for (size_t i = 0; i < k.name.size(); ++i) PutU16(&out, at + 2 + 2 * i, uint16_t(k.name[i]));
        nextString += 2 + 2 * k.name.size();
        return 0x80000000u | uint32_t(at);
    };
    const size_t root = nextDir;
    // Space for a directory is claimed before its children claim theirs, so that each table stays
    // in one piece.
    nextDir += 16 + 8 * tree.size();
    writeDirHeader(root, CountNamed(tree), tree.size() - CountNamed(tree));
    size_t typeSlot = root + 16;
    for (const auto& type : tree) {
        const size_t typeDir = nextDir;
        nextDir += 16 + 8 * type.second.size();
        PutU32(&out, typeSlot, keyField(type.first));
        PutU32(&out, typeSlot + 4, 0x80000000u | uint32_t(typeDir));
        typeSlot += 8;
        writeDirHeader(typeDir, CountNamed(type.second), type.second.size() - CountNamed(type.second));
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
                // Languages are numbers in ascending map order, which is why the header above
                // counts no names.
                PutU32(&out, langSlot, lang.first);
                // The top bit stays clear, which marks a data entry and not a directory.
                // LayoutResourceSection keeps the head below 2 GiB so that no offset can set this
                // bit.
                PutU32(&out, langSlot + 4, uint32_t(entry));
                langSlot += 8;
                // Data of 5 bytes at 88 ends at 93, so the next resource starts at 96.
                const uint64_t at = AlignUp(nextData, 8);
                const uint32_t size = uint32_t(DataSize(lang.second));
                PutU32(&out, entry, rva + uint32_t(at));
                PutU32(&out, entry + 4, size);
                PutU32(&out, entry + 8, lang.second.codePage);
                // The leaf points into the tree: the tree must stay alive and unchanged until the
                // layout has been emitted.
                layout->leaves.push_back({&lang.second, at, size});
                nextData = at + size;
            }
        }
    }
    layout->size = nextData;
}

}  // namespace

// Measures first, checks the limits, and only then writes, because WriteHead narrows offsets and
// sizes to 32 bits without checks of its own. The address must be final, as it goes into every
// data entry.
bool LayoutResourceSection(const ResourceTree& tree, uint32_t rva, SectionLayout* layout, std::string* problem) {
    uint64_t dirBytes = 0, stringBytes = 0, leafCount = 0;
    if (!MeasureHead(tree, &dirBytes, &stringBytes, &leafCount))
        return Fail(problem, "a resource directory or name is too large");
    // One numbered type with one numbered name and one language needs three directories of 24
    // bytes, 72 in all, and its data entry ends the head at 88. Were the name "AB", 6 string bytes
    // would make 78, rounded up to 80, and the head 96.
    const uint64_t entryStart = AlignUp(dirBytes + stringBytes, 8);
    const uint64_t headSize = entryStart + 16 * leafCount;
    // Offsets in the directories are 31-bit; the data must fit 32-bit sizes and addresses.
    if (headSize > 0x7FFFFFFFu) return Fail(problem, "the resource directories are too large");
    uint64_t end = headSize;
    for (const auto& type : tree)
        for (const auto& name : type.second)
            for (const auto& lang : name.second) {
                if (DataSize(lang.second) > kMaxResourceSize) return Fail(problem, "a resource is 4 GiB or larger");
                // Follows the same alignment as WriteHead, so that this end equals the
                // layout->size set there.
                end = AlignUp(end, 8) + DataSize(lang.second);
            }
    if (end > kMaxResourceSize || rva + end > kMaxOffset)
        return Fail(problem, "the resources would not fit a section of less than 4 GiB");
    layout->head.assign(size_t(headSize), '\0');
    layout->leaves.clear();
    WriteHead(tree, rva, dirBytes, entryStart, layout);
    return true;
}

// A new header needs 40 bytes inside the declared headers, in front of the first section data, and
// all of them zero. The range is checked first, as the loop at the end reads it.
bool PeImage::SlotIsFree(uint32_t headerOffset, std::string* problem) const {
    const uint64_t end = uint64_t(headerOffset) + kSectionHeaderSize;
    uint64_t firstRaw = kMaxOffset;
    for (const Section& s : m_sections)
        if (s.rawSize) firstRaw = std::min<uint64_t>(firstRaw, s.rawPointer);
    if (end > m_sizeOfHeaders || end > firstRaw || end > m_size)
        return Fail(problem, "the program has no room for another section header");
    // Some linkers put the bound-import table right after the section table.
    if (m_boundImportOffset && m_boundImportOffset < end &&
        uint64_t(m_boundImportOffset) + std::max<uint32_t>(m_boundImportSize, 1) > headerOffset)
        return Fail(problem, "the program's bound-import table lies where another section header would go");
    for (uint64_t i = headerOffset; i < end; ++i)
        if (m_data[i]) return Fail(problem, "the space after the program's section table is in use");
    return true;
}

bool PeImage::ChooseResourceSlot(SectionPlan* plan, std::string* problem) const {
    const Section* last = nullptr;
    const Section* resource = nullptr;
    for (const Section& s : m_sections) {
        // The last section is the one with the highest address, whatever its place in the table.
        if (!last || s.virtualAddress > last->virtualAddress) last = &s;
        if (m_resourceRva && m_resourceRva >= s.virtualAddress &&
            m_resourceRva < uint64_t(s.virtualAddress) + MappedSize(s))
            resource = &s;
    }
    if (!last) return Fail(problem, "the program has no sections");
    *plan = SectionPlan();
    // A signature no longer matches the changed file. Its table ends the file,
    // after every section: it goes, with its directory entry.
    plan->keptEnd = m_size;
    if (Signed()) {
        uint64_t sectionsEnd = m_sizeOfHeaders;
        for (const Section& s : m_sections) sectionsEnd = std::max<uint64_t>(sectionsEnd, uint64_t(s.rawPointer) + s.rawSize);
        if (m_signatureOffset >= sectionsEnd) plan->keptEnd = m_signatureOffset;
    }
    // The resource section is rebuilt in place when it is the last one in
    // memory; otherwise a new last section takes the resources and the old
    // one stays behind, unused.
    plan->reuse = resource && resource == last && resource->virtualAddress == m_resourceRva;
    // The directory must also start exactly at the section's start: anything in front of it would
    // be lost when the section is rewritten.
    if (plan->reuse) {
        plan->headerOffset = resource->headerOffset;
        plan->virtualAddress = resource->virtualAddress;
        return true;
    }
    // The section count is a 16-bit field, so 0xFFFF is the most it can say.
    if (m_sections.size() >= 0xFFFF) return Fail(problem, "the program has no room for another section header");
    const uint64_t headerOffset = m_sectionTable + kSectionHeaderSize * m_sections.size();
    if (headerOffset > kMaxOffset || !SlotIsFree(uint32_t(headerOffset), problem)) return false;
    // After the headers, which the image maps first, and after every section:
    // one of lower address may still reach further than the last.
    uint64_t imageEnd = std::max<uint32_t>(m_sizeOfHeaders, 1);
    for (const Section& s : m_sections)
        imageEnd = std::max<uint64_t>(imageEnd, uint64_t(s.virtualAddress) + std::max(s.virtualSize, s.rawSize));
    // If the last section ends at 0x6234 and the alignment is 0x1000, the new one goes to 0x7000.
    const uint64_t address = AlignUp(imageEnd, m_sectionAlignment);
    if (address > kMaxOffset) return Fail(problem, "the program's image has no room for another section");
    plan->headerOffset = uint32_t(headerOffset);
    plan->virtualAddress = uint32_t(address);
    return true;
}

// Runs after the layout, whose size it needs, and completes the plan with file positions and the
// image size. The section either replaces the end of the file, stays in its old space, or goes
// behind all kept bytes.
bool PeImage::PlaceResourceSection(uint64_t sectionSize, SectionPlan* plan, std::string* problem) const {
    if (sectionSize > kMaxResourceSize) return Fail(problem, "the resources would be 4 GiB or larger");
    const Section* old = nullptr;
    for (const Section& s : m_sections)
        if (plan->reuse && s.headerOffset == plan->headerOffset) old = &s;
    const uint64_t rawSize = AlignUp(sectionSize, m_fileAlignment);
    uint64_t rawPointer;
    if (old && uint64_t(old->rawPointer) + old->rawSize >= plan->keptEnd) {
        rawPointer = old->rawPointer;  // the section ends the file: rewrite it there
        plan->keptEnd = rawPointer;
    } else if (old && rawSize <= old->rawSize) {
        rawPointer = old->rawPointer;
    } else {
        // With a file alignment of 0x200, a size of 0x1234 takes 0x1400 bytes. If the old space
        // has just 0x1000 and kept data follows up to 0x5010, the section moves to 0x5200 and the
        // gap is filled with zeros.
        rawPointer = AlignUp(plan->keptEnd, m_fileAlignment);
    }
    if (rawPointer + rawSize > kMaxOffset) return Fail(problem, "the program would be larger than 4 GiB");
    const uint64_t headersEnd = m_sectionTable + kSectionHeaderSize * (m_sections.size() + (plan->reuse ? 0 : 1));
    // Emit subtracts the header length from both positions; a smaller value would wrap round to a
    // huge count.
    if (rawPointer < headersEnd || plan->keptEnd < headersEnd)
        return Fail(problem, "the resource section overlaps the program's headers");
    // The image ends where its last section ends, the new one included and
    // the old resource section's former size not.
    uint64_t imageEnd = uint64_t(plan->virtualAddress) + sectionSize;
    for (const Section& s : m_sections)
        if (&s != old)
            imageEnd = std::max<uint64_t>(imageEnd, uint64_t(s.virtualAddress) + std::max(s.virtualSize, s.rawSize));
    const uint64_t sizeOfImage = AlignUp(imageEnd, m_sectionAlignment);
    if (sizeOfImage > kMaxOffset) return Fail(problem, "the program's image would be 4 GiB or larger");
    plan->virtualSize = uint32_t(sectionSize);
    plan->rawPointer = uint32_t(rawPointer);
    plan->rawSize = uint32_t(rawSize);
    plan->sizeOfImage = uint32_t(sizeOfImage);
    // A section rewritten in the middle of the file leaves the kept end as the end of the output.
    plan->fileSize = std::max(plan->keptEnd, rawPointer + rawSize);
    return true;
}

// The headers up to the end of the section table, the new section header
// included, as they are written; the checksum field is left zero.
std::string PeImage::PatchedHeaders(const SectionPlan& plan) const {
    const size_t end = size_t(m_sectionTable + kSectionHeaderSize * (m_sections.size() + (plan.reuse ? 0 : 1)));
    std::string file(m_data, end);
    // A reused header keeps its name and flags; just its sizes, address and file pointer change
    // below.
    const size_t h = plan.headerOffset;
    if (!plan.reuse) {
        std::memset(&file[h], 0, size_t(kSectionHeaderSize));
        std::memcpy(&file[h], ".rsrc", 5);
        PutU32(&file, h + 36, 0x40000040u);  // initialised data, readable
        // The same count field that ParseView reads, 18 bytes before the optional header.
        PutU16(&file, m_optionalHeader - 18, uint16_t(m_sections.size() + 1));
    }
    PutU32(&file, h + 8, plan.virtualSize);
    PutU32(&file, h + 12, plan.virtualAddress);
    PutU32(&file, h + 16, plan.rawSize);
    PutU32(&file, h + 20, plan.rawPointer);
    PutU32(&file, m_optionalHeader + kSizeOfImageField, plan.sizeOfImage);
    // The root directory is the first thing in the section, so the section's address serves for
    // both.
    PutU32(&file, m_dataDirectories + 8 * kResourceDirectory, plan.virtualAddress);
    PutU32(&file, m_dataDirectories + 8 * kResourceDirectory + 4, plan.virtualSize);
    // Never ship a signature that no longer matches: its entry goes too.
    PutU32(&file, m_dataDirectories + 8 * kCertificateDirectory, 0);
    PutU32(&file, m_dataDirectories + 8 * kCertificateDirectory + 4, 0);
    // Must be zero while the first pass sums the file; WriteWithResources fills it in afterwards.
    PutU32(&file, m_optionalHeader + kChecksumField, 0);
    // The package is read in place from the mapped image: started from a
    // share or a stick that goes away, a page not yet read would fault.
    // With these flags Windows copies the whole image to the page file first.
    const size_t characteristics = m_optionalHeader - 2;
    PutU16(&file, characteristics,
           uint16_t(ReadU16(reinterpret_cast<const uint8_t*>(file.data()) + characteristics) | kRemovableRunFromSwap | kNetRunFromSwap));
    return file;
}

namespace {

// One resource's bytes, exactly `leaf.size` of them, from wherever they are.
bool PutLeaf(const SectionLayout::Leaf& leaf, const char* image, uint64_t imageSize, const StreamSource& stream,
             const ByteSink& out, std::string* problem) {
    const ResourceData& d = *leaf.data;
    switch (d.source) {
    case ResourceData::Source::Memory:
        return out(d.bytes.data(), d.bytes.size()) || Fail(problem, "the output could not be written");
    case ResourceData::Source::Image:
        if (d.fileOffset + d.size > imageSize) return Fail(problem, "resource data lies outside the file");
        return out(image + d.fileOffset, d.size) || Fail(problem, "the output could not be written");
    case ResourceData::Source::Stream:
        break;
    }
    // WithResources passes no stream, so a tree with a streamed resource fails here.
    if (!stream) return Fail(problem, "no source for a streamed resource");
    uint64_t given = 0;
    // Refuses a surplus before it reaches the sink, and the comparison below catches a shortfall.
    // The offsets of all later data were worked out from d.size, so one byte more or less would
    // shift everything behind it.
    const ByteSink counted = [&](const void* bytes, size_t count) {
        given += count;
        return given <= d.size && out(bytes, count);
    };
    if (!stream(d, counted) || given != d.size) return Fail(problem, "a streamed resource could not be copied whole");
    return true;
}

}  // namespace

// The output in file order: the patched headers, the input up to the
// section, the section (its directories, then each resource), and whatever
// of the input lies after it.
bool PeImage::Emit(const SectionPlan& plan, const std::string& headers, const SectionLayout& layout,
                   const StreamSource& stream, const ByteSink& out, std::string* problem) const {
    // The kept input can end before the section starts, when the start was rounded up; zeros
    // bridge the gap.
    const uint64_t prefixEnd = std::min<uint64_t>(plan.rawPointer, plan.keptEnd);
    const uint64_t sectionEnd = uint64_t(plan.rawPointer) + plan.rawSize;
    // The patched headers stand in for the same number of bytes of the input, so the copy goes on
    // right after them.
    bool ok = out(headers.data(), headers.size()) &&
              out(m_data + headers.size(), size_t(prefixEnd - headers.size())) &&
              PutZeros(out, plan.rawPointer - prefixEnd) && out(layout.head.data(), layout.head.size());
    if (!ok) return Fail(problem, "the output could not be written");
    // Counts from the start of the section, like the leaf offsets, and tells how many zeros are
    // due before the next leaf.
    uint64_t at = layout.head.size();
    for (const SectionLayout::Leaf& leaf : layout.leaves) {
        if (!PutZeros(out, leaf.offset - at)) return Fail(problem, "the output could not be written");
        if (!PutLeaf(leaf, m_data, m_size, stream, out, problem)) return false;
        at = leaf.offset + leaf.size;
    }
    // Fills up to the aligned raw size. Input behind the section is then copied when the section
    // was rewritten in the middle of the file.
    ok = PutZeros(out, plan.rawSize - at) &&
         (sectionEnd >= plan.keptEnd || out(m_data + sectionEnd, size_t(plan.keptEnd - sectionEnd)));
    return ok || Fail(problem, "the output could not be written");
}

bool PeImage::WriteWithResources(const ResourceTree& tree, const StreamSource& stream, const ByteSink& out,
                                 std::string* problem) const {
    SectionPlan plan;
    SectionLayout layout;
    // The order is fixed: the layout needs the address chosen first, and the placement needs the
    // size the layout gives.
    if (!ChooseResourceSlot(&plan, problem) || !LayoutResourceSection(tree, plan.virtualAddress, &layout, problem) ||
        !PlaceResourceSection(layout.size, &plan, problem))
        return false;
    std::string headers = PatchedHeaders(plan);
    PeChecksum checksum;
    const ByteSink sum = [&checksum](const void* bytes, size_t count) {
        checksum.Add(static_cast<const uint8_t*>(bytes), count);
        return true;
    };
    // The checksum stands in the headers but covers the whole file, so the first pass just sums
    // and the second writes; the output never has to be held in memory. A streamed resource is
    // therefore requested twice and must give the same bytes both times.
    if (!Emit(plan, headers, layout, stream, sum, problem)) return false;
    PutU32(&headers, m_optionalHeader + kChecksumField, checksum.Finish());
    // If this pass fails, the sink may already have taken part of the file; discarding it is up to
    // the caller.
    return Emit(plan, headers, layout, stream, out, problem);
}

bool PeImage::WithResources(const ResourceTree& tree, std::string* out, std::string* problem) const {
    std::string file;
    const ByteSink append = [&file](const void* bytes, size_t count) {
        file.append(static_cast<const char*>(bytes), count);
        return true;
    };
    // Collects into a local string, so that a failure leaves the caller's out untouched.
    if (!WriteWithResources(tree, nullptr, append, problem)) return false;
    *out = std::move(file);
    return true;
}

}  // namespace wbpe
