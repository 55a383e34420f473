/*
 * Unpacks package entries to disk or to memory through ContentReader, so the code that writes
 * files need not know whether the package is stored or compressed. The overload of ExtractEntries
 * that takes the package bytes picks a reader and passes it to the other overload, which checks
 * path lengths, makes folders and writes files. A compressed package has one forward decoder
 * behind its reader, so its entries must be taken in list order, with Finish called after the
 * last.
 */
#include "Extract.h"
#include "HostFs.h"
#include "package/PackedReader.h"
#include <cstdio>
#include <memory>

namespace wbtool {

std::string RelativePath(const wbpkg::RawEntry& e, int codePage) {
    std::u16string wide;
    wbpkg::BuildRelativePath(e, [codePage](const std::string& b, std::u16string* w) { return host::DecodeName(b, codePage, w); },
                             &wide, nullptr);
    return host::Utf16ToUtf8(wide);
}

namespace {

// Counts UTF-16 units rather than UTF-8 bytes, as Windows measures paths: "é" is two bytes but one
// unit.
size_t Utf16Length(const std::string& utf8) { return host::Utf8ToUtf16(utf8).size(); }

bool WriteEntry(const ContentReader& read, const wbpkg::RawEntry& e, const std::string& path, std::string* err) {
    std::FILE* out = host::OpenStream(path, true);
    if (!out) return (*err = "cannot create " + path, false);
    const bool ok = read(e.offset, e.size, [out](const void* b, size_t n) { return std::fwrite(b, 1, n, out) == n; });
    // The stream is closed even when the read failed. The result of closing counts too, because
    // buffered bytes may reach the disk only here.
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
        // The destination is joined by plain concatenation, so a top-level file gets its separator
        // here, before HostRelative converts it.
        const std::string path = dest + host::HostRelative((e.topLevelFile ? "\\" : "") + RelativePath(e, codePage));
        if (e.flags & wbpkg::kFolderFlag) {
            // An empty folder's record makes the folder; a top-level record
            // with other flag bits is neither file nor folder.
            if (e.emptyFolder && !host::MakeDirectories(path, err)) return false;
            // Folder records never reach the reader, so they do not move the position in a
            // compressed package.
            continue;
        }
        if (!host::MakeDirectories(host::ParentOf(path), err) || !WriteEntry(read, e, path, err)) return false;
    }
    return true;
}

namespace {

// Hands out a compressed package's data in list order: each call must start
// where the previous one ended.
ContentReader PackedContent(wbpkg::PackedReader* packed) {
    // Copies of a std::function share this counter, so they all agree on the position.
    auto position = std::make_shared<uint64_t>(0);
    return [packed, position](uint64_t offset, uint32_t size, const ByteSink& sink) {
        // Files of 10 and 5 bytes must be asked for at offsets 0 and 10; the decoder only moves
        // forward and could not serve another order.
        if (offset != *position) return false;
        *position += size;
        return packed->Read(size, sink);
    };
}

ContentReader InPlaceContent(const uint8_t* package, size_t length) {
    return [package, length](uint64_t offset, uint32_t size, const ByteSink& sink) {
        return offset + size <= length && sink(package + offset, size);
    };
}

}  // namespace

bool ExtractEntries(const uint8_t* package, size_t length, const wbpkg::PackageInfo& info,
                    const std::vector<wbpkg::RawEntry>& entries, int codePage, const std::string& dest, std::string* err) {
    if (!info.compressed) return ExtractEntries(InPlaceContent(package, length), entries, codePage, dest, err);
    wbpkg::PackedReader packed(package, info);
    const bool written = ExtractEntries(PackedContent(&packed), entries, codePage, dest, err);
    // The decoder's own message replaces the general write error that its failed read led to.
    if (!packed.Problem().empty()) return (*err = packed.Problem(), false);
    return written && (packed.Finish() || (*err = packed.Problem(), false));
}

// The index must be in range and name a file. A folder record is skipped in a compressed package,
// which would give success with no bytes.
bool ReadEntryData(const uint8_t* package, size_t length, const wbpkg::PackageInfo& info,
                   const std::vector<wbpkg::RawEntry>& entries, size_t index, std::string* out, std::string* err) {
    out->clear();
    const wbpkg::RawEntry& wanted = entries[index];
    const ByteSink keep = [out](const void* b, size_t n) {
        out->append(static_cast<const char*>(b), n);
        return true;
    };
    if (!info.compressed) return InPlaceContent(package, length)(wanted.offset, wanted.size, keep) || (*err = "cannot read", false);
    wbpkg::PackedReader packed(package, info);
    bool ok = packed.Problem().empty();
    for (size_t i = 0; ok && i < entries.size(); ++i) {
        if (entries[i].flags & wbpkg::kFolderFlag) continue;
        // Files before the wanted one are read to bring the decoder to it, and those after it to
        // reach the final check; only the wanted one has its bytes kept.
        ok = packed.Read(entries[i].size, i == index ? keep : ByteSink());
    }
    if (ok && packed.Finish()) return true;
    // The wanted bytes may have been collected before a later entry or the final check failed, so
    // they are dropped.
    out->clear();
    *err = packed.Problem();
    return false;
}

}  // namespace wbtool
