/*
 * Decodes the xz stream at the front of a compressed package, piece by piece through one fixed
 * buffer. The constructor sets up the decoder, Read takes the data in forward order, and Finish
 * confirms the end. They share a State whose `ready` flag drops at the first failure and stays
 * down, so later reads fail too.
 */
#include "PackedReader.h"
#include <lzma.h>
#include <algorithm>

namespace wbpkg {

namespace {

constexpr size_t kCodeBuffer = 65536;
// The xz decoder needs the dictionary and a few hundred KiB more.
constexpr uint64_t kDecoderMemoryLimit = uint64_t(kMaxDictionary) + (1u << 20);

std::string DecodeProblem(lzma_ret r) {
    switch (r) {
    case LZMA_MEMLIMIT_ERROR: return "the compressed data asks for a dictionary larger than 16 MiB";
    case LZMA_MEM_ERROR: return "there is not enough memory to decompress the data";
    case LZMA_NO_CHECK:
    case LZMA_UNSUPPORTED_CHECK: return "the compressed data carries no check that can be verified";
    case LZMA_FORMAT_ERROR: return "the compressed data is not an xz stream";
    case LZMA_OPTIONS_ERROR: return "the compressed data uses options this program does not read";
    case LZMA_BUF_ERROR: return "the compressed data ends early";
    default: return "the compressed data is damaged or fails its check";
    }
}

}  // namespace

struct PackedReader::State {
    lzma_stream stream = LZMA_STREAM_INIT;
    bool ready = false;
    bool ended = false;
    uint8_t buffer[kCodeBuffer];
    ~State() { lzma_end(&stream); }
};

PackedReader::PackedReader(const uint8_t* package, const PackageInfo& info) : m_state(new State) {
    // The size test protects the cast to size_t below where that type has 32 bits.
    if (!info.compressed || info.dictionarySize > kMaxDictionary || info.streamSize > SIZE_MAX) {
        Fail("the package is not a compressed package this program reads");
        return;
    }
    // With these flags a stream without a usable check makes lzma_code return something other than
    // LZMA_OK, which Read and Finish treat as failure.
    const lzma_ret r = lzma_stream_decoder(&m_state->stream, kDecoderMemoryLimit,
                                           LZMA_TELL_NO_CHECK | LZMA_TELL_UNSUPPORTED_CHECK);
    if (r != LZMA_OK) {
        Fail(DecodeProblem(r));
        return;
    }
    // The input is not copied: the package bytes must stay in place for as long as this object
    // reads.
    m_state->stream.next_in = package;
    m_state->stream.avail_in = size_t(info.streamSize);
    m_state->ready = true;
}

PackedReader::~PackedReader() = default;

bool PackedReader::Fail(const std::string& why) {
    if (m_problem.empty()) m_problem = why;
    if (m_state) m_state->ready = false;
    return false;
}

// Asking for 100000 bytes takes at least two rounds, of 65536 and 34464 at most. The output space
// never exceeds what is wanted, so no decoded byte is left over between calls.
bool PackedReader::Read(uint64_t size, const DataSink& sink) {
    State& s = *m_state;
    while (size) {
        if (!s.ready) return Fail("the compressed data cannot be read");
        if (s.ended) return Fail("the compressed data ends early");
        const size_t want = size_t(std::min<uint64_t>(size, kCodeBuffer));
        s.stream.next_out = s.buffer;
        s.stream.avail_out = want;
        // All input is there from the start: a stream that needs more is cut short.
        const lzma_ret r = lzma_code(&s.stream, LZMA_FINISH);
        const size_t produced = want - s.stream.avail_out;
        // The last bytes can come together with the end mark, so they are still delivered; only a
        // further round reports an early end.
        if (r == LZMA_STREAM_END) s.ended = true;
        else if (r != LZMA_OK) return Fail(DecodeProblem(r));
        if (produced && sink && !sink(s.buffer, produced)) return Fail("the data could not be written");
        size -= produced;
    }
    return true;
}

// Call it after Read has taken or skipped all the data: even one more decoded byte is an error
// here. The loop is needed because the last data byte can arrive before the stream's closing parts
// are checked.
bool PackedReader::Finish() {
    State& s = *m_state;
    if (!s.ready) return Fail("the compressed data cannot be read");
    while (!s.ended) {
        s.stream.next_out = s.buffer;
        s.stream.avail_out = kCodeBuffer;
        const lzma_ret r = lzma_code(&s.stream, LZMA_FINISH);
        if (s.stream.avail_out != kCodeBuffer) return Fail("the compressed data runs past its declared size");
        if (r == LZMA_STREAM_END) s.ended = true;
        else if (r != LZMA_OK) return Fail(DecodeProblem(r));
    }
    if (s.stream.avail_in != 0) return Fail("bytes follow the compressed data");
    return true;
}

}  // namespace wbpkg
