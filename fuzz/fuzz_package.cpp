// Fuzzes the package reader: the table of contents, the name rules and the
// extraction of what passes them into a scratch folder, for stored and
// compressed packages alike.
#include "Extract.h"
#include "HostFs.h"
#include "package/PackageFormat.h"
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string& ScratchFolder() {
    static std::string folder = [] {
        char pattern[] = "/tmp/wbfuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) std::abort();
        return std::string(made);
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<wbpkg::RawEntry> entries;
    std::string problem;
    wbpkg::PackageInfo info;
    const wbpkg::ReadStatus status = wbpkg::ReadEntries(data, size, &entries, &problem, &info);
    if (status == wbpkg::ReadStatus::Refused) return 0;
    const auto decode = [](const std::string& b, std::u16string* w) { return host::DecodeName(b, 0, w); };
    for (const wbpkg::RawEntry& e : entries) {
        std::u16string path;
        wbpkg::BuildRelativePath(e, decode, &path, nullptr);
        // Every file the reader accepts lies inside the input or the data it declares.
        const uint64_t limit = info.compressed ? info.dataSize : size;
        if (!(e.flags & wbpkg::kFolderFlag) && e.offset + e.size > limit) std::abort();
    }
    // Bounded by the input: never more entries than records, and a stored
    // package never extracts more bytes than it holds.
    if (entries.size() > size / 13 + 1) std::abort();
    uint64_t stored = 0;
    for (const wbpkg::RawEntry& e : entries)
        if (!(e.flags & wbpkg::kFolderFlag)) stored += e.size;
    if (!info.compressed && stored > size) std::abort();
    if (status != wbpkg::ReadStatus::Ok || !wbpkg::ValidateNames(entries, decode, &problem, host::UpcaseForOrder)) return 0;
    if (entries.size() > 64 || info.dataSize > (1u << 20)) return 0;  // keep each run short
    const std::string dest = ScratchFolder() + "/out";
    std::string err;
    wbtool::ExtractEntries(data, size, info, entries, 0, dest, &err);
    // Nothing may land outside the destination: the scratch folder holds only "out".
    std::vector<host::DirItem> items;
    host::ListDirectory(ScratchFolder(), &items, &err);
    for (const host::DirItem& item : items)
        if (item.name != "out") std::abort();
    host::RemoveTree(dest);
    return 0;
}
