#pragma once
// The byte format of the package: no header, file data and folder regions
// first, the table of contents at the end, read from back to front.
// Pure byte code: builds for Windows and natively.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace wbpkg {

constexpr char kMagic[] = "This is a file list .";
constexpr uint32_t kMagicLength = 21;
constexpr uint32_t kMaxNameBytes = 259;
constexpr uint8_t kFolderFlag = 0x80;
constexpr int kMaxFolderDepth = 128;

// One record of the flat list: where it goes and where its bytes are.
struct RawEntry {
    std::vector<std::string> path;  // stored names from the top-level entry down to this one
    bool topLevelFile = false;      // a file stored outside any folder: no leading backslash
    bool emptyFolder = false;       // a record for an empty folder: its path ends in a backslash
    uint64_t offset = 0xFFFFFFFFu;  // absolute (checked against the package before use)
    uint32_t size = 0xFFFFFFFFu;
    uint8_t flags = 0;
    const std::string& Name() const { return path.back(); }
};

enum class ReadStatus {
    Ok,
    Damaged,  // a top-level folder could not be read to its end; the rest of the list stands
    Refused,  // the package is unusable: nothing may be extracted from it
};

// Reads the whole table of contents. `problem` receives a sentence about the
// first damage or refusal found.
ReadStatus ReadEntries(const uint8_t* data, size_t length, std::vector<RawEntry>* out, std::string* problem);

// Name rules applied to names after their conversion to UTF-16: a name that
// could leave the destination folder, or that Windows would silently change.
bool IsSafeEntryName(const std::u16string& name, std::string* why);

// Relative path as the extraction uses it ("\\Folder\\file", "file", "\\Folder\\Empty\\").
typedef std::function<bool(const std::string& bytes, std::u16string* wide)> NameDecoder;
bool BuildRelativePath(const RawEntry& entry, const NameDecoder& decode, std::u16string* out, std::string* why);

// Checks every name of every entry; the first bad one refuses the package.
bool ValidateNames(const std::vector<RawEntry>& entries, const NameDecoder& decode, std::string* problem);

// Writes file data through a 16 KiB stream buffer in 16 KiB chunks, straight
// from the package bytes; false when a chunk is not written whole. The stream
// buffer belongs to the calling thread: close the stream before the next call.
bool WriteChunked(const uint8_t* data, uint64_t size, std::FILE* stream);
constexpr size_t kWriteChunk = 16384;

// Little-endian helpers shared by the reader, the writer and the PE code.
inline uint32_t ReadU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t ReadU16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void AppendU32(std::string* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(char((v >> (8 * i)) & 0xFF));
}

}  // namespace wbpkg
