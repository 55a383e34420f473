#include "PackageWriter.h"
#include "PackageFormat.h"

namespace wbpkg {

namespace {

class Writer {
public:
    Writer(const ContentSource& content, const ByteSink& sink, std::string* problem)
        : m_content(content), m_sink(sink), m_problem(problem) {}

    // Writes a folder's region: its children's data and regions, then its list block.
    bool WriteRegion(const std::vector<SourceNode>& children) {
        const uint64_t base = m_offset;
        std::string records;
        for (const SourceNode& child : children) {
            if (child.storedName.size() > kMaxNameBytes) return Fail("name longer than 259 bytes: " + child.storedName);
            const uint64_t start = m_offset;
            if (child.folder) {
                if (!WriteRegion(child.children)) return false;
            } else {
                const uint64_t expected = m_offset + child.size;
                if (!m_content(child, [this](const void* b, size_t n) { return Emit(b, n); })) {
                    return Fail(m_problem->empty() ? "cannot read " + child.hostPath : *m_problem);
                }
                if (m_offset != expected) return Fail("file changed size while it was read: " + child.hostPath);
            }
            const uint64_t length = m_offset - start;
            if (length > 0xFFFFFFFFu) return Fail("entry larger than 4 GiB: " + child.hostPath);
            AppendU32(&records, uint32_t(start - base));
            AppendU32(&records, uint32_t(length));
            records.push_back(char(child.folder ? kFolderFlag : 0));
            records += child.storedName;
            AppendU32(&records, uint32_t(child.storedName.size()));
        }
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
    bool Emit(const void* bytes, size_t count) {
        if (m_offset + count > 0xFFFFFFFFu) return Fail("the package would be larger than 4 GiB");
        if (count && !m_sink(bytes, count)) return Fail("cannot write the package");
        m_offset += count;
        return true;
    }
    bool Fail(const std::string& why) {
        if (m_problem->empty()) *m_problem = why;
        return false;
    }

    const ContentSource& m_content;
    const ByteSink& m_sink;
    std::string* m_problem;
    uint64_t m_offset = 0;
};

}  // namespace

bool WritePackage(const std::vector<SourceNode>& roots, const ContentSource& content, const ByteSink& sink,
                  std::string* problem) {
    std::string scratch;
    if (!problem) problem = &scratch;
    problem->clear();
    Writer writer(content, sink, problem);
    return writer.WriteRegion(roots) && writer.WriteTrailer();
}

}  // namespace wbpkg
