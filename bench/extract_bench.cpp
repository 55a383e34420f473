// Extraction throughput natively: the program's way of writing files (straight
// from the package bytes, one system call per megabyte) against a loop of
// 16 KiB writes (a C library's stream) and one write per file, in the same run.
#include "HostFs.h"
#include "package/PackageFormat.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// What the program writes with one call (src/support/NewFile.cpp).
constexpr size_t kProgramPiece = size_t(1) << 20;

// One package entry as PlainLoop needs it. The offset counts from the first byte of the package,
// since it is added to bytes.data().
struct Item {
    std::string path;
    bool folder;
    uint64_t offset, size;
};

// Turns the package's table into Items once, before timing. An unreadable package ends the process
// with code 1, so the caller has no error to handle.
std::vector<Item> Plan(const std::string& bytes) {
    std::vector<wbpkg::RawEntry> entries;
    std::string problem;
    if (wbpkg::ReadEntries(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &entries, &problem) !=
        wbpkg::ReadStatus::Ok) {
        std::fprintf(stderr, "bad package: %s\n", problem.c_str());
        std::exit(1);
    }
    std::vector<Item> items;
    for (const auto& e : entries) {
        std::string rel;
        // Each component gets a slash in front, so "bin" and "a.txt" give "/bin/a.txt", which can
        // follow a root that has no trailing slash.
        for (const auto& c : e.Path()) rel += "/" + c;
        items.push_back({rel, (e.flags & 0x80) != 0, e.offset, e.size});
    }
    return items;
}

// A folder entry makes itself, a file only its parent. If a parent could not be made, the open
// that follows in PlainLoop fails and ends the run.
void MakeParents(const std::string& root, const Item& item) {
    std::string err;
    host::MakeDirectories(item.folder ? root + item.path : host::ParentOf(root + item.path), &err);
}

double Seconds(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A plain loop of write calls: `chunk` bytes at a time (0: the whole file at once).
double PlainLoop(const std::string& bytes, const std::vector<Item>& items, const std::string& root, size_t chunk) {
    // The clock covers making folders, opening and closing as well as the writes.
    const auto start = std::chrono::steady_clock::now();
    for (const Item& item : items) {
        MakeParents(root, item);
        if (item.folder) continue;
        const int fd = open((root + item.path).c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        if (fd < 0) std::exit(2);
        const char* p = bytes.data() + item.offset;
        uint64_t left = item.size;
        while (left) {
            // With a chunk of 16384, a file of 40000 bytes goes out as 16384, 16384 and 7232. A
            // file of size 0 skips the loop and stays empty.
            const size_t n = chunk && left > chunk ? chunk : size_t(left);
            // A short write counts as a failure too, so a full disk cannot pass for a fast run.
            if (write(fd, p, n) != ssize_t(n)) std::exit(2);
            p += n;
            left -= n;
        }
        close(fd);
    }
    return Seconds(start);
}

// Sorts its own copy. Five rounds give the third value; four give the upper of the middle two.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: extract_bench PACKAGE SCRATCH [ROUNDS]\n");
        return 2;
    }
    std::string bytes, err;
    if (!host::ReadWholeFile(argv[1], &bytes, &err)) return std::fprintf(stderr, "%s\n", err.c_str()), 1;
    const std::vector<Item> items = Plan(bytes);
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    uint64_t total = 0;
    for (const Item& i : items) total += i.folder ? 0 : i.size;
    std::vector<double> chunked, whole, program;
    const std::string a = std::string(argv[2]) + "/plain", b = std::string(argv[2]) + "/program";
    for (int r = 0; r < rounds; ++r) {
        // Trees are removed before each run so that files are created, not overwritten; the
        // removal is outside PlainLoop's clock.
        host::RemoveTree(a);
        chunked.push_back(PlainLoop(bytes, items, a, 16384));
        host::RemoveTree(a);
        whole.push_back(PlainLoop(bytes, items, a, 0));
        host::RemoveTree(a);
        host::RemoveTree(b);
        // The program's way is measured with the same loop, only with its piece size, so the ratio
        // shows the effect of write size alone.
        program.push_back(PlainLoop(bytes, items, b, kProgramPiece));
        host::RemoveTree(b);
    }
    const double mib = double(total) / (1 << 20);
    const double chunkedRate = mib / Median(chunked), wholeRate = mib / Median(whole);
    const double programRate = mib / Median(program);
    std::printf("native: %zu entries, %.0f MiB; 16 KiB writes %.0f MiB/s, program %.0f MiB/s, "
                "ratio %.3f; against one write per file (%.0f MiB/s) %.3f\n",
                items.size(), mib, chunkedRate, programRate, programRate / chunkedRate, wholeRate,
                programRate / wholeRate);
    return 0;
}
