/*
 * Writes a package depth first: each folder's children go out before the list block that describes
 * them, so their offsets and lengths are known when they are recorded. WritePackage drives a
 * Writer, which passes file data through EmitData and list blocks through Emit. Without
 * compression both reach the same sink under one offset. With it, the data goes to a PackedWriter
 * while the list blocks collect in memory until the stream is finished and its sizes can go into
 * the trailer.
 */
#include "PackageWriter.h"
#include "PackageFormat.h"
#include <algorithm>

namespace wbpkg {

namespace {

// Holds both callbacks by reference, so they must outlive it. m_offset counts bytes given to the
// sink, m_dataOffset bytes given to the compressor.
class Writer {
public:
    Writer(const ContentSource& content, const ByteSink& sink, std::string* problem)
        : m_content(content), m_sink(sink), m_problem(problem) {}

    // File data goes to the compressor; offsets then count separately in the
    // data and in the list section, and every list block's base is zero.
    void PackInto(PackedWriter* packer) { m_packer = packer; }

    // Writes one file's data ahead of the tree's order; its record keeps its
    // place in its folder's list.
    bool WriteFirst(const SourceNode* file) {
        // In a stored package a record's offset counts from its folder's base, so data written
        // ahead of a nested folder could not be expressed; the request is ignored there.
        if (!m_packer || !file || file->folder) return true;
        m_first = file;
        m_firstOffset = m_dataOffset;
        return WriteData(*file);
    }

    // Writes a folder's region: its children's data and regions, then its list block.
    bool WriteRegion(const std::vector<SourceNode>& children) {
        const uint64_t base = m_packer ? 0 : m_offset;
        std::string records;
        for (const SourceNode& child : children) {
            if (child.storedName.size() > kMaxNameBytes) return Fail("name longer than 259 bytes: " + child.storedName);
            uint64_t start = m_offset, length = 0;
            if (child.folder) {
                if (!WriteRegion(child.children)) return false;
                // Recognised by address, so the node given to WriteFirst must be the one in this
                // tree, not a copy of it.
                length = m_offset - start;
            } else if (&child == m_first) {
                start = m_firstOffset;
                length = child.size;
            } else {
                start = m_packer ? m_dataOffset : m_offset;
                if (!WriteData(child)) return false;
                length = (m_packer ? m_dataOffset : m_offset) - start;
            }
            // Guards the narrowing to 32 bits below; the start offset already fits because Emit
            // and EmitData stop at 4 GiB.
            if (length > 0xFFFFFFFFu) return Fail("entry larger than 4 GiB: " + child.hostPath);
            AppendU32(&records, uint32_t(start - base));
            AppendU32(&records, uint32_t(length));
            records.push_back(char(child.folder ? kFolderFlag : 0));
            records += child.storedName;
            AppendU32(&records, uint32_t(child.storedName.size()));
        }
        // Base and count close the block, so a reader coming from the back meets them first. A
        // lone top-level file "a" of 10 bytes gets a record of 4 + 4 + 1 + 1 + 4 = 14 bytes; with
        // these 8 the region ends at 32, and the 25-byte trailer makes 57.
        AppendU32(&records, uint32_t(base));
        AppendU32(&records, uint32_t(children.size()));
        return Emit(records.data(), records.size());
    }

    bool WriteTrailer() {
        std::string trailer(kMagic, kMagicLength);
        AppendU32(&trailer, kMagicLength);
        return Emit(trailer.data(), trailer.size());
    }

private:
    bool WriteData(const SourceNode& file) {
        // A reference, not a copy: it must show the bytes that the callback has added by the time
        // it is compared with the expected end.
        const uint64_t& counter = m_packer ? m_dataOffset : m_offset;
        const uint64_t expected = counter + file.size;
        if (!m_content(file, [this](const void* b, size_t n) { return EmitData(b, n); }))
            return Fail(m_problem->empty() ? "cannot read " + file.hostPath : *m_problem);
        if (counter != expected) return Fail("file changed size while it was read: " + file.hostPath);
        return true;
    }
    bool EmitData(const void* bytes, size_t count) {
        if (!m_packer) return Emit(bytes, count);
        if (m_dataOffset + count > 0xFFFFFFFFu) return Fail("the files would be larger than 4 GiB");
        if (count && !m_packer->Write(bytes, count)) return Fail("the compressor failed");
        m_dataOffset += count;
        return true;
    }
    bool Emit(const void* bytes, size_t count) {
        if (m_offset + count > 0xFFFFFFFFu) return Fail("the package would be larger than 4 GiB");
        if (count && !m_sink(bytes, count)) return Fail("cannot write the package");
        m_offset += count;
        return true;
    }
    // The first message wins, so a precise cause from deeper down survives the general ones its
    // callers add.
    bool Fail(const std::string& why) {
        if (m_problem->empty()) *m_problem = why;
        return false;
    }

    const ContentSource& m_content;
    const ByteSink& m_sink;
    std::string* m_problem;
    PackedWriter* m_packer = nullptr;
    const SourceNode* m_first = nullptr;
    uint64_t m_firstOffset = 0;
    uint64_t m_offset = 0;
    uint64_t m_dataOffset = 0;
};

std::string PackedTrailer(const PackageInfo& info) {
    std::string trailer;
    AppendU64(&trailer, info.streamSize);
    AppendU64(&trailer, info.dataSize);
    AppendU32(&trailer, info.dictionarySize);
    AppendU32(&trailer, info.filters);
    trailer.append(kPackedMagic, kPackedMagicLength);
    AppendU32(&trailer, kPackedMagicLength);
    return trailer;
}

uint64_t TotalSize(const std::vector<SourceNode>& nodes) {
    uint64_t total = 0;
    for (const SourceNode& n : nodes) total += n.folder ? TotalSize(n.children) : n.size;
    return total;
}

// Stops at the first match. A failed read only counts as no match, since the callback's result is
// ignored here.
bool LooksLikeProgram(const std::vector<SourceNode>& nodes, const ContentSource& content) {
    for (const SourceNode& n : nodes) {
        if (n.folder) {
            if (LooksLikeProgram(n.children, content)) return true;
            continue;
        }
        if (n.size < 2) continue;
        std::string head;
        // Only the first two bytes are wanted: the source stops after them.
        content(n, [&head](const void* b, size_t count) {
            // The head may arrive one byte at a time, so each piece adds only what is still
            // lacking from two.
            head.append(static_cast<const char*>(b), std::min<size_t>(count, 2 - head.size()));
            return head.size() < 2;
        });
        if (head == "MZ") return true;
    }
    return false;
}

}  // namespace

bool WritePackage(const std::vector<SourceNode>& roots, const ContentSource& content, const ByteSink& sink,
                  std::string* problem, const PackOptions* pack) {
    std::string scratch;
    if (!problem) problem = &scratch;
    problem->clear();
    if (!pack) {
        Writer writer(content, sink, problem);
        return writer.WriteRegion(roots) && writer.WriteTrailer();
    }
    // The list section is written first into memory, then placed after the stream.
    PackedWriter packer;
    const bool programs = LooksLikeProgram(roots, content);
    problem->clear();  // a file that could not be looked at fails later, when it is read
    if (!packer.Start(*pack, programs, TotalSize(roots), problem)) return false;
    std::string lists;
    const ByteSink toLists = [&lists](const void* b, size_t n) {
        lists.append(static_cast<const char*>(b), n);
        return true;
    };
    Writer writer(content, toLists, problem);
    writer.PackInto(&packer);
    PackageInfo info;
    // The order matters: the data written ahead must start the stream, and Finish can fill in the
    // sizes only after all data has passed. The real sink has received nothing up to here.
    if (!writer.WriteFirst(pack->first) || !writer.WriteRegion(roots) || !packer.Finish(&info, problem)) return false;
    lists += PackedTrailer(info);
    if (info.streamSize + lists.size() > 0xFFFFFFFFu) return (*problem = "the package would be larger than 4 GiB", false);
    if (!packer.EmitStream(sink, problem)) return false;
    if (!sink(lists.data(), lists.size())) return (*problem = "cannot write the package", false);
    return true;
}

}  // namespace wbpkg
