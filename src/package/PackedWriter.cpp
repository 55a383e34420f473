#include "PackedWriter.h"
#include <lzma.h>
#include <algorithm>

namespace wbpkg {

namespace {
constexpr size_t kCodeBuffer = 65536;
}  // namespace

bool ParsePackLevel(const std::string& text, PackOptions* options) {
    PackOptions o;
    if (!text.empty()) {
        if (text[0] < '0' || text[0] > '9' || text.size() > 2 || (text.size() == 2 && text[1] != 'e')) return false;
        o.level = uint32_t(text[0] - '0');
        o.extreme = text.size() == 2;
    }
    *options = o;
    return true;
}

struct PackedWriter::Encoder {
    lzma_stream stream = LZMA_STREAM_INIT;
    std::string out;
    uint8_t buffer[kCodeBuffer];
    ~Encoder() { lzma_end(&stream); }

    bool Start(lzma_options_lzma* options, bool x86) {
        lzma_filter filters[3];
        int n = 0;
        if (x86) filters[n++] = {LZMA_FILTER_X86, nullptr};
        filters[n++] = {LZMA_FILTER_LZMA2, options};
        filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
        return lzma_stream_encoder(&stream, filters, LZMA_CHECK_CRC32) == LZMA_OK;
    }

    bool Code(const void* bytes, size_t count, lzma_action action) {
        stream.next_in = static_cast<const uint8_t*>(bytes);
        stream.avail_in = count;
        for (;;) {
            stream.next_out = buffer;
            stream.avail_out = kCodeBuffer;
            const lzma_ret r = lzma_code(&stream, action);
            out.append(reinterpret_cast<const char*>(buffer), kCodeBuffer - stream.avail_out);
            if (r == LZMA_STREAM_END) return true;
            if (r != LZMA_OK) return false;
            if (action == LZMA_RUN && stream.avail_in == 0) return true;
        }
    }
};

PackedWriter::PackedWriter() = default;
PackedWriter::~PackedWriter() = default;

bool PackedWriter::Start(const PackOptions& options, bool tryX86, uint64_t dataSize, std::string* problem) {
    lzma_options_lzma lzma;
    if (options.level > 9 || lzma_lzma_preset(&lzma, options.level | (options.extreme ? LZMA_PRESET_EXTREME : 0)))
        return (*problem = "unknown compression level", false);
    // The reader allocates the whole dictionary: no larger than the data needs.
    uint32_t enough = LZMA_DICT_SIZE_MIN;
    while (enough < dataSize && enough < kMaxDictionary) enough *= 2;
    lzma.dict_size = std::min<uint32_t>({lzma.dict_size, kMaxDictionary, enough});
    m_dictionary = lzma.dict_size;
    m_plain.reset(new Encoder);
    if (!m_plain->Start(&lzma, false)) return (*problem = "the compressor cannot start", false);
    if (tryX86) {
        m_x86.reset(new Encoder);
        if (!m_x86->Start(&lzma, true)) return (*problem = "the compressor cannot start", false);
    }
    return true;
}

bool PackedWriter::Write(const void* bytes, size_t count) {
    m_dataSize += count;
    return m_plain->Code(bytes, count, LZMA_RUN) && (!m_x86 || m_x86->Code(bytes, count, LZMA_RUN));
}

bool PackedWriter::Finish(std::string* stream, PackageInfo* info, std::string* problem) {
    if (!m_plain->Code(nullptr, 0, LZMA_FINISH) || (m_x86 && !m_x86->Code(nullptr, 0, LZMA_FINISH)))
        return (*problem = "the compressor failed", false);
    const bool x86 = m_x86 && m_x86->out.size() < m_plain->out.size();
    stream->swap(x86 ? m_x86->out : m_plain->out);
    *info = PackageInfo();
    info->compressed = true;
    info->streamSize = stream->size();
    info->dataSize = m_dataSize;
    info->dictionarySize = m_dictionary;
    info->filters = x86 ? kPackedX86Filter : 0;
    return true;
}

}  // namespace wbpkg
