/*
 * Turns a version between its four numbers, one 64-bit value and dotted text. Parsing yields the
 * packed value directly and comparison packs both sides first, so both rest on one layout: 16 bits
 * a part, the first part highest.
 */
#include "FileVersion.h"
#include <cwchar>
#include <cstdlib>
#include <string>

uint64_t PackVersion(const FileVersion& v) {
    return (uint64_t(v.major & 0xFFFF) << 48) | (uint64_t(v.minor & 0xFFFF) << 32) |
           (uint64_t(v.build & 0xFFFF) << 16) | uint64_t(v.revision & 0xFFFF);
}

FileVersion UnpackVersion(uint64_t packed) {
    FileVersion v;
    v.major = uint32_t(packed >> 48) & 0xFFFF;
    v.minor = uint32_t(packed >> 32) & 0xFFFF;
    v.build = uint32_t(packed >> 16) & 0xFFFF;
    v.revision = uint32_t(packed) & 0xFFFF;
    return v;
}

namespace {

// Keeps the low 16 bits: 65537 gives 1.
uint64_t PartValue(const std::wstring& digits) {
    return uint64_t(std::wcstol(digits.c_str(), nullptr, 10)) & 0xFFFF;
}

}  // namespace

bool ParseVersionString(const wchar_t* text, uint64_t* packed) {
    if (!packed || !text) return false;
    std::wstring work;
    for (const wchar_t* p = text; *p; ++p) {
        // Spaces go and commas become dots, so "1, 2, 0, 5" reads as 1.2.0.5.
        if (*p == L' ') continue;
        work.push_back(*p == L',' ? L'.' : *p);
    }
    if (work.empty()) return false;
    uint64_t parts[4] = {0, 0, 0, 0};
    int dots = 0;
    std::wstring current;
    for (size_t i = 0; i < work.size(); ++i) {
        const wchar_t c = work[i];
        if (c >= L'0' && c <= L'9') {
            current.push_back(c);
            continue;
        }
        if (c != L'.') return false;
        // Refuses an empty part and a fourth dot.
        if (i == 0 || i + 1 == work.size() || work[i - 1] == L'.' || dots == 3) return false;
        parts[dots++] = PartValue(current);
        current.clear();
    }
    // Exactly four parts are needed: "1.2.3" ends here with `packed` untouched.
    if (dots != 3) return false;
    parts[3] = PartValue(current);
    *packed = parts[0] << 48 | parts[1] << 32 | parts[2] << 16 | parts[3];
    return true;
}

int CompareVersions(const FileVersion& a, const FileVersion& b) {
    const uint64_t pa = PackVersion(a), pb = PackVersion(b);
    return pa < pb ? -1 : (pa > pb ? 1 : 0);
}
