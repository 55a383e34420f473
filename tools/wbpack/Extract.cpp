#include "Extract.h"
#include "HostFs.h"

namespace wbtool {

std::string RelativePath(const wbpkg::RawEntry& e, int codePage) {
    std::u16string wide;
    wbpkg::BuildRelativePath(e, [codePage](const std::string& b, std::u16string* w) { return host::DecodeName(b, codePage, w); },
                             &wide, nullptr);
    return host::Utf16ToUtf8(wide);
}

bool ExtractEntries(const std::string& bytes, const std::vector<wbpkg::RawEntry>& entries, int codePage,
                    const std::string& dest, std::string* err) {
    for (const wbpkg::RawEntry& e : entries) {
        const std::string path = dest + host::HostRelative((e.topLevelFile ? "\\" : "") + RelativePath(e, codePage));
        if (e.flags & wbpkg::kFolderFlag) {
            // An empty folder's record makes the folder; a top-level record
            // with other flag bits is neither file nor folder.
            if (e.emptyFolder && !host::MakeDirectories(path, err)) return false;
            continue;
        }
        if (!host::MakeDirectories(host::ParentOf(path), err)) return false;
        host::AtomicFile out;
        if (!out.Open(path, err)) return false;
        if (!out.Write(bytes.data() + e.offset, e.size) || !out.Commit(err)) return (*err = "cannot write " + path, false);
    }
    return true;
}

}  // namespace wbtool
