// Compressed packages: round trips against the stored format, and hostile
// packages refused before or during extraction.
#include <gtest/gtest.h>
#include <lzma.h>
#include <cstdlib>
#include <map>
#include <random>
#include <unistd.h>
#include "Extract.h"
#include "HostFs.h"
#include "package/PackageFormat.h"
#include "package/PackageWriter.h"

using wbpkg::PackageInfo;
using wbpkg::RawEntry;
using wbpkg::ReadStatus;

namespace {

// A tree held in memory: host paths are keys into `contents`.
struct Tree {
    // The map is keyed by a node's hostPath without its leading slash: /PackageFiles/n0.bin has
    // its bytes under PackageFiles/n0.bin. AddChildren, Write and Files all cut that one
    // character, so a tree compares directly with what was extracted.
    std::vector<wbpkg::SourceNode> roots;
    std::map<std::string, std::string> contents;  // relative path -> bytes
};

// Fills n bytes with words in which about one byte in 16 is random. The loop has no step of its
// own: both branches move i forward, a call by 5 and a word by at most its length.
std::string Bytes(std::mt19937& rng, size_t n, bool programLike) {
    std::string s(n, '\0');
    // Repetitive text compresses; a program-like file starts with MZ and has call instructions.
    const char* words[] = {"alpha ", "beta ", "gamma ", "delta "};
    for (size_t i = 0; i < n;) {
        if (programLike && rng() % 4 == 0 && i + 5 <= n) {
            // A call to one of a few functions: the same target, a different relative offset.
            const uint32_t target = 0x1000 * (1 + rng() % 8);
            // The displacement counts from the end of the 5-byte call. A call to 0x1000 at i = 100
            // stores 4096 - 105 = 3991, one at i = 200 stores 3891, so equal targets look
            // different until a filter makes them absolute. For a target that lies before the call
            // the subtraction wraps in 32 bits to the negative displacement x86 expects.
            const uint32_t relative = target - uint32_t(i + 5);
            s[i] = char(0xE8);
            for (int k = 0; k < 4; ++k) s[i + 1 + k] = char(relative >> (8 * k));
            i += 5;
            continue;
        }
        const char* w = words[rng() % 4];
        for (; *w && i < n; ++w) s[i++] = (rng() % 16 == 0) ? char(rng()) : *w;
    }
    // Done last because the loop fills these two bytes as well; below 2 bytes there is no room for
    // the mark.
    if (programLike && n >= 2) s[0] = 'M', s[1] = 'Z';
    return s;
}

// Adds zero to four random children below `path` and descends into the folders among them. Folders
// are made at depths 0 to 2 only, which ends the recursion, and one that draws a count of 0 stays
// empty.
void AddChildren(std::mt19937& rng, Tree* tree, const std::string& path, int depth, std::vector<wbpkg::SourceNode>* out) {
    const int count = int(rng() % 5);
    for (int i = 0; i < count; ++i) {
        wbpkg::SourceNode node;
        node.storedName = "n" + std::to_string(i) + (rng() % 2 ? ".bin" : "");
        node.hostPath = path + "/" + node.storedName;
        node.folder = depth < 3 && rng() % 3 == 0;
        if (node.folder) {
            AddChildren(rng, tree, node.hostPath, depth + 1, &node.children);
        } else {
            const size_t sizes[] = {0, 1, 100, 16384, 70000, 300000};
            const std::string data = Bytes(rng, sizes[rng() % 6] + rng() % 3, rng() % 3 == 0);
            node.size = data.size();
            tree->contents[node.hostPath.substr(1)] = data;
        }
        out->push_back(std::move(node));
    }
}

Tree RandomTree(unsigned seed) {
    std::mt19937 rng(seed);
    Tree tree;
    wbpkg::SourceNode top;
    top.storedName = "PackageFiles";
    top.folder = true;
    top.hostPath = "/PackageFiles";
    AddChildren(rng, &tree, top.hostPath, 0, &top.children);
    tree.roots.push_back(std::move(top));
    return tree;
}

std::string Write(const Tree& tree, const wbpkg::PackOptions* pack) {
    std::string out, problem;
    const auto content = [&tree](const wbpkg::SourceNode& n, const wbpkg::ByteSink& sink) {
        const std::string& data = tree.contents.at(n.hostPath.substr(1));
        return sink(data.data(), data.size());
    };
    const auto sink = [&out](const void* b, size_t n) { return out.append(static_cast<const char*>(b), n), true; };
    EXPECT_TRUE(wbpkg::WritePackage(tree.roots, content, sink, &problem, pack)) << problem;
    return out;
}

ReadStatus Read(const std::string& bytes, std::vector<RawEntry>* entries, PackageInfo* info, std::string* problem = nullptr) {
    return wbpkg::ReadEntries(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), entries, problem, info);
}

// A fresh folder for one scope. The destructor removes it with its contents even when a failed
// ASSERT returns from the test early.
class ScratchFolder {
public:
    ScratchFolder() {
        char pattern[] = "/tmp/wbpacked-XXXXXX";
        const char* made = mkdtemp(pattern);
        m_path = made ? made : "";
    }
    ~ScratchFolder() { host::RemoveTree(m_path); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Every file below `root` with its bytes, by path relative to it.
void Files(const std::string& root, const std::string& rel, std::map<std::string, std::string>* out) {
    std::vector<host::DirItem> items;
    std::string err;
    if (!host::ListDirectory(root + rel, &items, &err)) return;
    for (const host::DirItem& item : items) {
        const std::string child = rel + "/" + item.name;
        if (item.folder) Files(root, child, out);
        else host::ReadWholeFile(root + child, &(*out)[child.substr(1)], &err);
    }
}

// Anything but Ok stops here, so a Damaged package is not extracted in part. `err` takes the
// reason from whichever step failed.
bool Extract(const std::string& bytes, const std::string& dest, std::string* err) {
    std::vector<RawEntry> entries;
    PackageInfo info;
    if (Read(bytes, &entries, &info, err) != ReadStatus::Ok) return false;
    return wbtool::ExtractEntries(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), info, entries, 0, dest, err);
}

wbpkg::PackOptions Level(uint32_t level, bool extreme = false) {
    wbpkg::PackOptions o;
    o.level = level;
    o.extreme = extreme;
    return o;
}

}  // namespace

// The last file of a tree in writing order, or null.
const wbpkg::SourceNode* LastFile(const std::vector<wbpkg::SourceNode>& nodes) {
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
        // A folder without files below it gives null, and the search goes on with the node before
        // it. The pointer leads into the caller's vectors, so they must not change while it is in
        // use.
        const wbpkg::SourceNode* found = it->folder ? LastFile(it->children) : &*it;
        if (found) return found;
    }
    return nullptr;
}

TEST(PackedPackage, RandomTreesExtractToTheSameBytesStoredAndCompressed) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        const Tree tree = RandomTree(seed);
        const wbpkg::PackOptions pack = Level(seed % 2 ? 1 : 6);
        // The last file's data moved to the front of the stream, as a script's is.
        wbpkg::PackOptions packFirst = pack;
        packFirst.first = LastFile(tree.roots);
        // Three passes over one tree: stored, compressed, and compressed with one file first. The
        // casts give the list a single pointer type, without which the loop could not deduce it.
        for (const wbpkg::PackOptions* options :
             {static_cast<const wbpkg::PackOptions*>(nullptr), &pack, static_cast<const wbpkg::PackOptions*>(&packFirst)}) {
            const std::string bytes = Write(tree, options);
            std::vector<RawEntry> entries;
            PackageInfo info;
            std::string problem;
            ASSERT_EQ(Read(bytes, &entries, &info, &problem), ReadStatus::Ok) << seed << ": " << problem;
            EXPECT_EQ(info.compressed, options != nullptr);
            // Skipped for an empty file, which has no bytes to move, and for a tree without files,
            // where LastFile gave null.
            if (options && options->first && options->first->size) {
                // The front of the stream is the file with the lowest offset. Empty files are
                // passed over because they take no bytes and may share that offset.
                const RawEntry* first = nullptr;
                for (const RawEntry& e : entries)
                    if (!(e.flags & wbpkg::kFolderFlag) && e.size && (!first || e.offset < first->offset)) first = &e;
                ASSERT_TRUE(first);
                EXPECT_EQ(first->Name(), options->first->storedName) << "seed " << seed;
                EXPECT_EQ(first->offset, 0u);
            }
            // A new folder for each pass, so files left by the pass before cannot make the
            // comparison succeed.
            ScratchFolder dir;
            std::string err;
            ASSERT_TRUE(Extract(bytes, dir.Path() + "/out", &err)) << seed << ": " << err;
            std::map<std::string, std::string> got;
            Files(dir.Path() + "/out", "", &got);
            EXPECT_TRUE(got == tree.contents) << "seed " << seed << (options ? " compressed" : " stored");
        }
    }
}

TEST(PackedPackage, TrailerTellsTheFactsAndTheFilterIsKeptOnlyWhenItHelps) {
    Tree tree = RandomTree(3);
    std::mt19937 rng(7);
    // Write finds a file's bytes by its hostPath, so this key, the node's path and the size of
    // 200000 given twice have to agree.
    tree.contents["PackageFiles/prog.exe"] = Bytes(rng, 200000, true);
    wbpkg::SourceNode prog;
    prog.storedName = "prog.exe";
    prog.hostPath = "/PackageFiles/prog.exe";
    prog.size = 200000;
    tree.roots[0].children.push_back(prog);
    const wbpkg::PackOptions pack = Level(6);
    const std::string bytes = Write(tree, &pack);
    std::vector<RawEntry> entries;
    PackageInfo info;
    ASSERT_EQ(Read(bytes, &entries, &info), ReadStatus::Ok);
    uint64_t total = 0;
    for (const auto& kv : tree.contents) total += kv.second.size();
    EXPECT_EQ(info.dataSize, total);
    EXPECT_LE(info.dictionarySize, wbpkg::kMaxDictionary);
    EXPECT_GE(info.dictionarySize, total > (1u << 20) ? (1u << 20) : 4096u) << "no smaller than the data needs";
    EXPECT_EQ(info.filters, wbpkg::kPackedX86Filter) << "relative calls compress better behind the filter";

    // Text alone has no MZ: the filter is not even tried.
    Tree text = RandomTree(5);
    // The seed matters: RandomTree makes about one file in three program-like, so another seed, or
    // another order of random draws, can bring in an MZ file and upset the expectation below.
    const std::string plain = Write(text, &pack);
    ASSERT_EQ(Read(plain, &entries, &info), ReadStatus::Ok);
    EXPECT_EQ(info.filters, 0u);
}

TEST(PackedPackage, StoredReadersWithoutInfoRefuseACompressedPackage) {
    const wbpkg::PackOptions pack = Level(0);
    const std::string bytes = Write(RandomTree(2), &pack);
    std::vector<RawEntry> entries;
    std::string problem;
    // Called directly because the Read helper passes an info. Entries of a compressed package
    // count offsets in the unpacked data, so a caller that took the package for a stored one would
    // read the wrong bytes.
    EXPECT_EQ(wbpkg::ReadEntries(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &entries, &problem),
              ReadStatus::Refused);
    EXPECT_NE(problem.find("compressed"), std::string::npos);
}

namespace {

// A compressed package taken apart, changed and put together again.
struct Parts {
    std::string stream, lists;
    PackageInfo info;
};

// A compressed package is the stream, then the lists as plain bytes, then a trailer of fields,
// magic and the magic's 4-byte length. What lies between the stream's end and the trailer is
// therefore the lists.
Parts Split(const std::string& bytes) {
    Parts p;
    std::vector<RawEntry> entries;
    EXPECT_EQ(Read(bytes, &entries, &p.info), ReadStatus::Ok);
    const size_t trailer = wbpkg::kPackedFieldsLength + wbpkg::kPackedMagicLength + 4;
    p.stream = bytes.substr(0, size_t(p.info.streamSize));
    p.lists = bytes.substr(size_t(p.info.streamSize), bytes.size() - size_t(p.info.streamSize) - trailer);
    return p;
}

// The stream size is taken from the stream itself and not from `info`. A case that cuts or extends
// the stream thus keeps a consistent layout, and the fault has to be found in the stream.
std::string Join(const Parts& p) {
    std::string out = p.stream + p.lists;
    wbpkg::AppendU64(&out, p.stream.size());
    wbpkg::AppendU64(&out, p.info.dataSize);
    wbpkg::AppendU32(&out, p.info.dictionarySize);
    wbpkg::AppendU32(&out, p.info.filters);
    out.append(wbpkg::kPackedMagic, wbpkg::kPackedMagicLength);
    wbpkg::AppendU32(&out, wbpkg::kPackedMagicLength);
    return out;
}

// Replaces the size of the file record named `name` (and the data size with it).
void SetRecordSize(Parts* p, const std::string& name, uint32_t size) {
    // A record is offset (4 bytes), size (4), flags (1), then the name, so the size begins 5 bytes
    // before the name. The name must occur in the lists, and its first match is the one changed.
    const size_t at = p->lists.find(name) - 5;
    const uint32_t old = wbpkg::ReadU32(reinterpret_cast<const uint8_t*>(&p->lists[at]));
    std::string v;
    wbpkg::AppendU32(&v, size);
    p->lists.replace(at, 4, v);
    // Keeps trailer and list in agreement: 100000 - 100000 + 100001 = 100001. Otherwise the two
    // sums would differ and the unpacked length would not be what is tested.
    p->info.dataSize = p->info.dataSize - old + size;
}

// An xz stream of `data` whose header asks for `dictionary` bytes.
std::string XzWithDictionary(const std::string& data, uint32_t dictionary) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 0);
    // Changes what the stream asks for, not what it needs: the data may be far smaller. The 4096
    // spare bytes below leave room for the container around data that hardly shrinks.
    options.dict_size = dictionary;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::string out(data.size() + 4096, '\0');
    size_t pos = 0;
    EXPECT_EQ(lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                        data.size(), reinterpret_cast<uint8_t*>(&out[0]), &pos, out.size()),
              LZMA_OK);
    out.resize(pos);
    return out;
}

}  // namespace

TEST(PackedPackage, HostilePackagesAreRefusedAndLeaveNothingBehind) {
    // One file, so that sizes and offsets are easy to change.
    Tree tree;
    std::mt19937 rng(11);
    tree.contents["PackageFiles/data.bin"] = Bytes(rng, 100000, false);
    wbpkg::SourceNode file, top;
    file.storedName = "data.bin";
    file.hostPath = "/PackageFiles/data.bin";
    file.size = 100000;
    top.storedName = "PackageFiles";
    top.folder = true;
    top.children = {file};
    tree.roots = {top};
    const wbpkg::PackOptions pack = Level(1);
    const std::string good = Write(tree, &pack);
    const Parts parts = Split(good);

    struct Case {
        const char* what;
        std::string bytes;
    };
    std::vector<Case> cases;
    {
        Parts p = parts;
        p.stream.resize(p.stream.size() / 2);
        cases.push_back({"stream cut in half", Join(p)});
    }
    {
        Parts p = parts;
        p.stream.resize(p.stream.size() - 1);
        cases.push_back({"stream without its last byte", Join(p)});
    }
    {
        Parts p = parts;
        p.stream[p.stream.size() / 2] ^= 0x20;
        cases.push_back({"a flipped bit in the data", Join(p)});
    }
    {
        Parts p = parts;
        // The block's CRC32 sits right before the index: 4 bytes, then the
        // index and the 12-byte stream footer.
        p.stream[p.stream.size() - 12 - 8 - 4] ^= 0x01;
        cases.push_back({"a failed check", Join(p)});
    }
    {
        Parts p = parts;
        SetRecordSize(&p, "data.bin", 100001);
        cases.push_back({"declared size too large", Join(p)});
    }
    {
        Parts p = parts;
        SetRecordSize(&p, "data.bin", 99999);
        cases.push_back({"declared size too small", Join(p)});
    }
    {
        Parts p = parts;
        // The trailer now says 100010 while the only file in the list has 100000.
        p.info.dataSize += 10;
        cases.push_back({"data size the list does not account for", Join(p)});
    }
    {
        Parts p = parts;
        // Join counts these 8 bytes into the stream size, so the lists are still found; only the
        // end of the xz stream gives the extra bytes away.
        p.stream += "trailing";
        cases.push_back({"bytes after the stream", Join(p)});
    }
    {
        Parts p = parts;
        p.info.dictionarySize = wbpkg::kMaxDictionary + 1;
        cases.push_back({"trailer asks for a dictionary over 16 MiB", Join(p)});
    }
    {
        Parts p = parts;
        // The trailer keeps its own smaller dictionary size, so the demand for 67108864 bytes
        // stands in the stream's header alone. A check of the trailer by itself would miss it.
        p.stream = XzWithDictionary(tree.contents.begin()->second, 64u << 20);
        cases.push_back({"stream asks for a 64 MiB dictionary", Join(p)});
    }
    {
        Parts p = parts;
        // The offset is the record's first field, 9 bytes before the name, low byte first. With
        // offset 1 the file runs to 1 + 100000 = 100001, one past the data.
        const size_t at = p.lists.find("data.bin") - 9;
        p.lists[at] = 1;  // offset 1: the first byte of the data belongs to no file
        cases.push_back({"entry outside the data", Join(p)});
    }
    {
        Parts p = parts;
        p.info.streamSize = good.size();
        std::string bytes = Join(p);
        // Join writes the stream's real length, so a false one has to be put in afterwards. It is
        // the trailer's first field, and the 56 stands for the whole trailer's length: a change to
        // the fields or the magic has to change it too. The new value is 0x7FFFFFFF.
        bytes.replace(bytes.size() - 56, 8, std::string("\xFF\xFF\xFF\x7F\0\0\0\0", 8));
        cases.push_back({"stream size past the list", bytes});
    }
    {
        Parts p = parts;
        p.stream = "this is not an xz stream at all";
        cases.push_back({"not an xz stream", Join(p)});
    }
    {
        cases.push_back({"trailer cut short", good.substr(good.size() - 40)});
    }

    ScratchFolder dir;
    std::string err;
    // The unchanged package has to extract first, or the refusals below would prove nothing.
    ASSERT_TRUE(Extract(good, dir.Path() + "/good", &err)) << err;
    for (const Case& c : cases) {
        const std::string dest = dir.Path() + "/out";
        std::string problem;
        EXPECT_FALSE(Extract(c.bytes, dest, &problem)) << c.what;
        EXPECT_FALSE(problem.empty()) << c.what;
        host::RemoveTree(dest);
    }
    // Only the good extraction is there: nothing was written beside the destinations.
    std::vector<host::DirItem> items;
    ASSERT_TRUE(host::ListDirectory(dir.Path(), &items, &err));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, "good");
}

TEST(PackedPackage, LevelsParse) {
    wbpkg::PackOptions o;
    ASSERT_TRUE(wbpkg::ParsePackLevel("", &o));
    EXPECT_EQ(o.level, 9u);
    EXPECT_TRUE(o.extreme);
    ASSERT_TRUE(wbpkg::ParsePackLevel("3", &o));
    EXPECT_EQ(o.level, 3u);
    // `o` still holds true from the parse before, so a level without "e" has to clear the flag,
    // not just leave it alone.
    EXPECT_FALSE(o.extreme);
    ASSERT_TRUE(wbpkg::ParsePackLevel("0e", &o));
    EXPECT_TRUE(o.extreme);
    for (const char* bad : {"10", "x", "9x", "-1", "e"}) EXPECT_FALSE(wbpkg::ParsePackLevel(bad, &o)) << bad;
}
