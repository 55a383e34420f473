#pragma once
// The data stream of a compressed package: xz (LZMA2, optionally behind the
// x86 branch filter), one stream in writing order. Pure byte code over liblzma.
#include "PackageFormat.h"
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace wbpkg {

typedef std::function<bool(const void* bytes, size_t count)> DataSink;

// Decodes a compressed package's data in one forward pass. Memory is bounded
// by the largest dictionary allowed, whatever the stream claims.
class PackedReader {
public:
    PackedReader(const uint8_t* package, const PackageInfo& info);
    ~PackedReader();
    PackedReader(const PackedReader&) = delete;
    PackedReader& operator=(const PackedReader&) = delete;

    // Hands the next `size` bytes of data to `sink` in pieces; an empty sink
    // skips them. False on damage (see Problem) or when the sink refuses.
    bool Read(uint64_t size, const DataSink& sink);
    // Reads what is left and checks that the stream ends exactly where the
    // package says and passes its check. Until then no byte read is trusted.
    bool Finish();
    const std::string& Problem() const { return m_problem; }

private:
    bool Fail(const std::string& why);
    struct State;
    std::unique_ptr<State> m_state;
    std::string m_problem;
};

}  // namespace wbpkg
