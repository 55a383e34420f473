#pragma once
// Writes a package's entries below a folder, as the setup program would.
#include "package/PackageFormat.h"
#include <string>
#include <vector>

namespace wbtool {

std::string RelativePath(const wbpkg::RawEntry& e, int codePage);
// The entries must have passed ReadEntries and ValidateNames.
bool ExtractEntries(const std::string& bytes, const std::vector<wbpkg::RawEntry>& entries, int codePage,
                    const std::string& dest, std::string* err);

}  // namespace wbtool
