#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "PeResources.h"

using wbpe::PeImage;
using wbpe::ResourceData;
using wbpe::ResourceKey;
using wbpe::ResourceTree;

namespace {

void Put16(std::string* s, size_t at, uint16_t v) {
    (*s)[at] = char(v);
    (*s)[at + 1] = char(v >> 8);
}
void Put32(std::string* s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*s)[at + i] = char(v >> (8 * i));
}
uint32_t Get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(s[at + i]);
    return v;
}

constexpr size_t kPe = 0x40, kOptional = kPe + 24;
constexpr size_t kSizeOfImage = kOptional + 56, kChecksum = kOptional + 64;

struct Section {
    std::string name;
    uint32_t virtualAddress, virtualSize;
    std::string raw;  // padded to the file alignment
};

// A PE image made byte by byte: the headers, the section table and the sections.
struct PeSpec {
    bool plus = false;
    int optionalSize = -1;  // -1: 224 for PE32, 240 for PE32+
    uint32_t directoryCount = 16;
    uint32_t fileAlignment = 0x200, sectionAlignment = 0x1000, sizeOfHeaders = 0x400;
    std::vector<Section> sections;
    std::vector<std::pair<uint32_t, uint32_t>> directories = std::vector<std::pair<uint32_t, uint32_t>>(16);
    bool endAfterSectionTable = false;  // the file stops where the headers' fields do

    size_t OptionalSize() const { return optionalSize >= 0 ? size_t(optionalSize) : plus ? 240 : 224; }
    size_t DirectoryStart() const { return kOptional + (plus ? 112 : 96); }
    size_t SectionTable() const { return kOptional + OptionalSize(); }
};

uint32_t AlignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

std::string BuildPe(const PeSpec& spec) {
    std::string f(std::max<size_t>(spec.sizeOfHeaders, spec.SectionTable() + 40 * spec.sections.size()), '\0');
    f[0] = 'M';
    f[1] = 'Z';
    Put32(&f, 0x3C, uint32_t(kPe));
    std::memcpy(&f[kPe], "PE\0\0", 4);
    Put16(&f, kPe + 4, spec.plus ? 0x8664 : 0x14C);
    Put16(&f, kPe + 6, uint16_t(spec.sections.size()));
    Put16(&f, kPe + 20, uint16_t(spec.OptionalSize()));
    Put16(&f, kOptional, spec.plus ? 0x20B : 0x10B);
    Put32(&f, kOptional + 32, spec.sectionAlignment);
    Put32(&f, kOptional + 36, spec.fileAlignment);
    Put32(&f, kOptional + 60, spec.sizeOfHeaders);
    Put32(&f, spec.DirectoryStart() - 4, spec.directoryCount);
    for (size_t i = 0; i < spec.directories.size(); ++i) {
        const size_t at = spec.DirectoryStart() + 8 * i;
        if (at + 8 > spec.SectionTable()) break;
        Put32(&f, at, spec.directories[i].first);
        Put32(&f, at + 4, spec.directories[i].second);
    }
    uint32_t imageEnd = spec.sizeOfHeaders;
    if (spec.endAfterSectionTable) f.resize(spec.SectionTable() + 40 * spec.sections.size());
    for (size_t i = 0; i < spec.sections.size(); ++i) {
        const Section& s = spec.sections[i];
        const size_t h = spec.SectionTable() + 40 * i;
        std::memcpy(&f[h], s.name.data(), std::min<size_t>(8, s.name.size()));
        const uint32_t rawSize = AlignUp(uint32_t(s.raw.size()), spec.fileAlignment);
        const uint32_t rawPointer = AlignUp(uint32_t(f.size()), spec.fileAlignment);
        Put32(&f, h + 8, s.virtualSize);
        Put32(&f, h + 12, s.virtualAddress);
        Put32(&f, h + 16, rawSize);
        Put32(&f, h + 20, rawPointer);
        Put32(&f, h + 36, 0x40000040u);
        f.resize(rawPointer, '\0');
        f += s.raw;
        f.resize(rawPointer + rawSize, '\0');
        imageEnd = std::max(imageEnd, AlignUp(s.virtualAddress + s.virtualSize, spec.sectionAlignment));
    }
    if (!spec.endAfterSectionTable) Put32(&f, kSizeOfImage, imageEnd);
    return f;
}

// A program with code and no resources; room for one more section header.
PeSpec PlainProgram(bool plus = false) {
    PeSpec spec;
    spec.plus = plus;
    spec.sections.push_back({".text", 0x1000, 0x80, std::string(0x80, '\xC3')});
    return spec;
}

// Parsed from a heap copy of exactly the image's size, so that any read past
// its end is caught by the address sanitizer.
struct Exact {
    explicit Exact(const std::string& bytes) : data(new char[bytes.size()]), size(bytes.size()) {
        std::memcpy(data.get(), bytes.data(), bytes.size());
    }
    bool Parse(PeImage* image, std::string* problem) const { return image->ParseView(data.get(), size, problem); }
    std::unique_ptr<char[]> data;
    size_t size;
};

ResourceTree Tree(std::initializer_list<std::pair<std::pair<uint16_t, uint16_t>, std::string>> leaves) {
    ResourceTree tree;
    for (const auto& leaf : leaves)
        tree[ResourceKey::Id(leaf.first.first)][ResourceKey::Id(leaf.first.second)][2052].bytes = leaf.second;
    return tree;
}

bool Embed(const std::string& program, const ResourceTree& tree, std::string* out, std::string* problem) {
    PeImage image;
    return image.Parse(program, problem) && image.WithResources(tree, out, problem);
}

bool ReadBack(const std::string& program, ResourceTree* tree, std::string* problem) {
    PeImage image;
    return Exact(program).Parse(&image, problem) && image.ReadResources(tree, problem);
}

// The checksum as the PE format defines it, in one plain pass.
uint32_t ReferenceChecksum(const std::string& file) {
    uint64_t sum = 0;
    for (size_t i = 0; i < file.size(); i += 2) {
        if (i == kChecksum || i == kChecksum + 2) continue;
        sum += uint8_t(file[i]) | (i + 1 < file.size() ? uint32_t(uint8_t(file[i + 1])) << 8 : 0);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return uint32_t(sum + file.size());
}

// A program whose resource section, at address 0x2000, holds `section` as
// given: for trees made by hand, entry by entry.
PeSpec WithResourceSection(const std::string& section) {
    PeSpec spec = PlainProgram();
    spec.sections.push_back({".rsrc", 0x2000, uint32_t(section.size()), section});
    spec.directories[2] = {0x2000, uint32_t(section.size())};
    return spec;
}

std::string DirHeader(uint16_t named, uint16_t ids) {
    std::string d(16, '\0');
    Put16(&d, 12, named);
    Put16(&d, 14, ids);
    return d;
}
std::string DirEntry(uint32_t name, uint32_t target) {
    std::string e(8, '\0');
    Put32(&e, 0, name);
    Put32(&e, 4, target);
    return e;
}
// A root with one type and one name: their directories, the languages' directory next.
constexpr uint32_t kTypeDir = 24, kLanguageDir = 48;
std::string TypeAndName(uint16_t type, uint16_t name) {
    return DirHeader(0, 1) + DirEntry(type, 0x80000000u | kTypeDir) + DirHeader(0, 1) +
           DirEntry(name, 0x80000000u | kLanguageDir);
}

std::string DataEntry(uint32_t rva, uint32_t size) {
    std::string e(16, '\0');
    Put32(&e, 0, rva);
    Put32(&e, 4, size);
    return e;
}

}  // namespace

TEST(PeResources, EmbeddedResourcesReadBackAndTheImageStaysConsistent) {
    for (bool plus : {false, true}) {
        const std::string program = BuildPe(PlainProgram(plus));
        const ResourceTree tree = Tree({{{256, 170}, "package bytes"}, {{3, 1}, std::string(3001, 'i')}});
        std::string out, problem;
        ASSERT_TRUE(Embed(program, tree, &out, &problem)) << problem;
        ResourceTree back;
        ASSERT_TRUE(ReadBack(out, &back, &problem)) << problem;
        ASSERT_EQ(back.size(), 2u);
        EXPECT_EQ(back[ResourceKey::Id(256)][ResourceKey::Id(170)][2052].bytes, "package bytes");
        EXPECT_EQ(back[ResourceKey::Id(3)][ResourceKey::Id(1)][2052].bytes, std::string(3001, 'i'));
        EXPECT_EQ(out.substr(0x400, 0x80), program.substr(0x400, 0x80)) << "the code is kept";
        EXPECT_EQ(out[kPe + 6], 2) << "one section more";
        EXPECT_EQ(Get32(out, kChecksum), ReferenceChecksum(out));
        // The new section starts on the next section boundary and ends the image.
        const size_t header = (plus ? kOptional + 240 : kOptional + 224) + 40;
        EXPECT_EQ(Get32(out, header + 12), 0x2000u);
        EXPECT_EQ(Get32(out, kSizeOfImage), AlignUp(0x2000 + Get32(out, header + 8), 0x1000));
        EXPECT_EQ(out.size() % 0x200, 0u);
    }
}

TEST(PeResources, SizeOfImageFollowsTheResourcesDownAsWellAsUp) {
    std::string big, small, problem;
    ASSERT_TRUE(Embed(BuildPe(PlainProgram()), Tree({{{256, 170}, std::string(0x5000, 'p')}}), &big, &problem)) << problem;
    EXPECT_EQ(Get32(big, kSizeOfImage), 0x8000u);
    ASSERT_TRUE(Embed(big, Tree({{{256, 170}, "p"}}), &small, &problem)) << problem;
    EXPECT_EQ(Get32(small, kSizeOfImage), 0x3000u) << "the rewritten section is one page";
    EXPECT_EQ(small.size(), 0x800u) << "and the file ends with it";
    EXPECT_EQ(Get32(small, kChecksum), ReferenceChecksum(small));
}

// A new section header goes right after the section table; some linkers
// keep the bound-import table there.
TEST(PeResources, ANewSectionHeaderNeedsAFreeSlot) {
    PeSpec spec = PlainProgram();
    const size_t slot = spec.SectionTable() + 40;
    std::string occupied = BuildPe(spec);
    occupied.replace(slot, 12, "bound import");
    const ResourceTree tree = Tree({{{256, 170}, "pkg"}});
    std::string out, problem;
    EXPECT_FALSE(Embed(occupied, tree, &out, &problem));
    EXPECT_NE(problem.find("in use"), std::string::npos) << problem;

    spec.directories[11] = {uint32_t(slot + 16), 24};  // the table, which the check of bytes alone would miss
    std::string bound = BuildPe(spec);
    EXPECT_FALSE(Embed(bound, tree, &out, &problem));
    EXPECT_NE(problem.find("bound-import"), std::string::npos) << problem;

    spec.directories[11] = {uint32_t(slot + 40), 24};  // just after the slot: no conflict
    EXPECT_TRUE(Embed(BuildPe(spec), tree, &out, &problem)) << problem;
}

TEST(PeResources, HeadersAreReadOnlyWithinTheirDeclaredSize) {
    const struct {
        const char* what;
        bool plus;
        int optionalSize;
        uint32_t count;
        bool accepted;
        uint32_t fileAlignment = 0x200;
    } cases[] = {
        {"PE32+ with a PE32-sized header", true, 96, 16, false},
        {"PE32 whose count wraps 8 * count to 0", false, 96, 0x20000000, false},
        {"PE32+ whose count wraps 8 * count to 0", true, 112, 0x20000000, false},
        {"a count too large for the header", false, 96 + 8 * 8, 16, false},
        {"no room for the resource slot", false, 96 + 8 * 4, 4, false},
        {"a large count is taken as 16", false, 224, 0x20000000, true},
        {"PE32+ of its full size", true, 240, 16, true},
        {"five directories are enough", false, 96 + 8 * 5, 5, true},
        {"a file alignment of 2 GiB", false, 224, 16, false, 0x80000000u},
        {"a file alignment that is no power of two", false, 224, 16, false, 0x300},
    };
    for (const auto& c : cases) {
        PeSpec spec;
        spec.plus = c.plus;
        spec.optionalSize = c.optionalSize;
        spec.directoryCount = c.count;
        spec.fileAlignment = c.fileAlignment;
        spec.endAfterSectionTable = true;
        PeImage image;
        std::string problem;
        EXPECT_EQ(Exact(BuildPe(spec)).Parse(&image, &problem), c.accepted) << c.what << ": " << problem;
    }
}

TEST(PeResources, TreesThatShareDirectoriesAreRefused) {
    // Three levels whose entries all lead to the same next directory.
    const int n = 3;
    const uint32_t typeDir = 16 + 8 * n, nameDir = typeDir + 16 + 8 * n, entry = nameDir + 16 + 8 * n;
    std::string section = DirHeader(0, n);
    for (int i = 0; i < n; ++i) section += DirEntry(i + 1, 0x80000000u | typeDir);
    section += DirHeader(0, n);
    for (int i = 0; i < n; ++i) section += DirEntry(i + 1, 0x80000000u | nameDir);
    section += DirHeader(0, n);
    for (int i = 0; i < n; ++i) section += DirEntry(1033 + i, entry);
    section += DataEntry(0x2000 + entry + 16, 4) + "data";
    ResourceTree tree;
    std::string problem;
    EXPECT_FALSE(ReadBack(BuildPe(WithResourceSection(section)), &tree, &problem));
    EXPECT_NE(problem.find("twice"), std::string::npos) << problem;
}

TEST(PeResources, TheNumberOfEntriesIsCapped) {
    // One type, one name, and languages up to and past the cap of 65,536 entries in all.
    for (uint32_t languages : {65534u, 65535u}) {
        const uint32_t entry = kLanguageDir + 16 + 8 * languages;
        std::string section = TypeAndName(256, 170) + DirHeader(0, uint16_t(languages));
        for (uint32_t i = 0; i < languages; ++i) section += DirEntry(i, entry);
        section += DataEntry(0, 0);
        ResourceTree tree;
        std::string problem;
        const bool read = ReadBack(BuildPe(WithResourceSection(section)), &tree, &problem);
        EXPECT_EQ(read, languages + 2 <= wbpe::kMaxResourceEntries) << languages << ": " << problem;
    }
}

// Names and data that many entries share are copied for each: what the
// copies add up to may not exceed the file.
TEST(PeResources, SharedNamesAndDataCannotOutgrowTheFile) {
    // 2000 types named by overlapping strings: the one at word k holds 2000 + k
    // characters, every name different, 12 MB of names from a 60 KB file.
    const uint32_t count = 2000, dirs = 16 + 8 * count, strings = dirs + 16 * count;
    std::string section = DirHeader(uint16_t(count), 0);
    for (uint32_t k = 0; k < count; ++k) section += DirEntry(0x80000000u | (strings + 2 * k), 0x80000000u | (dirs + 16 * k));
    for (uint32_t k = 0; k < count; ++k) section += DirHeader(0, 0);
    for (uint32_t k = 0; k < 3 * count; ++k) section += std::string{char((count + k) & 0xFF), char((count + k) >> 8)};
    ResourceTree tree;
    std::string problem;
    EXPECT_FALSE(ReadBack(BuildPe(WithResourceSection(section)), &tree, &problem));
    EXPECT_NE(problem.find("names add up"), std::string::npos) << problem;

    // 100 languages sharing one 64 KB block of data.
    const uint32_t langs = 100, entry = kLanguageDir + 16 + 8 * langs, data = entry + 16;
    section = TypeAndName(10, 1) + DirHeader(0, uint16_t(langs));
    for (uint32_t i = 0; i < langs; ++i) section += DirEntry(i, entry);
    section += DataEntry(0x2000 + data, 0x10000) + std::string(0x10000, 'd');
    const std::string program = BuildPe(WithResourceSection(section));
    EXPECT_FALSE(ReadBack(program, &tree, &problem)) << "copied";
    PeImage image;
    const Exact bytes(program);
    ASSERT_TRUE(bytes.Parse(&image, &problem));
    EXPECT_FALSE(image.ReadResources(&tree, &problem, false)) << "in place too: written back, each is copied";
    EXPECT_NE(problem.find("share their data"), std::string::npos) << problem;
}

TEST(PeResources, MalformedLeavesAreRefused) {
    const uint32_t entry = kLanguageDir + 16 + 16, name = entry + 16 + 3;
    const std::string leaf = DataEntry(0x2000 + entry + 16, 3) + "abc" + std::string("\x02\0E\0N\0", 6);
    const struct { const char* what; std::string languages; } cases[] = {
        {"a language listed twice", DirHeader(0, 2) + DirEntry(2052, entry) + DirEntry(2052, entry)},
        {"a language given as a name", DirHeader(1, 1) + DirEntry(0x80000000u | name, entry) + DirEntry(2052, entry)},
    };
    for (const auto& c : cases) {
        ResourceTree tree;
        std::string problem;
        EXPECT_FALSE(ReadBack(BuildPe(WithResourceSection(TypeAndName(256, 170) + c.languages + leaf)), &tree, &problem))
            << c.what;
        EXPECT_TRUE(problem.find("twice") != std::string::npos || problem.find("language is a name") != std::string::npos)
            << problem;
    }
}

// What the package needs: 4 GiB sizes are worked out in 64 bits and refused,
// without a byte of the package being touched.
TEST(PeResources, SectionsOf4GiBAreRefusedBeforeAnythingIsWritten) {
    PeImage image;
    std::string problem;
    ASSERT_TRUE(image.Parse(BuildPe(PlainProgram()), &problem)) << problem;
    wbpe::SectionPlan plan;
    ASSERT_TRUE(image.ChooseResourceSlot(&plan, &problem)) << problem;
    const struct { uint64_t size; bool fits; } sizes[] = {
        {0xFFFFFFFFull, false},           // rounded up to the file alignment, past 4 GiB
        {0x100000000ull, false},          // would truncate to 0
        {0x100000200ull, false},          // would truncate to one block
        {0xFFFFFC00ull, false},           // a size that fits, but not after the rest of the file
        {0xFFFFE000ull, false},           // fits the file, but the image would end at 4 GiB
        {0xFFFFCFFFull, true},            // the image ends at 0xFFFFF000
    };
    for (const auto& s : sizes) {
        wbpe::SectionPlan placed = plan;
        EXPECT_EQ(image.PlaceResourceSection(s.size, &placed, &problem), s.fits) << std::hex << s.size;
        if (s.fits) {
            EXPECT_EQ(uint64_t(placed.rawPointer) + placed.rawSize, placed.fileSize);
            EXPECT_GE(uint64_t(placed.sizeOfImage), uint64_t(placed.virtualAddress) + s.size);
        }
    }
    // A streamed package near 4 GiB: the directories would push the section past it.
    ResourceTree tree;
    ResourceData& package = tree[ResourceKey::Id(256)][ResourceKey::Id(170)][2052];
    package.source = ResourceData::Source::Stream;
    package.size = 0xFFFFFFF0u;
    bool touched = false;
    const wbpe::StreamSource never = [&](const ResourceData&, const wbpe::ByteSink&) { return touched = true; };
    const wbpe::ByteSink sink = [&](const void*, size_t) { return touched = true; };
    EXPECT_FALSE(image.WriteWithResources(tree, never, sink, &problem));
    EXPECT_FALSE(touched) << "refused before the first byte";
    wbpe::SectionLayout layout;
    EXPECT_FALSE(wbpe::LayoutResourceSection(tree, 0x2000, &layout, &problem));
}

// Streaming gives the same file as building it in memory, however the
// package arrives: pieces of odd sizes must not shift the checksum's words.
TEST(PeResources, StreamedPackageGivesTheSameFile) {
    std::string program, problem;
    ASSERT_TRUE(Embed(BuildPe(PlainProgram()), Tree({{{3, 1}, "icon"}, {{256, 170}, "old"}}), &program, &problem));
    std::string package(70001, '\0');
    for (size_t i = 0; i < package.size(); ++i) package[i] = char(i * 7 + i / 251);
    std::string inMemory;
    ASSERT_TRUE(Embed(program, Tree({{{3, 1}, "icon"}, {{256, 170}, package}}), &inMemory, &problem)) << problem;

    PeImage image;
    const Exact bytes(program);
    ASSERT_TRUE(bytes.Parse(&image, &problem));
    ResourceTree tree;
    ASSERT_TRUE(image.ReadResources(&tree, &problem, false)) << problem;
    ResourceData& leaf = tree[ResourceKey::Id(256)][ResourceKey::Id(170)][2052];
    leaf = ResourceData();
    leaf.source = ResourceData::Source::Stream;
    leaf.size = uint32_t(package.size());
    for (size_t piece : {size_t(1), size_t(3), size_t(4096)}) {
        const wbpe::StreamSource stream = [&](const ResourceData& d, const wbpe::ByteSink& sink) {
            for (size_t at = 0; at < d.size; at += piece)
                if (!sink(package.data() + at, std::min(piece, d.size - at))) return false;
            return true;
        };
        std::string streamed;
        const wbpe::ByteSink out = [&](const void* b, size_t n) {
            streamed.append(static_cast<const char*>(b), n);
            return true;
        };
        ASSERT_TRUE(image.WriteWithResources(tree, stream, out, &problem)) << problem;
        EXPECT_TRUE(streamed == inMemory) << "pieces of " << piece;
    }
    // A source that comes up short fails the write rather than shifting what follows.
    const wbpe::StreamSource shortSource = [&](const ResourceData&, const wbpe::ByteSink& sink) {
        return sink(package.data(), 10);
    };
    EXPECT_FALSE(image.WriteWithResources(tree, shortSource, [](const void*, size_t) { return true; }, &problem));
}
