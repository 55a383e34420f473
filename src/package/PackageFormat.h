#pragma once
// The byte format of the package: no header, file data and folder regions
// first, the table of contents at the end, read from back to front.
// A compressed package holds the file data as one xz stream in writing order,
// then the same list blocks without the data (file offsets count in the
// decompressed data, folder offsets in the list section), then a trailer of
// its own. Pure byte code: builds for Windows and natively.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wbpkg {

constexpr char kMagic[] = "This is a file list .";
constexpr uint32_t kMagicLength = 21;
constexpr uint32_t kMaxNameBytes = 259;
constexpr uint8_t kFolderFlag = 0x80;
constexpr int kMaxFolderDepth = 128;
// The longest stored path, separators included. No code page takes more than
// four bytes for one UTF-16 unit, so a longer path can never fit the 259
// units that both the program and wbpack allow below their destination.
constexpr uint32_t kMaxPathBytes = 4 * 260;
// The longest name, in UTF-16 units, that Windows file systems hold.
constexpr size_t kMaxNameUnits = 255;

constexpr char kPackedMagic[] = "This is a packed file list .";
constexpr uint32_t kPackedMagicLength = 28;
// The packed trailer's fields before its marker: stream size, data size
// (8 bytes each), dictionary size and filter flags (4 bytes each).
constexpr uint32_t kPackedFieldsLength = 24;
constexpr uint32_t kPackedX86Filter = 1;
// The largest dictionary a compressed package may ask for: the reader's
// memory stays bounded whatever the package says.
constexpr uint32_t kMaxDictionary = 16u << 20;

// What the trailer says about the package as a whole.
struct PackageInfo {
    bool compressed = false;
    uint64_t streamSize = 0;  // the xz stream at the start of a compressed package
    uint64_t dataSize = 0;    // all file data, decompressed
    uint32_t dictionarySize = 0;
    uint32_t filters = 0;
    bool checksummed = false;  // the package ends with a checksum (read, not verified, here)
    uint64_t checksum = 0;
};

// One stored name and the folder that holds it. Entries of one folder share
// their folders' nodes, so the list costs memory per record, not per level.
struct PathNode {
    std::string name;
    std::shared_ptr<const PathNode> parent;  // null at the top level
};

// One record of the flat list: where it goes and where its bytes are.
struct RawEntry {
    std::shared_ptr<const PathNode> node;  // this entry's own name
    bool topLevelFile = false;      // a file stored outside any folder: no leading backslash
    bool emptyFolder = false;       // a record for an empty folder: its path ends in a backslash
    uint64_t offset = 0xFFFFFFFFu;  // absolute (checked against the package before use)
    uint32_t size = 0xFFFFFFFFu;
    uint8_t flags = 0;
    const std::string& Name() const { return node->name; }
    // The stored names from the top-level entry down to this one.
    std::vector<std::string> Path() const;
};

// Which marker ends the bytes: a package whatever its first bytes look like.
// A checksum at the end is looked through: the kind is the package's own.
enum class TrailerKind { None, Stored, Packed };
TrailerKind ReadTrailerKind(const uint8_t* data, size_t length);

enum class ReadStatus {
    Ok,
    Damaged,  // a top-level folder could not be read to its end; the rest of the list stands
    Refused,  // the package is unusable: nothing may be extracted from it
};

// Reads the whole table of contents. `problem` receives a sentence about the
// first damage or refusal found. File offsets of a compressed package count in
// its decompressed data; its entries come folders first, then files in the
// order of their data, which they take without gaps: a caller that reads
// data in place must pass `info` and look at `compressed`; without `info` a
// compressed package is refused. Any damage refuses a compressed package.
// A checksum at the end is noted in `info` and left out of the package's
// length; verifying it is the caller's (VerifyPackageChecksum).
ReadStatus ReadEntries(const uint8_t* data, size_t length, std::vector<RawEntry>* out, std::string* problem,
                       PackageInfo* info = nullptr);

// Name rules applied to names after their conversion to UTF-16: a name that
// could leave the destination folder, or that Windows would silently change.
bool IsSafeEntryName(const std::u16string& name, std::string* why);

// Relative path as the extraction uses it ("\\Folder\\file", "file", "\\Folder\\Empty\\").
typedef std::function<bool(const std::string& bytes, std::u16string* wide)> NameDecoder;
bool BuildRelativePath(const RawEntry& entry, const NameDecoder& decode, std::u16string* out, std::string* why);

// Upper case as the file system compares names (one UTF-16 unit at a time).
typedef std::function<std::u16string(const std::u16string& name)> NameFolder;
// Only ASCII letters: the part every case-insensitive file system agrees on.
std::u16string FoldAscii(const std::u16string& name);

// Checks every name of every entry; the first bad one refuses the package.
// Two names in one folder that the file system would take for the same one
// (equal after `fold`) refuse it too: on Windows they would collide or merge.
bool ValidateNames(const std::vector<RawEntry>& entries, const NameDecoder& decode, std::string* problem,
                   const NameFolder& fold = FoldAscii);

// Little-endian helpers shared by the reader, the writer and the PE code.
inline uint32_t ReadU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t ReadU64(const uint8_t* p) { return ReadU32(p) | uint64_t(ReadU32(p + 4)) << 32; }
inline uint16_t ReadU16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void AppendU32(std::string* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(char((v >> (8 * i)) & 0xFF));
}
inline void AppendU64(std::string* out, uint64_t v) {
    AppendU32(out, uint32_t(v));
    AppendU32(out, uint32_t(v >> 32));
}

}  // namespace wbpkg
