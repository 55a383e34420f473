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

std::string Example113() {
    std::string p = "abc";
    p += ListBlock({}, 3);
    p += ListBlock({{0, 3, 0x00, "a.txt"}, {3, 8, 0x80, "Empty"}}, 0);
    p += ListBlock({{0, 55, 0x80, "PackageFiles"}}, 0);
    return p + Trailer();
}

}  // namespace pkgbytes
