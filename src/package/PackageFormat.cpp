/*
 * Parses a package from its end backwards into a flat list of entries and checks that list.
 * ReadEntries sets the checksum aside, reads the trailer, walks the folder tree through one Reader
 * and then tests the data ranges of the files. Entries do not carry whole paths: they point to
 * linked PathNodes and share the nodes of their folders, which RawEntry::Path puts in order from
 * the top down. ReadEntries does not judge the names themselves, so ValidateNames has to pass
 * before a path from BuildRelativePath is used on disk.
 */
#include "PackageFormat.h"
#include "PackageChecksum.h"
#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <tuple>

namespace wbpkg {

namespace {

// One record of a list block. In the bytes it runs offset, size, flags, name, name length, so it
// can only be read from its end. For a folder, offset and size mark a region whose last part is
// the folder's own list block.
struct Record {
    std::string name;
    uint64_t offset = 0;  // absolute once the list block's base is added
    uint32_t size = 0;
    uint8_t flags = 0;
};

// Walks list blocks backwards over bytes it does not own. The methods are const, yet the mutable
// members remember which blocks were read and the first refusal, so a Reader serves for one
// reading of one package: a second reading would find its blocks already claimed.
class Reader {
public:
    Reader(const uint8_t* data, size_t length) : m_data(data), m_length(length) {}

    // nameLength and the name before it; R shrinks by what was consumed.
    bool ReadTrailingName(std::string* name, uint64_t* remaining) const {
        if (*remaining < 4) return false;
        *remaining -= 4;
        const uint32_t n = ReadU32(m_data + *remaining);
        // Both limits are tested before the subtraction, because the remaining length is unsigned
        // and would wrap to a huge value.
        if (n > kMaxNameBytes || n > *remaining) return false;
        *remaining -= n;
        const char* bytes = reinterpret_cast<const char*>(m_data + *remaining);
        name->assign(bytes, strnlen(bytes, n));  // the name ends at its first NUL byte
        return true;
    }

    // Takes one record off the end. With 20 bytes remaining and the name "a.txt", the name length
    // lies at 16, the name at 11 and the 9 fixed bytes at 2, so 2 bytes remain for the records
    // before it.
    bool ReadEntryRecord(Record* record, uint64_t* remaining) const {
        if (!ReadTrailingName(&record->name, remaining)) return false;
        if (*remaining < 9) return false;
        const uint8_t* p = m_data + *remaining - 9;
        record->offset = ReadU32(p);
        record->size = ReadU32(p + 4);
        record->flags = p[8];
        *remaining -= 9;
        return true;
    }

    // Reads the list block that ends at `end`; `start` receives where its first record begins.
    // Each byte of the list section belongs to one block at most: a block
    // that overlaps one read before is refused, so folders that share a list
    // can never multiply it, and the entries never outnumber the records.
    bool ReadListBlock(uint64_t end, std::vector<Record>* records, uint64_t* start) const {
        records->clear();
        if (end < 8 || end > m_length) return false;
        const uint32_t count = ReadU32(m_data + end - 4);
        const uint32_t base = ReadU32(m_data + end - 8);
        uint64_t remaining = end - 8;
        // The count comes from the package, so no memory is reserved for it. Each record uses up
        // at least 13 bytes, and a count that is too high ends in a failed read.
        for (uint32_t i = 0; i < count; ++i) {
            Record r;
            if (!ReadEntryRecord(&r, &remaining)) return false;
            r.offset += base;
            records->push_back(std::move(r));
        }
        *start = remaining;
        if (!ClaimBlock(remaining, end)) return Refuse("two folders share one list");
        return true;
    }

    // Blocks are half-open ranges that never overlap, so only the two neighbours need a look. With
    // 100 to 200 claimed, 200 to 260 is accepted, 150 to 250 fails against the block before it and
    // 40 to 120 against the block after it.
    bool ClaimBlock(uint64_t start, uint64_t end) const {
        auto next = m_blocks.lower_bound(start);
        if (next != m_blocks.end() && next->first < end) return false;
        if (next != m_blocks.begin() && std::prev(next)->second > start) return false;
        m_blocks.emplace(start, end);
        return true;
    }

    // A folder's region must end before the list block that holds its record,
    // which also rules out loops.
    bool ExpandDirectory(const Record& folder, const std::shared_ptr<const PathNode>& parent, uint32_t parentBytes,
                         uint64_t holderStart, int depth, std::vector<RawEntry>* out, std::string* problem) const {
        // Adds what lies below the folder to `out`, depth first. Entries pushed before a failure
        // stay there; ReadEntries relies on this to keep the sound part of a damaged folder.
        std::shared_ptr<const PathNode> node;
        uint32_t pathBytes = 0;
        if (!MakeNode(folder.name, parent, parentBytes, &node, &pathBytes, problem)) return false;
        const uint64_t end = folder.offset + folder.size;
        if (end > holderStart) {
            *problem = "folder \"" + folder.name + "\" lies outside the list that holds it";
            return false;
        }
        // Top-level folders have depth 1. Regions that end ever earlier already guarantee an end,
        // but a long chain of nested folders could still exhaust the stack.
        if (depth > kMaxFolderDepth) {
            *problem = "folders are nested too deeply";
            return false;
        }
        std::vector<Record> records;
        uint64_t start = 0;
        if (!ReadListBlock(end, &records, &start)) {
            // ReadListBlock fails for damage as well as for a refusal, and only a refusal brings a
            // reason of its own.
            if (!m_refused) *problem = "the list of folder \"" + folder.name + "\" cannot be read";
            else *problem = m_refusal;
            return false;
        }
        // Other folders get no entry, since the paths of the files below them imply them. An empty
        // one would vanish without an entry for itself.
        if (records.empty()) {
            out->push_back(MakeEntry(folder, node, false, true));
            return true;
        }
        for (const Record& r : records) {
            if (r.flags & kFolderFlag) {
                // The limit handed down is the start of this folder's block, not that of its
                // parent, so each level must end before the list that names it.
                if (!ExpandDirectory(r, node, pathBytes, start, depth + 1, out, problem)) return false;
                continue;
            }
            std::shared_ptr<const PathNode> leaf;
            uint32_t leafBytes = 0;
            if (!MakeNode(r.name, node, pathBytes, &leaf, &leafBytes, problem)) return false;
            out->push_back(MakeEntry(r, leaf, false, false));
        }
        return true;
    }

    // The node of a name below `parent`; a path that no destination can hold is refused.
    bool MakeNode(const std::string& name, const std::shared_ptr<const PathNode>& parent, uint32_t parentBytes,
                  std::shared_ptr<const PathNode>* node, uint32_t* pathBytes, std::string* problem) const {
        *pathBytes = parentBytes + 1 + uint32_t(name.size());
        // Each name counts with one byte for its separator: "docs" at the top makes 5, and "a.txt"
        // inside it 5 + 1 + 5 = 11. The length is measured in stored bytes, before decoding. Going
        // over it refuses the whole package, not just the folder.
        if (*pathBytes > kMaxPathBytes) {
            Refuse("a path is longer than " + std::to_string(kMaxPathBytes) + " bytes");
            *problem = m_refusal;
            return false;
        }
        *node = std::make_shared<const PathNode>(PathNode{name, parent});
        return true;
    }

    static RawEntry MakeEntry(const Record& r, const std::shared_ptr<const PathNode>& node, bool topLevelFile,
                              bool emptyFolder) {
        RawEntry e;
        e.node = node;
        e.topLevelFile = topLevelFile;
        e.emptyFolder = emptyFolder;
        e.offset = r.offset;
        e.size = r.size;
        e.flags = r.flags;
        return e;
    }

    // A hostile shape rather than damage: nothing of the package may be used.
    bool Refuse(const std::string& why) const {
        // The first reason is kept, and the flag is never reset. The result is false so that
        // callers can return it directly.
        if (!m_refused) m_refusal = why;
        m_refused = true;
        return false;
    }
    bool Refused() const { return m_refused; }
    const std::string& Refusal() const { return m_refusal; }

    const uint8_t* m_data;
    size_t m_length;
    mutable std::map<uint64_t, uint64_t> m_blocks;  // list blocks read: start -> end
    mutable bool m_refused = false;
    mutable std::string m_refusal;
};

// Expects the decoded name. "com1 .log" is cut to "com1 ", loses the blank and becomes "COM1",
// which is reserved.
bool IsReservedDeviceName(const std::u16string& name) {
    // The part before the first dot decides: "CON.txt" is the console too.
    std::u16string base = name.substr(0, name.find(u'.'));
    while (!base.empty() && base.back() == u' ') base.pop_back();
    std::string upper;
    for (size_t i = 0; i < base.size(); ++i) {
        const char16_t c = base[i];
        // Windows takes superscript digits for port numbers too: "COM\u00B9" is COM1.
        const bool superscript = i == 3 && (c == 0xB9 || c == 0xB2 || c == 0xB3);
        // No reserved name has another character beyond ASCII, so the first one settles the
        // matter.
        if (c > 0x7F && !superscript) return false;
        upper.push_back(superscript ? '1' : char(c >= u'a' && c <= u'z' ? c - u'a' + u'A' : c));
    }
    static const char* const fixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* f : fixed)
        if (upper == f) return true;
    // Exactly four characters are needed, so "COM10" and "COM0" are ordinary names.
    if (upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0))
        return upper[3] >= '1' && upper[3] <= '9';
    return false;
}

}  // namespace

namespace {

bool EndsWith(const uint8_t* data, size_t length, const char* magic, uint32_t magicLength) {
    // The length test comes first because the reads after it reach back by the marker and its
    // 4-byte length.
    return length >= magicLength + 4u && ReadU32(data + length - 4) == magicLength &&
           std::memcmp(data + length - 4 - magicLength, magic, magicLength) == 0;
}

}  // namespace

TrailerKind ReadTrailerKind(const uint8_t* data, size_t length) {
    if (!data) return TrailerKind::None;
    // The package's own marker lies before the checksum trailer, so that trailer is taken off
    // before the end is compared.
    length = ReadChecksumTrailer(data, length).packageLength;
    if (EndsWith(data, length, kMagic, kMagicLength)) return TrailerKind::Stored;
    if (EndsWith(data, length, kPackedMagic, kPackedMagicLength)) return TrailerKind::Packed;
    return TrailerKind::None;
}

namespace {

// Reads the trailer: where the list section ends and, for a compressed
// package, where its data stream and list section lie.
bool ReadTrailer(const uint8_t* data, size_t length, PackageInfo* info, uint64_t* listStart, uint64_t* listEnd,
                 std::string* problem) {
    const TrailerKind kind = ReadTrailerKind(data, length);
    *listStart = 0;
    if (kind == TrailerKind::None) {
        *problem = "the package does not end with its file list marker";
        return false;
    }
    // A marker was found, so the length covers at least what is subtracted here.
    uint64_t remaining = length - 4 - (kind == TrailerKind::Stored ? kMagicLength : kPackedMagicLength);
    if (kind == TrailerKind::Stored) {
        *listEnd = remaining;
        return true;
    }
    if (remaining < kPackedFieldsLength) {
        *problem = "the compressed package's trailer is cut short";
        return false;
    }
    remaining -= kPackedFieldsLength;
    const uint8_t* fields = data + remaining;
    info->compressed = true;
    info->streamSize = ReadU64(fields);
    info->dataSize = ReadU64(fields + 8);
    info->dictionarySize = ReadU32(fields + 16);
    info->filters = ReadU32(fields + 20);
    // This also keeps the list's start from passing its end. With 5300 bytes before the fields and
    // a stream of 5000, the stream takes bytes 0 to 4999 and the list section 5000 to 5299.
    if (info->streamSize > remaining) {
        *problem = "the compressed data would reach past its list";
        return false;
    }
    if (info->dictionarySize > kMaxDictionary) {
        *problem = "the compressed data asks for a dictionary larger than 16 MiB";
        return false;
    }
    // Any bit other than the known one refuses the package, since data decoded without a filter it
    // needs would come out wrong.
    if (info->filters & ~kPackedX86Filter) {
        *problem = "the compressed data names an unknown filter";
        return false;
    }
    *listStart = info->streamSize;
    *listEnd = remaining;
    return true;
}

// A compressed package's files are put in the order of their data, folders
// first; the files must then take the decompressed data without gaps or
// overlaps, so that one forward pass writes them all.
bool OrderPackedEntries(std::vector<RawEntry>* list, uint64_t dataSize, std::string* problem) {
    // An empty file shares its offset with the file after it and goes first.
    const auto key = [](const RawEntry& e) {
        // False sorts before true, which puts folders first. They all have equal keys, and the
        // stable sort leaves them in listed order.
        const bool file = (e.flags & kFolderFlag) == 0;
        return std::make_tuple(file, file ? e.offset : 0, file ? e.size : 0);
    };
    std::stable_sort(list->begin(), list->end(), [&key](const RawEntry& a, const RawEntry& b) { return key(a) < key(b); });
    // Files at 0 with size 10, at 10 with size 0 and at 10 with size 5 move `next` to 10, 10 and
    // 15. With the last two swapped, the empty file would meet 15 and fail.
    uint64_t next = 0;
    for (const RawEntry& e : *list) {
        if (e.flags & kFolderFlag) continue;
        // Comparing with what is left avoids a sum that could overflow; `next` never passes
        // dataSize, so the subtraction cannot wrap.
        if (e.offset != next || e.size > dataSize - next) {
            *problem = "the data of \"" + e.Name() + "\" lies outside the decompressed data";
            return false;
        }
        next += e.size;
    }
    if (next != dataSize) {
        *problem = "the list does not account for all of the decompressed data";
        return false;
    }
    return true;
}

// A stored package's files each lie inside it and no two share a byte: the
// writer never makes them overlap, and ranges used again and again would let
// a small package extract without end.
bool StoredRangesFit(const std::vector<RawEntry>& list, uint64_t length, std::string* problem) {
    std::vector<const RawEntry*> files;
    for (const RawEntry& e : list) {
        if (e.flags & kFolderFlag) continue;
        if (e.offset + e.size > length) {
            *problem = "the data of \"" + e.Name() + "\" lies outside the package";
            return false;
        }
        // An empty file holds no byte to share, so it may lie at any offset up to the length, even
        // within another file's range.
        if (e.size) files.push_back(&e);
    }
    // Once sorted by offset, comparing neighbours is enough: if each file ends before the next
    // begins, no two can overlap. A file of 100 bytes at 0 allows one at 100 but not one at 90.
    std::sort(files.begin(), files.end(), [](const RawEntry* a, const RawEntry* b) { return a->offset < b->offset; });
    for (size_t i = 1; i < files.size(); ++i) {
        if (files[i - 1]->offset + files[i - 1]->size > files[i]->offset) {
            *problem = "the data of \"" + files[i]->Name() + "\" overlaps the data of \"" + files[i - 1]->Name() + "\"";
            return false;
        }
    }
    return true;
}

}  // namespace

// Refused always leaves `out` empty, and Damaged occurs only for a stored package. `problem` may
// be null. Without `info` a compressed package is refused, as the caller would lack the facts
// needed to decode it.
ReadStatus ReadEntries(const uint8_t* data, size_t length, std::vector<RawEntry>* out, std::string* problem,
                       PackageInfo* info) {
    std::string scratch;
    if (!problem) problem = &scratch;
    out->clear();
    PackageInfo localInfo;
    PackageInfo* facts = info ? info : &localInfo;
    *facts = PackageInfo();
    const ChecksumTrailer checksum = ReadChecksumTrailer(data, length);
    facts->checksummed = checksum.present;
    facts->checksum = checksum.stored;
    length = checksum.packageLength;
    if (!data || length == 0) {
        *problem = "the package is empty";
        return ReadStatus::Refused;
    }
    uint64_t listStart = 0, listEnd = 0;
    if (!ReadTrailer(data, length, facts, &listStart, &listEnd, problem)) return ReadStatus::Refused;
    if (facts->compressed && !info) {
        *problem = "the package is compressed";
        return ReadStatus::Refused;
    }
    // The list section is read as a package of its own: folder offsets count from its start.
    const Reader reader(data + listStart, size_t(listEnd - listStart));
    // File offsets in a stored package are positions in the package itself, as its list section
    // starts at 0. In a compressed one they are positions in the decompressed data.
    std::vector<Record> roots;
    uint64_t rootStart = 0;
    if (!reader.ReadListBlock(listEnd - listStart, &roots, &rootStart)) {
        *problem = "the top-level list cannot be read";
        return ReadStatus::Refused;
    }
    ReadStatus status = ReadStatus::Ok;
    for (const Record& r : roots) {
        if (r.flags == kFolderFlag) {
            // Each top-level folder is expanded even after an earlier one was damaged, because the
            // call stands before the status test. Only the first damage is reported.
            std::string damage;
            // A damaged top-level folder keeps what was read before the damage.
            if (!reader.ExpandDirectory(r, nullptr, 0, rootStart, 1, out, &damage) && status == ReadStatus::Ok) {
                status = ReadStatus::Damaged;
                *problem = damage;
            }
            if (reader.Refused()) break;
            continue;
        }
        std::shared_ptr<const PathNode> node;
        uint32_t pathBytes = 0;
        // MakeNode fails only through Refuse, so leaving the loop here leads to the refusal below.
        if (!reader.MakeNode(r.name, nullptr, 0, &node, &pathBytes, problem)) break;
        out->push_back(Reader::MakeEntry(r, node, true, false));
    }
    if (reader.Refused()) {
        *problem = reader.Refusal();
        out->clear();
        return ReadStatus::Refused;
    }
    if (facts->compressed) {
        // Damage counts as refusal here: files missing from the list would leave gaps in data that
        // is read in one forward pass.
        if (status != ReadStatus::Ok || !OrderPackedEntries(out, facts->dataSize, problem)) {
            out->clear();
            return ReadStatus::Refused;
        }
        return status;
    }
    if (!StoredRangesFit(*out, length, problem)) {
        out->clear();
        return ReadStatus::Refused;
    }
    return status;
}

std::vector<std::string> RawEntry::Path() const {
    std::vector<std::string> path;
    // The links lead from the entry up to its top-level folder, so the names arrive in reverse.
    for (const PathNode* n = node.get(); n; n = n->parent.get()) path.push_back(n->name);
    std::reverse(path.begin(), path.end());
    return path;
}

bool IsSafeEntryName(const std::u16string& name, std::string* why) {
    std::string scratch;
    if (!why) why = &scratch;
    if (name.empty() || name == u"." || name == u"..") {
        *why = "an empty, \".\" or \"..\" name";
        return false;
    }
    for (char16_t c : name) {
        if (c < 0x20 || c == 0x7F) {
            *why = "a control character";
            return false;
        }
        // Slashes would let one name span several path levels, and a colon can name a drive or an
        // alternate data stream.
        if (c == u'\\' || c == u'/' || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' ||
            c == u'>' || c == u'|') {
            *why = "a character that file names cannot hold";
            return false;
        }
    }
    if (name.size() > kMaxNameUnits) {
        *why = "a name longer than 255 characters";
        return false;
    }
    // Windows drops trailing dots and blanks, so "a.txt." would open "a.txt" and could land on
    // another entry's file. The name is not empty here, as back() requires.
    if (name.back() == u'.' || name.back() == u' ') {
        *why = "a name ending in a dot or a blank";
        return false;
    }
    if (IsReservedDeviceName(name)) {
        *why = "a reserved device name";
        return false;
    }
    return true;
}

// A top-level file gives "a.txt", a file in a folder "\docs\a.txt" and an empty folder "\docs\",
// where the final backslash marks a folder. After a failure `out` may hold part of a path.
bool BuildRelativePath(const RawEntry& entry, const NameDecoder& decode, std::u16string* out, std::string* why) {
    out->clear();
    const std::vector<std::string> path = entry.Path();
    for (size_t i = 0; i < path.size(); ++i) {
        std::u16string wide;
        if (!decode(path[i], &wide)) {
            if (why) *why = "a name that the code page cannot convert";
            return false;
        }
        if (!(entry.topLevelFile && i == 0)) out->push_back(u'\\');
        out->append(wide);
    }
    if (entry.emptyFolder) out->push_back(u'\\');
    return true;
}

// Stands in when ValidateNames gets no folding function. Letters beyond ASCII stay as they are, so
// names that differ only in the case of such a letter count as different.
std::u16string FoldAscii(const std::u16string& name) {
    std::u16string out = name;
    for (char16_t& c : out)
        if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
    return out;
}

namespace {

// Stored names in messages: bytes outside ASCII are shown as \xNN.
std::string Printable(const std::string& bytes) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned so that the shift gives a valid index: 0xE9 becomes 14 and
    // 9, shown as \xE9.
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(char(c));
        } else {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace

bool ValidateNames(const std::vector<RawEntry>& entries, const NameDecoder& decode, std::string* problem,
                   const NameFolder& fold) {
    // Each node is checked once, however many entries lie below it.
    std::unordered_set<const PathNode*> checked;
    // Names clash only within one folder, so the parent node is part of the key. Nodes are told
    // apart by address, which holds while `entries` keeps them alive.
    struct Key {
        const PathNode* parent;
        std::u16string folded;
        bool operator==(const Key& o) const { return parent == o.parent && folded == o.folded; }
    };
    struct KeyHash {
        size_t operator()(const Key& k) const { return std::hash<std::u16string>()(k.folded) ^ std::hash<const void*>()(k.parent); }
    };
    std::unordered_map<Key, const PathNode*, KeyHash> seen;
    for (const RawEntry& e : entries) {
        // The climb stops at the first node already in `checked`: the walk that put it there went
        // on through its parents, and any failure would have ended the whole call.
        for (const PathNode* n = e.node.get(); n && checked.insert(n).second; n = n->parent.get()) {
            std::u16string wide;
            std::string why;
            if (!decode(n->name, &wide)) {
                why = "a name that the code page cannot convert";
            } else if (IsSafeEntryName(wide, &why)) {
                // "Readme.txt" and "README.TXT" in one folder fold to the same key, so the second
                // is not added and the package is rejected. Two folder records of the same name
                // clash too, since each has a node of its own.
                const auto added = seen.emplace(Key{n->parent.get(), fold ? fold(wide) : FoldAscii(wide)}, n);
                if (added.second) continue;
                if (problem)
                    *problem = "entries \"" + Printable(added.first->second->name) + "\" and \"" + Printable(n->name) +
                               "\" are not allowed together: Windows takes them for the same name";
                return false;
            }
            if (problem) *problem = "entry \"" + Printable(n->name) + "\" is not allowed: " + why;
            return false;
        }
    }
    return true;
}

}  // namespace wbpkg
