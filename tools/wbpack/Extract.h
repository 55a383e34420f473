#pragma once
// Writes a package's entries below a folder, as the setup program would.
#include "package/PackageFormat.h"
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wbtool {

// Hands the `size` bytes at package offset `offset` to `sink`, in pieces.
typedef std::function<bool(const void*, size_t)> ByteSink;
typedef std::function<bool(uint64_t offset, uint32_t size, const ByteSink& sink)> ContentReader;

// The longest path a package may define below its destination, as below the
// setup program's work folder on Windows.
constexpr size_t kMaxRelativePath = 259;

std::string RelativePath(const wbpkg::RawEntry& e, int codePage);
// The entries must have passed ReadEntries and ValidateNames. Files are
// written straight into `dest`, which the caller discards on failure.
bool ExtractEntries(const ContentReader& read, const std::vector<wbpkg::RawEntry>& entries, int codePage,
                    const std::string& dest, std::string* err);
// The same from a package held in memory or mapped, stored or compressed. A
// compressed package is decoded in one forward pass; its check is verified at
// the end, so on failure the caller discards everything written.
bool ExtractEntries(const uint8_t* package, size_t length, const wbpkg::PackageInfo& info,
                    const std::vector<wbpkg::RawEntry>& entries, int codePage, const std::string& dest, std::string* err);

// The bytes of one file entry; a compressed package is decoded to its end so
// that its check vouches for them.
bool ReadEntryData(const uint8_t* package, size_t length, const wbpkg::PackageInfo& info,
                   const std::vector<wbpkg::RawEntry>& entries, size_t index, std::string* out, std::string* err);

}  // namespace wbtool
