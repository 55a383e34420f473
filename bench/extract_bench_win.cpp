// Extraction under Windows (or Wine): the program's reader and writer on a
// setup.exe that carries the package, against a plain WriteFile loop over
// the same bytes in the same run, and the process's peak private memory. A
// compressed package has no bytes to copy plainly: its time is compared with
// the stored package's by the calling script.
#include <windows.h>
#include <psapi.h>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>
#include "package/PackageArchive.h"
#include "services/FileServices.h"

namespace {

// Seconds on the performance counter; only the difference between two calls means anything.
double Now() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return double(c.QuadPart) / double(f.QuadPart);
}

// The baseline: one WriteFile per file, taken straight from the package bytes. Any failure to
// create or write ends the process with code 2, so a returned time covers the complete list.
double PlainLoop(const uint8_t* bytes, const CPackageEntryList& list, const std::wstring& root) {
    const double start = Now();
    for (const CPackageEntry& e : list) {
        const std::wstring path = root + e.relativePath;
        // Passes everything up to and including the last backslash, so "bin\a.txt" below the root
        // makes "bin\". A folder entry is made itself only if its path ends in a backslash.
        CreateDirectoryPath(path.substr(0, path.find_last_of(L'\\') + 1).c_str());
        if (e.flags & 0x80) continue;
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        if (h == INVALID_HANDLE_VALUE || !WriteFile(h, bytes + e.offset, e.size, &written, nullptr)) ExitProcess(2);
        CloseHandle(h);
    }
    return Now() - start;
}

// Works on a copy, so the caller's vector keeps its order; with the default three rounds it
// returns the second smallest.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A high-water mark for the whole process that never falls, so a later reading includes all that
// came before it.
SIZE_T PeakPrivate() {
    PROCESS_MEMORY_COUNTERS_EX pmc = {};
    pmc.cb = sizeof pmc;
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof pmc);
    return pmc.PeakPagefileUsage;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: extract_bench_win SETUP.EXE SCRATCH [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc > 3 ? _wtoi(argv[3]) : 3;
    // Read before the package is loaded, to give the report a baseline for the later peak.
    const SIZE_T before = PeakPrivate();
    // Loaded as data, so none of the setup's code runs. The module is never freed because the
    // package bytes are read in every round.
    HMODULE module = LoadLibraryExW(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE);
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (!module || !LoadPackageResource(module, 170, &bytes, &length)) return std::fprintf(stderr, "no package\n"), 1;
    CPackageArchive archive;
    // The archive must be attached before its list is read; PlainLoop and ExtractTo then work from
    // that same list.
    archive.Attach(bytes, length);
    CPackageEntryList list;
    if (!archive.ReadFileList(list)) return std::fprintf(stderr, "bad package\n"), 1;
    uint64_t total = 0;
    for (const CPackageEntry& e : list) total += (e.flags & 0x80) ? 0 : e.size;

    std::vector<double> plain, program;
    const std::wstring scratch = argv[2];
    for (int r = 0; r < rounds; ++r) {
        const std::wstring a = scratch + L"\\plain", b = scratch + L"\\program\\";
        // A compressed package leaves plain empty, which later selects the report without a ratio.
        if (!archive.Info().compressed) {
            DeleteDirectoryTree(a.c_str(), nullptr);
            plain.push_back(PlainLoop(bytes, list, a));
            DeleteDirectoryTree(a.c_str(), nullptr);
        }
        DeleteDirectoryTree(b.c_str(), nullptr);
        // The destination is made before the clock starts, so only ExtractTo is timed.
        CreateDirectoryPath(b.c_str());
        const double start = Now();
        if (!archive.ExtractTo(list, L"", b.c_str())) return std::fprintf(stderr, "extraction failed\n"), 1;
        program.push_back(Now() - start);
        DeleteDirectoryTree(b.c_str(), nullptr);
    }
    // For example, 52428800 bytes are 50 MiB, and a median of 2 s gives 25 MiB/s.
    const double mib = double(total) / (1 << 20);
    const double programRate = mib / Median(program);
    if (plain.empty()) {
        std::printf("windows: %u entries, %.0f MiB, compressed; program %.1f s, %.0f MiB/s; "
                    "peak private %.1f MiB (%.1f MiB before loading the package)\n",
                    unsigned(list.size()), mib, Median(program), programRate, double(PeakPrivate()) / (1 << 20),
                    double(before) / (1 << 20));
        return 0;
    }
    const double plainRate = mib / Median(plain);
    std::printf("windows: %u entries, %.0f MiB; plain WriteFile loop %.0f MiB/s, program %.1f s, %.0f MiB/s, ratio %.3f; "
                "peak private %.1f MiB (%.1f MiB before loading the package)\n",
                unsigned(list.size()), mib, plainRate, Median(program), programRate, programRate / plainRate,
                double(PeakPrivate()) / (1 << 20), double(before) / (1 << 20));
    return 0;
}
