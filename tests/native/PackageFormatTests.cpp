/*
 * Builds packages in memory and checks the reader, the writer and the name rules on them. Reading
 * turns bytes into a flat entry list and answers Ok, Damaged (what was read is kept) or Refused.
 * The reader checks layout and leaves the characters of names alone; those are judged afterwards,
 * for the whole list or for one decoded name, so a package needs both steps before its entries are
 * used. Lists lie behind the bytes they describe and are read from the trailer backwards, which
 * returns entries in reverse writing order. Other tests cover the host's file creation and code
 * page conversion.
 */
#include <gtest/gtest.h>
#include "../PackageBytes.h"
#include "package/PackageFormat.h"
#include "package/PackageWriter.h"
#include "HostFs.h"
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

using namespace pkgbytes;
using wbpkg::RawEntry;
using wbpkg::ReadStatus;

namespace {

ReadStatus Read(const std::string& bytes, std::vector<RawEntry>* out, std::string* problem = nullptr) {
    return wbpkg::ReadEntries(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out, problem);
}

// The decoder given to BuildRelativePath and ValidateNames where the stored names are plain ASCII.
// Tests with accented bytes pass a 1252 decoder of their own.
bool Ascii(const std::string& b, std::u16string* w) { return host::DecodeName(b, 0, w); }

// Decodes an entry's stored names and joins them as UTF-8, so a test can compare with a plain
// literal. An empty folder ends in a backslash, anything inside a folder starts with one, and a
// top level file is its bare name.
std::string Path(const RawEntry& e) {
    std::u16string w;
    wbpkg::BuildRelativePath(e, Ascii, &w, nullptr);
    return host::Utf16ToUtf8(w);
}

}  // namespace

// A record takes 13 bytes plus its name, a list 8 more, the trailer 25. So the example adds up as
// 3 bytes of data, 8 for the list of Empty, 18 + 18 + 8 for the list holding a.txt and Empty, 25 +
// 8 for PackageFiles, and 25: 113.
TEST(PackageReader, Example113) {
    const std::string p = Example113();
    ASSERT_EQ(p.size(), 113u);
    std::vector<RawEntry> entries;
    ASSERT_EQ(Read(p, &entries), ReadStatus::Ok);
    // PackageFiles has no entry of its own, because its children carry its name in their paths.
    // Empty has no children, so it has to be listed or it would be lost.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(Path(entries[0]), "\\PackageFiles\\Empty\\");
    EXPECT_EQ(entries[0].flags, 0x80);
    EXPECT_EQ(entries[0].offset, 3u);
    EXPECT_EQ(entries[0].size, 8u);
    EXPECT_EQ(Path(entries[1]), "\\PackageFiles\\a.txt");
    EXPECT_EQ(entries[1].offset, 0u);
    EXPECT_EQ(entries[1].size, 3u);
    EXPECT_EQ(entries[1].flags, 0);
}

TEST(PackageWriterTest, ReproducesTheExampleByteForByte) {
    wbpkg::SourceNode file, empty, folder;
    file.storedName = "a.txt";
    file.size = 3;
    empty.storedName = "Empty";
    empty.folder = true;
    folder.storedName = "PackageFiles";
    folder.folder = true;
    // The vector holds copies, so both nodes must be complete before this line. The writer puts
    // a.txt first; the reader returns Empty first.
    folder.children = {file, empty};
    std::string out, problem;
    auto content = [](const wbpkg::SourceNode&, const wbpkg::ByteSink& sink) { return sink("abc", 3); };
    auto sink = [&out](const void* b, size_t n) { out.append(static_cast<const char*>(b), n); return true; };
    ASSERT_TRUE(wbpkg::WritePackage({folder}, content, sink, &problem)) << problem;
    EXPECT_EQ(out, Example113());
}

TEST(PackageWriterTest, RefusesNamesLongerThan259Bytes) {
    // 259 is the longest stored name and 260 the first refused, so the pair pins the limit from
    // both sides. The content callback writes nothing, which leaves the name as the sole reason
    // for a refusal.
    for (size_t n : {size_t(259), size_t(260)}) {
        wbpkg::SourceNode file;
        file.storedName = std::string(n, 'n');
        std::string problem, out;
        auto content = [](const wbpkg::SourceNode&, const wbpkg::ByteSink&) { return true; };
        auto sink = [&out](const void* b, size_t c) { out.append(static_cast<const char*>(b), c); return true; };
        EXPECT_EQ(wbpkg::WritePackage({file}, content, sink, &problem), n == 259) << n;
    }
}

TEST(PackageReader, StructuralRefusals) {
    const std::string body = ListBlock({}, 0);
    // Each case breaks one rule. In the last, 0xFFFFFFFF + 1 gives 0 in 32 bits, and a size of 2
    // would then fit the two bytes "ab", so the sum must not be allowed to wrap. The 300 filler
    // bytes in the name length case give a 260-byte name enough room, so that the limit refuses it
    // and not the start of the package.
    const struct { const char* what; std::string bytes; } cases[] = {
        {"empty", ""},
        {"magic without the final blank and point", body + "This is a file list" + U32(19)},
        {"magic length not 21", body + "This is a file list ." + U32(20)},
        {"magic case", body + "This is a File list ." + U32(21)},
        {"no room for base and count", std::string("\x01\x00\x00", 3) + Trailer()},
        {"count runs past the start", ListBlock({}, 0, 5) + Trailer()},
        {"name length 260", std::string(300, 'x') + U32(0) + U32(0) + '\0' + std::string(260, 'n') + U32(260) + U32(0) + U32(1) + Trailer()},
        {"data range past the end", ListBlock({{0, 1000, 0x00, "f.txt"}}, 0) + Trailer()},
        {"offset plus base wraps", "ab" + ListBlock({{0xFFFFFFFF, 2, 0x00, "f.txt"}}, 1) + Trailer()},
    };
    for (const auto& c : cases) {
        std::vector<RawEntry> entries;
        EXPECT_EQ(Read(c.bytes, &entries), ReadStatus::Refused) << c.what;
    }
}

TEST(PackageReader, NameLengthLimits) {
    for (size_t n : {size_t(259), size_t(0)}) {
        const std::string name(n, 'n');
        const std::string p = ListBlock({{0, 0, 0x00, name}}, 0) + Trailer();
        std::vector<RawEntry> entries;
        EXPECT_EQ(Read(p, &entries), ReadStatus::Ok) << n;
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].Name().size(), n);
    }
}

TEST(PackageReader, EmptyRootAndTopLevelRules) {
    std::vector<RawEntry> entries;
    EXPECT_EQ(Read(ListBlock({}, 0) + Trailer(), &entries), ReadStatus::Ok);
    EXPECT_TRUE(entries.empty());

    // Top level: only exactly 0x80 is a folder; 0x81 is listed as a bare name.
    const std::string top = "xy" + ListBlock({{0, 2, 0x81, "odd"}}, 0) + Trailer();
    ASSERT_EQ(Read(top, &entries), ReadStatus::Ok);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(Path(entries[0]), "odd");
    EXPECT_TRUE(entries[0].topLevelFile);

    // Nested: bit 7 decides, so 0x81 is a (here empty) folder.
    std::string nested = ListBlock({}, 0);  // region of "inner" at 0..8
    nested += ListBlock({{0, 8, 0x81, "inner"}}, 0);
    // Inner's list is 8 bytes and outer's is an 18-byte record plus 8, so outer's region is 0..34.
    // The size is taken before the next append, because a region ends where its holder's records
    // begin.
    const uint32_t outerSize = uint32_t(nested.size());
    nested += ListBlock({{0, outerSize, 0x80, "outer"}}, 0) + Trailer();
    // The vector still holds "odd" from the read before; a count of 1 afterwards shows that a read
    // replaces the list and does not add to it.
    ASSERT_EQ(Read(nested, &entries), ReadStatus::Ok);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(Path(entries[0]), "\\outer\\inner\\");
}

TEST(PackageReader, DamagedFolderKeepsWhatWasRead) {
    // "good" reads; "bad" claims a region that overlaps its own holder's list.
    std::string p = "hi";
    p += ListBlock({{0, 2, 0x00, "f.txt"}}, 0);  // region of good: 0..len
    // 2 bytes of data, an 18-byte record and 8 more make 28, so "good" is intact within its
    // region. "bad" claims 4000 bytes of a package that has 94.
    const uint32_t goodSize = uint32_t(p.size());
    p += ListBlock({{0, goodSize, 0x80, "good"}, {0, 4000, 0x80, "bad"}}, 0) + Trailer();
    std::vector<RawEntry> entries;
    std::string problem;
    ASSERT_EQ(Read(p, &entries, &problem), ReadStatus::Damaged);
    EXPECT_NE(problem.find("bad"), std::string::npos);
    // Read in reverse writing order: "bad" first, then "good" still stands.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(Path(entries[0]), "\\good\\f.txt");
}

TEST(PackageReader, FolderWithoutRoomForItsListIsDamage) {
    // Even a list without records takes 8 bytes, and "loop" claims 0. It sits one level down,
    // inside root's 25-byte region, so damage found below the top level has to reach the returned
    // status.
    std::string p = ListBlock({{0, 0, 0x80, "loop"}}, 0);
    const uint32_t size = uint32_t(p.size());
    p += ListBlock({{0, size, 0x80, "root"}}, 0) + Trailer();
    // A region of length 0 has no room for its own list block.
    std::vector<RawEntry> entries;
    EXPECT_EQ(Read(p, &entries), ReadStatus::Damaged);
}

TEST(PackageNames, UnsafeNamesAreRefused) {
    // Device names match in any case and with an extension behind them, and a blank before the
    // extension does not hide them: "AUX .txt" is still AUX. Names ending in a dot or a blank are
    // refused because Windows drops those characters, so two entries could end up as one file.
    const char* bad[] = {"..", ".", "", "a\\b", "a/b", "C:x", "x*", "q?", "p|", "<", "\"q\"", "tab\there",
                         "CON", "con.txt", "Nul", "COM1", "lpt9.log", "dot.", "blank ", "AUX .txt"};
    for (const char* name : bad) {
        std::u16string w;
        ASSERT_TRUE(host::DecodeName(name, 0, &w));
        EXPECT_FALSE(wbpkg::IsSafeEntryName(w, nullptr)) << name;
    }
    // Near misses that have to pass: COM10 has two digits, LPT has none, CONFIG only begins like
    // CON, and "..a" is more than its dots.
    const char* good[] = {"a.txt", "COM10", "CONFIG.SYS", "LPT", "..a", ".hidden", "name with blanks.txt", "_x"};
    for (const char* name : good) {
        std::u16string w;
        ASSERT_TRUE(host::DecodeName(name, 0, &w));
        EXPECT_TRUE(wbpkg::IsSafeEntryName(w, nullptr)) << name;
    }
}

TEST(PackageNames, WindowsDeviceAndLengthRulesHoldOnEverySystem) {
    // Superscript digits name ports on Windows; a name holds 255 UTF-16 units.
    const struct { const char* bytes; bool safe; } cases[] = {
        {"COM\xB9", false}, {"lpt\xB2.log", false}, {"LPT\xB3 .txt", false}, {"COM\xB9\xB9", true}, {"x\xB9", true},
    };
    for (const auto& c : cases) {
        std::u16string w;
        ASSERT_TRUE(host::DecodeName(c.bytes, 1252, &w)) << c.bytes;
        EXPECT_EQ(wbpkg::IsSafeEntryName(w, nullptr), c.safe) << c.bytes;
    }
    EXPECT_TRUE(wbpkg::IsSafeEntryName(std::u16string(255, u'n'), nullptr));
    EXPECT_FALSE(wbpkg::IsSafeEntryName(std::u16string(256, u'n'), nullptr));
    // 100 CJK characters: 200 bytes in code page 936, within the stored limit, yet 100 units.
    std::string cjk;
    for (int i = 0; i < 100; ++i) cjk += "\xD6\xD0";
    std::u16string w;
    ASSERT_TRUE(host::DecodeName(cjk, 936, &w));
    EXPECT_TRUE(wbpkg::IsSafeEntryName(w, nullptr));
}

TEST(PackageNames, CodePagesDecodeAsWindowsDoes) {
    // Bytes Windows converts that iconv alone refuses, and a final character
    // that iconv holds back for a combining mark.
    const struct { int codePage; const char* bytes; std::u16string wide; } cases[] = {
        {1252, "a\x81\x8D\x8F\x90\x9D", u"a\u0081\u008D\u008F\u0090\u009D"},
        {932, "\x80", u"\u0080"},
        {936, "\xD6\xD0\xA1\x40", u"\u4E2D\uE4C6"},
        {949, "\xC9\xA1", u"\uE000"},
        {950, "\x81\x40", u"\uEEB8"},
        {1255, "\xE0", u"\u05D0"},
    };
    for (const auto& c : cases) {
        std::u16string w;
        ASSERT_TRUE(host::DecodeName(c.bytes, c.codePage, &w)) << c.codePage;
        EXPECT_EQ(w, c.wide) << c.codePage;
    }
    std::u16string w;
    EXPECT_FALSE(host::DecodeName("\xD6", 936, &w));  // a lead byte without its trail
}

TEST(PackageReader, HostileShapesAreRefused) {
    const auto decode = [](const std::string& b, std::u16string* w) { return host::DecodeName(b, 1252, w); };
    for (const Hostile& h : HostilePackages()) {
        std::vector<RawEntry> entries;
        std::string problem;
        const ReadStatus status = Read(h.bytes, &entries, &problem);
        // Names are checked only when the reader did not refuse, since || stops at the first true
        // side. Damaged alone does not count as refused: such a package still has to fail on its
        // names.
        const bool refused = status == ReadStatus::Refused ||
                             !wbpkg::ValidateNames(entries, decode, &problem, host::UpcaseForOrder);
        EXPECT_TRUE(refused) << h.what;
        EXPECT_FALSE(problem.empty()) << h.what;
        // Whatever the shape, the list never outgrows the records in the package.
        EXPECT_LE(entries.size(), h.bytes.size() / 13) << h.what;
    }
}

TEST(PackageReader, RefusalsNameTheirCause) {
    std::vector<RawEntry> entries;
    std::string problem;
    EXPECT_EQ(Read(SharedListBomb(30), &entries, &problem), ReadStatus::Refused);
    EXPECT_EQ(problem, "two folders share one list");
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(Read(OverlappingFiles(3, 64), &entries, &problem), ReadStatus::Refused);
    EXPECT_NE(problem.find("overlaps"), std::string::npos) << problem;
    // Empty files may share an offset: they take no bytes.
    EXPECT_EQ(Read("ab" + ListBlock({{1, 0, 0x00, "e1"}, {1, 0, 0x00, "e2"}, {0, 2, 0x00, "f"}}, 0) + Trailer(), &entries),
              ReadStatus::Ok);
    // Five nested folders of 259-byte names: no destination can hold the path.
    std::string deep = ListBlock({}, 0);
    // Each round makes all bytes so far the region of one more folder. Each name keeps within 259
    // bytes, but five make 5 * 259 = 1295 before separators, so it takes a check on the joined
    // path to refuse this.
    for (int i = 0; i < 5; ++i) {
        const uint32_t region = uint32_t(deep.size());
        deep += ListBlock({{0, region, 0x80, std::string(259, char('a' + i))}}, 0);
    }
    EXPECT_EQ(Read(deep + Trailer(), &entries, &problem), ReadStatus::Refused);
    EXPECT_NE(problem.find("longer than"), std::string::npos) << problem;
    // Case: the file system's folding, not only ASCII.
    const std::string accented = FolderWithFiles({"\xE9t\xE9.txt", "\xC9T\xC9.TXT"});
    // The reader does not compare names, so the clash comes out only in ValidateNames. 0xE9 and
    // 0xC9 are the small and capital form of one letter in code page 1252; folding A to Z alone
    // would keep them apart.
    ASSERT_EQ(Read(accented, &entries), ReadStatus::Ok);
    const auto cp1252 = [](const std::string& b, std::u16string* w) { return host::DecodeName(b, 1252, w); };
    EXPECT_FALSE(wbpkg::ValidateNames(entries, cp1252, &problem, host::UpcaseForOrder));
    EXPECT_NE(problem.find("the same name"), std::string::npos) << problem;
}

TEST(HostFiles, WritingCreatesOnlyNewFilesAndNeverFollowsLinks) {
    char folder[] = "/tmp/wbhostXXXXXX";
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array.
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder, existing = dir + "/existing", target = dir + "/target", link = dir + "/link";
    std::FILE* f = host::OpenStream(existing, true);
    ASSERT_NE(f, nullptr);
    std::fputs("old", f);
    std::fclose(f);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);  // a dangling link
    EXPECT_EQ(host::OpenStream(existing, true), nullptr);
    EXPECT_EQ(host::OpenStream(link, true), nullptr);
    // An open that followed the dangling link would have created its target.
    EXPECT_FALSE(host::Exists(target));
    std::string content, err;
    ASSERT_TRUE(host::ReadWholeFile(existing, &content, &err));
    EXPECT_EQ(content, "old");
    // Temporary names are fresh each time and made by the call itself.
    std::string a, b;
    ASSERT_TRUE(host::CreateTemporaryFolder(dir + "/out", &a, &err)) << err;
    ASSERT_TRUE(host::CreateTemporaryFolder(dir + "/out", &b, &err)) << err;
    EXPECT_NE(a, b);
    EXPECT_TRUE(host::IsDirectory(a));
    EXPECT_EQ(host::WithoutTrailingSeparators("out//"), "out");
    // The root is nothing but a separator; stripping it would leave an empty path.
    EXPECT_EQ(host::WithoutTrailingSeparators("/"), "/");
    host::RemoveTree(dir);
    EXPECT_FALSE(host::Exists(dir));
}

TEST(PackageNames, TraversalInsideAPackageRefusesIt) {
    const std::string p = "x" + ListBlock({{0, 1, 0x00, ".."}}, 0) + Trailer();
    std::vector<RawEntry> entries;
    ASSERT_EQ(Read(p, &entries), ReadStatus::Ok);
    std::string problem;
    EXPECT_FALSE(wbpkg::ValidateNames(entries, Ascii, &problem));
    EXPECT_NE(problem.find(".."), std::string::npos);
}

TEST(PackageNames, GbkTrailByteIsNotASeparator) {
    // 0x5C is the second byte of this GBK character: a byte scan would see a backslash.
    const std::string gbk = "\xD5\x5C.txt";
    std::u16string wide;
    ASSERT_TRUE(host::DecodeName(gbk, 936, &wide));
    EXPECT_EQ(wide.find(u'\\'), std::u16string::npos);
    EXPECT_TRUE(wbpkg::IsSafeEntryName(wide, nullptr));
    // Encoding has to return the same two bytes, or a name decoded and written again would become
    // another stored name.
    std::string back;
    ASSERT_TRUE(host::EncodeName(wide, 936, &back));
    EXPECT_EQ(back, gbk);
}
