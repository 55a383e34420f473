/*
 * Builds the bytes of small packages in memory, one valid example and several that a reader must
 * refuse. A package grows from front to back: data, then list blocks, then the trailer. A folder
 * record spans bytes already written, so that region must be finished and its size taken before
 * the record is added. Offsets, sizes and counts are not checked, which is what makes
 * contradictory packages possible.
 */
#include "PackageBytes.h"

namespace pkgbytes {

std::string U32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
    return s;
}

std::string Record(const Rec& r) { return U32(r.offset) + U32(r.size) + char(r.flags) + r.name + U32(uint32_t(r.name.size())); }

std::string ListBlock(const std::vector<Rec>& records, uint32_t base, uint32_t count) {
    std::string s;
    for (const Rec& r : records) s += Record(r);
    return s + U32(base) + U32(count);
}

std::string ListBlock(const std::vector<Rec>& records, uint32_t base) {
    return ListBlock(records, base, uint32_t(records.size()));
}

std::string Trailer() { return std::string("This is a file list .") + U32(21); }

// The data takes 3 bytes and the empty list 8, so Empty is the region at 3 of size 8. The next
// list adds 18 + 18 + 8 = 44 and ends at 55, the size PackageFiles spans. Its own list adds 33 and
// the trailer 25: 113.
std::string Example113() {
    std::string p = "abc";
    p += ListBlock({}, 3);
    p += ListBlock({{0, 3, 0x00, "a.txt"}, {3, 8, 0x80, "Empty"}}, 0);
    p += ListBlock({{0, 55, 0x80, "PackageFiles"}}, 0);
    return p + Trailer();
}

std::string SharedListBomb(int levels) {
    std::string p = "x" + ListBlock({{0, 1, 0x00, "f"}}, 0);
    for (int i = 0; i < levels; ++i) {
        // Taken before the append, so both records span all that is written so far. Each level
        // adds only 36 bytes (23, 59, 95) while the paths through the lists double.
        const uint32_t region = uint32_t(p.size());
        p += ListBlock({{0, region, 0x80, "a"}, {0, region, 0x80, "b"}}, 0);
    }
    return p + Trailer();
}

std::string OverlappingFiles(int count, uint32_t size) {
    std::string p(size, 'd');
    std::vector<Rec> records;
    for (int i = 0; i < count; ++i) records.push_back({0, size, 0x00, "f" + std::to_string(i)});
    return p + ListBlock(records, 0) + Trailer();
}

std::string FolderWithFiles(const std::vector<std::string>& names) {
    std::string p(names.size(), 'd');
    std::vector<Rec> records;
    for (size_t i = 0; i < names.size(); ++i) records.push_back({uint32_t(i), 1, 0x00, names[i]});
    p += ListBlock(records, 0);
    const uint32_t region = uint32_t(p.size());
    return p + ListBlock({{0, region, 0x80, "PackageFiles"}}, 0) + Trailer();
}

std::vector<Hostile> HostilePackages() {
    // A file "bin" beside a folder "Bin".
    std::string mixed = "ab" + ListBlock({{0, 1, 0x00, "x"}}, 0);
    const uint32_t folder = uint32_t(mixed.size());
    // Bin spans bytes 2 to 23, the list of x. The data of x is byte 0 and that of bin byte 1, so
    // nothing overlaps and only the names clash.
    mixed += ListBlock({{1, 1, 0x00, "bin"}, {2, folder - 2, 0x80, "Bin"}}, 0);
    const uint32_t region = uint32_t(mixed.size());
    mixed += ListBlock({{0, region, 0x80, "PackageFiles"}}, 0) + Trailer();
    // 100 CJK characters: 300 bytes of UTF-8, too long for one stored name anyway;
    // 256 ASCII letters are within the stored limit but over Windows' 255.
    return {
        {"folders sharing one list, 30 levels deep", SharedListBomb(30)},
        {"1,000 files on the same 64 KiB", OverlappingFiles(1000, 65536)},
        {"two files that overlap in part", "abcd" + ListBlock({{0, 3, 0x00, "a"}, {2, 2, 0x00, "b"}}, 0) + Trailer()},
        {"names equal ignoring case", FolderWithFiles({"README.TXT", "Readme.txt"})},
        {"the same name twice", FolderWithFiles({"a.txt", "a.txt"})},
        {"a file beside a folder of the same name in another case", mixed},
        {"a superscript port name (code page 1252)", FolderWithFiles({"COM\xB9.txt"})},
        {"a name of 256 characters", FolderWithFiles({std::string(256, 'n')})},
    };
}

}  // namespace pkgbytes
