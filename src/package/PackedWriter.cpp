/*
 * Compresses the same data with one or three encoder settings side by side and keeps the smallest
 * result. Start creates the candidates, Write feeds each of them, Finish closes the streams and
 * picks the winner, and EmitStream copies it out, in that order. Each Encoder owns its liblzma
 * state, buffer and output, so the candidates can run on separate threads without locks.
 */
#include "PackedWriter.h"
#include <lzma.h>
#include <algorithm>
#include <future>

namespace wbpkg {

namespace {
constexpr size_t kCodeBuffer = 65536;
}  // namespace

// Accepts an empty text for the defaults, one digit, or a digit and "e": "9e" is level 9, extreme,
// while "10" is refused. On refusal `options` stays untouched.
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
    std::string out;              // the stream, when it is kept in memory
    std::FILE* spill = nullptr;   // or its temporary file
    uint64_t size = 0;
    bool x86 = false;
    bool written = true;
    uint8_t buffer[kCodeBuffer];
    ~Encoder() {
        lzma_end(&stream);
        if (spill) std::fclose(spill);
    }

    // Counts the bytes for memory and file alike, so `size` can be compared between candidates. A
    // short write is remembered in `written`, which Code checks after each call.
    void Keep(const uint8_t* bytes, size_t count) {
        size += count;
        if (!spill) out.append(reinterpret_cast<const char*>(bytes), count);
        else if (count && std::fwrite(bytes, 1, count, spill) != count) written = false;
    }

    // Three slots hold at most two filters and the end mark. The x86 filter must stand before
    // LZMA2, which has to be last in the chain. The parameter hides the member `x86`, which the
    // caller sets for the trailer.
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
            Keep(buffer, kCodeBuffer - stream.avail_out);
            if (!written) return false;
            if (r == LZMA_STREAM_END) return true;
            if (r != LZMA_OK) return false;
            // A plain run is done once the input is consumed, though the encoder may still hold
            // output back; finishing goes on until the stream end is reported.
            if (action == LZMA_RUN && stream.avail_in == 0) return true;
        }
    }
};

PackedWriter::PackedWriter() = default;
PackedWriter::~PackedWriter() = default;

bool PackedWriter::Start(const PackOptions& options, bool programs, uint64_t dataSize, std::string* problem) {
    lzma_options_lzma lzma;
    // lzma_lzma_preset returns true on failure.
    if (options.level > 9 || lzma_lzma_preset(&lzma, options.level | (options.extreme ? LZMA_PRESET_EXTREME : 0)))
        return (*problem = "unknown compression level", false);
    // The reader allocates the whole dictionary: no larger than the data needs.
    uint32_t enough = LZMA_DICT_SIZE_MIN;
    while (enough < dataSize && enough < kMaxDictionary) enough *= 2;
    // For 100000 bytes the doubling goes from 4096 to 131072, so a preset with a larger dictionary
    // is cut to 128 KiB.
    lzma.dict_size = std::min<uint32_t>({lzma.dict_size, kMaxDictionary, enough});
    m_dictionary = lzma.dict_size;
    // Copied after the dictionary size is set, so that m_dictionary holds for whichever candidate
    // wins.
    lzma_options_lzma code = lzma;
    code.lc = 4;  // x86 instructions start anywhere: byte context, not position, predicts them
    code.lp = 0;
    code.pb = 0;
    struct { lzma_options_lzma* options; bool x86; } plans[] = {{&lzma, false}, {&code, false}, {&code, true}};
    for (size_t i = 0; i < (programs ? 3 : 1); ++i) {
        m_candidates.emplace_back(new Encoder);
        m_candidates.back()->x86 = plans[i].x86;
        // Each candidate gets its own file and closes it when destroyed. It must be open for
        // reading as well, since EmitStream reads it back.
        if (options.spill && !(m_candidates.back()->spill = options.spill()))
            return (*problem = "cannot create a temporary file for the compressed data", false);
        if (!m_candidates.back()->Start(plans[i].options, plans[i].x86))
            return (*problem = "the compressor cannot start", false);
    }
    return true;
}

bool PackedWriter::CodeAll(const void* bytes, size_t count, bool finish) {
    const lzma_action action = finish ? LZMA_FINISH : LZMA_RUN;
    std::vector<std::future<bool>> others;
    for (size_t i = 1; i < m_candidates.size(); ++i) {
        Encoder* e = m_candidates[i].get();
        others.push_back(std::async(std::launch::async, [e, bytes, count, action] { return e->Code(bytes, count, action); }));
    }
    bool ok = m_candidates[0]->Code(bytes, count, action);
    // get() stands first so that a failure cannot skip the wait: the threads still read the
    // caller's bytes until they finish.
    for (std::future<bool>& f : others) ok = f.get() && ok;
    return ok;
}

bool PackedWriter::Write(const void* bytes, size_t count) {
    m_dataSize += count;
    return CodeAll(bytes, count, false);
}

bool PackedWriter::Finish(PackageInfo* info, std::string* problem) {
    if (!CodeAll(nullptr, 0, true)) return (*problem = "the compressor failed", false);
    m_best = m_candidates[0].get();
    for (const std::unique_ptr<Encoder>& e : m_candidates)
        if (e->size < m_best->size) m_best = e.get();
    // Only the smallest stream is kept: the others and their files go now.
    for (std::unique_ptr<Encoder>& e : m_candidates)
        if (e.get() != m_best) e.reset();
    *info = PackageInfo();
    info->compressed = true;
    info->streamSize = m_best->size;
    info->dataSize = m_dataSize;
    info->dictionarySize = m_dictionary;
    info->filters = m_best->x86 ? kPackedX86Filter : 0;
    return true;
}

bool PackedWriter::EmitStream(const std::function<bool(const void*, size_t)>& sink, std::string* problem) {
    if (!m_best) return (*problem = "the compressor has not finished", false);
    if (!m_best->spill) {
        if (!sink(m_best->out.data(), m_best->out.size())) return (*problem = "cannot write the package", false);
        return true;
    }
    std::FILE* f = m_best->spill;
    // C requires a flush or a seek between writing a stream and reading it.
    if (std::fflush(f) != 0 || std::fseek(f, 0, SEEK_SET) != 0) return (*problem = "cannot read the compressed data back", false);
    uint64_t left = m_best->size;
    while (left) {
        const size_t want = size_t(std::min<uint64_t>(left, kCodeBuffer));
        if (std::fread(m_best->buffer, 1, want, f) != want) return (*problem = "cannot read the compressed data back", false);
        if (!sink(m_best->buffer, want)) return (*problem = "cannot write the package", false);
        left -= want;
    }
    return true;
}

}  // namespace wbpkg
