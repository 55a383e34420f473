#pragma once
// `wbpack init`: a first SetupScript.xml for a folder of product files, one
// that installs the folder's tree, registers the product for removal, and
// removes exactly what it added. Pure text work: the caller reads the folder.
#include <cstdint>
#include <string>
#include <vector>

namespace wbinit {

struct Names {
    std::string product;    // shown and used as a folder name
    std::string publisher;  // likewise
    std::string version;    // four numbers
    std::string productCode;  // {GUID}
};

// A file of the product, by its path below the folder ("bin/tool.exe", '/'
// between names, UTF-8), in the order the package stores them.
struct ProductFile {
    std::string path;
    uint64_t size = 0;
};

// Why a name cannot be used as given, or empty.
std::string CheckFolderName(const std::string& what, const std::string& name);
std::string CheckFilePath(const std::string& path);

// The script's text; the files' order is kept.
std::string WriteScript(const Names& names, const std::vector<ProductFile>& files);

// A random GUID in braces from 16 random bytes.
std::string GuidFromBytes(const uint8_t bytes[16]);

}  // namespace wbinit
