#pragma once
// The package's checksum: an extension at its very end, after the trailer of
// a stored or a compressed package, which packages of older writers do
// without. It holds the CRC-64 (liblzma's, ECMA-182) of every byte before it,
// compressed data included, so that one pass over the bytes shows a damaged
// download before anything is unpacked. Pure byte code.
#include <cstddef>
#include <cstdint>
#include <string>

namespace wbpkg {

constexpr char kCheckedMagic[] = "This is a checked file list .";
constexpr uint32_t kCheckedMagicLength = 29;
// The checksum (8 bytes), the marker and its length.
constexpr uint32_t kChecksumTrailerLength = 8 + kCheckedMagicLength + 4;

struct ChecksumTrailer {
    bool present = false;
    uint64_t stored = 0;      // the checksum the writer recorded
    size_t packageLength = 0;  // the package proper: every byte before the checksum
};

// What the end of the bytes says; without the marker the whole length is the package.
ChecksumTrailer ReadChecksumTrailer(const uint8_t* data, size_t length);

// CRC-64 of `length` bytes, continuing from `crc` (0 to start).
uint64_t PackageChecksum(const uint8_t* data, size_t length, uint64_t crc = 0);

// The bytes to append after a package whose checksum is `crc`.
std::string ChecksumTrailerBytes(uint64_t crc);

enum class ChecksumState { Absent, Matches, Differs };
// Reads every byte once: whether the package carries a checksum and whether it holds.
ChecksumState VerifyPackageChecksum(const uint8_t* data, size_t length);

}  // namespace wbpkg
