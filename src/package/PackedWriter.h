#pragma once
// Makes the data stream of a compressed package (see PackedReader.h). Only the
// package builder links it: the program carries the decoder alone.
#include "PackageFormat.h"
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wbpkg {

struct SourceNode;

// Settings of `--compress[=LEVEL]`: xz's levels 0 to 9, "e" for extreme.
struct PackOptions {
    uint32_t level = 9;
    bool extreme = true;
    // Where each candidate's stream waits until the smallest is known: a new
    // temporary file, removed when closed. Without it the streams stay in memory.
    std::function<std::FILE*()> spill;
    // A file whose data opens the stream (the setup script: the program reads
    // it before anything else), or null for the tree's order throughout.
    const SourceNode* first = nullptr;
};
bool ParsePackLevel(const std::string& text, PackOptions* options);

// Compresses data fed in pieces. Plain data gets xz's settings for the level.
// Where files look like Windows programs, two more candidates run beside it,
// tuned for machine code (literals in 4 context bits, no position bits),
// without and with the x86 branch filter; the smallest stream is kept. The
// candidates run on their own threads.
class PackedWriter {
public:
    PackedWriter();
    ~PackedWriter();
    PackedWriter(const PackedWriter&) = delete;
    PackedWriter& operator=(const PackedWriter&) = delete;

    // `dataSize` is what the files add up to: a smaller dictionary does as well then.
    bool Start(const PackOptions& options, bool programs, uint64_t dataSize, std::string* problem);
    bool Write(const void* bytes, size_t count);
    // Ends the streams and picks the smallest; `info` receives its facts.
    bool Finish(PackageInfo* info, std::string* problem);
    // Hands the smallest stream to `sink`, in pieces.
    bool EmitStream(const std::function<bool(const void*, size_t)>& sink, std::string* problem);

private:
    struct Encoder;
    bool CodeAll(const void* bytes, size_t count, bool finish);
    Encoder* m_best = nullptr;
    std::vector<std::unique_ptr<Encoder>> m_candidates;
    uint64_t m_dataSize = 0;
    uint32_t m_dictionary = 0;
};

}  // namespace wbpkg
