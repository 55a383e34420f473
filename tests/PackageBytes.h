#pragma once
// Hand-made packages for the reader tests.
#include <cstdint>
#include <string>
#include <vector>

namespace pkgbytes {

struct Rec {
    uint32_t offset, size;
    uint8_t flags;
    std::string name;
};

std::string U32(uint32_t v);
std::string Record(const Rec& r);
// A list block: records in writing order, then base and count.
std::string ListBlock(const std::vector<Rec>& records, uint32_t base, uint32_t count);
std::string ListBlock(const std::vector<Rec>& records, uint32_t base);
std::string Trailer();
// The 113-byte example: PackageFiles holding a.txt ("abc") and an empty folder Empty.
std::string Example113();

// Folder records that all share one list: `levels` nested lists of two
// records each would expand to 2^levels entries if read more than once.
std::string SharedListBomb(int levels);
// `count` files whose data is the same `size` bytes.
std::string OverlappingFiles(int count, uint32_t size);
// A folder holding the given file names, each with one byte of its own.
std::string FolderWithFiles(const std::vector<std::string>& names);

// Small packages that every reader must refuse before writing anything.
struct Hostile {
    const char* what;
    std::string bytes;
};
std::vector<Hostile> HostilePackages();

}  // namespace pkgbytes
