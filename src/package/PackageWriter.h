#pragma once
// Writes the package layout from a tree of files and folders. Pure byte code.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include "PackedWriter.h"

namespace wbpkg {

struct SourceNode {
    std::string storedName;  // the name as stored: bytes in the target's ANSI code page
    bool folder = false;
    std::string hostPath;    // where the writer's content callback finds the file
    uint64_t size = 0;
    std::vector<SourceNode> children;  // in writing order
};

typedef std::function<bool(const void* bytes, size_t count)> ByteSink;
// Streams one file's content into the sink; false stops the write.
typedef std::function<bool(const SourceNode& file, const ByteSink& sink)> ContentSource;

// Writes the root folder's region and the trailer. `problem` says what went
// wrong. With `pack`, the file data goes into one compressed stream at the
// start and the list blocks follow it; the x86 filter is tried where a file
// looks like a Windows program, and kept only when it makes the data smaller.
bool WritePackage(const std::vector<SourceNode>& roots, const ContentSource& content, const ByteSink& sink,
                  std::string* problem, const PackOptions* pack = nullptr);

}  // namespace wbpkg
