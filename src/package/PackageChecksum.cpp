/*
 * Splits the optional checksum trailer from a package, computes the CRC-64 of the bytes before it
 * and compares the two, while ChecksumTrailerBytes writes the same layout that ReadChecksumTrailer
 * takes apart.
 */
#include "PackageChecksum.h"
#include "PackageFormat.h"
#include <lzma.h>
#include <cstring>

namespace wbpkg {

ChecksumTrailer ReadChecksumTrailer(const uint8_t* data, size_t length) {
    ChecksumTrailer t;
    t.packageLength = data ? length : 0;
    // The trailer is read from its end: marker length, marker, then checksum. With 141 bytes in
    // all, the length lies at 137, the marker at 108 and the checksum at 100, which leaves a
    // package of 100 bytes.
    if (!data || length < kChecksumTrailerLength || ReadU32(data + length - 4) != kCheckedMagicLength ||
        std::memcmp(data + length - 4 - kCheckedMagicLength, kCheckedMagic, kCheckedMagicLength) != 0)
        return t;
    t.present = true;
    t.packageLength = length - kChecksumTrailerLength;
    t.stored = ReadU64(data + t.packageLength);
    return t;
}

uint64_t PackageChecksum(const uint8_t* data, size_t length, uint64_t crc) {
    // liblzma takes a size_t; large inputs go in pieces all the same, so that
    // a caller on any platform can feed it as it reads.
    constexpr size_t kPiece = size_t(1) << 30;
    while (length) {
        const size_t n = length < kPiece ? length : kPiece;
        crc = lzma_crc64(data, n, crc);
        data += n;
        length -= n;
    }
    return crc;
}

std::string ChecksumTrailerBytes(uint64_t crc) {
    std::string out;
    AppendU64(&out, crc);
    out.append(kCheckedMagic, kCheckedMagicLength);
    AppendU32(&out, kCheckedMagicLength);
    return out;
}

ChecksumState VerifyPackageChecksum(const uint8_t* data, size_t length) {
    const ChecksumTrailer t = ReadChecksumTrailer(data, length);
    if (!t.present) return ChecksumState::Absent;
    return PackageChecksum(data, t.packageLength) == t.stored ? ChecksumState::Matches : ChecksumState::Differs;
}

}  // namespace wbpkg
