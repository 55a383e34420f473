#include "Extract.h"
#include "HostFs.h"
#include <cstdio>

namespace wbtool {

std::string RelativePath(const wbpkg::RawEntry& e, int codePage) {
    std::u16string wide;
    wbpkg::BuildRelativePath(e, [codePage](const std::string& b, std::u16string* w) { return host::DecodeName(b, codePage, w); },
                             &wide, nullptr);
    return host::Utf16ToUtf8(wide);
}

namespace {

size_t Utf16Length(const std::string& utf8) { return host::Utf8ToUtf16(utf8).size(); }

bool WriteEntry(const ContentReader& read, const wbpkg::RawEntry& e, const std::string& path, std::string* err) {
    std::FILE* out = host::OpenStream(path, true);
    if (!out) return (*err = "cannot create " + path, false);
    const bool ok = read(e.offset, e.size, [out](const void* b, size_t n) { return std::fwrite(b, 1, n, out) == n; });
    const bool closed = std::fclose(out) == 0;
    return ok && closed ? true : (*err = "cannot write " + path, false);
}

}  // namespace

bool ExtractEntries(const ContentReader& read, const std::vector<wbpkg::RawEntry>& entries, int codePage,
                    const std::string& dest, std::string* err) {
    // The limit is the package's own: checked for every entry before anything is written.
    for (const wbpkg::RawEntry& e : entries) {
        const std::string relative = RelativePath(e, codePage);
        if (Utf16Length(relative) > kMaxRelativePath)
            return (*err = "the package path " + relative + " is longer than 259 characters", false);
    }
    for (const wbpkg::RawEntry& e : entries) {
        const std::string path = dest + host::HostRelative((e.topLevelFile ? "\\" : "") + RelativePath(e, codePage));
        if (e.flags & wbpkg::kFolderFlag) {
            // An empty folder's record makes the folder; a top-level record
            // with other flag bits is neither file nor folder.
            if (e.emptyFolder && !host::MakeDirectories(path, err)) return false;
            continue;
        }
        if (!host::MakeDirectories(host::ParentOf(path), err) || !WriteEntry(read, e, path, err)) return false;
    }
    return true;
}

bool ExtractEntries(const std::string& bytes, const std::vector<wbpkg::RawEntry>& entries, int codePage,
                    const std::string& dest, std::string* err) {
    const ContentReader read = [&bytes](uint64_t offset, uint32_t size, const ByteSink& sink) {
        return offset + size <= bytes.size() && sink(bytes.data() + offset, size);
    };
    return ExtractEntries(read, entries, codePage, dest, err);
}

}  // namespace wbtool
