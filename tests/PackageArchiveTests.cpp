/*
 * Feeds package archives to the reader and checks what lands on disk. Bytes built in memory,
 * package files made by wbpack and packages held as program resources take the same path: attach
 * the bytes, read the file list, extract to a temporary folder, then read that folder back into a
 * map of relative path to contents for comparison. The list must be read before extraction, since
 * extraction works from it. Later tests write files singly through CPackagedFiles, which is opened
 * on an archive and its list, told which files to hold back, asked for each one and finally
 * verified. Some tests need programs and packages from the build folder.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <windows.h>
#include <map>
#include <random>
#include <string>
#include "PackageBytes.h"
#include "TestUtil.h"
#include "package/PackageArchive.h"
#include "engine/PackagedFiles.h"

using namespace wbtest;
using namespace pkgbytes;

namespace {

CPackageArchive Attached(const std::string& bytes) {
    // The length is cut to 32 bits, so test packages must stay below 4 GiB.
    CPackageArchive a;
    a.Attach(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()));
    return a;
}

// Every file and folder below `root`, as relative paths with their bytes.
void Snapshot(const std::wstring& root, const std::wstring& rel, std::map<std::wstring, std::string>* out) {
    // Folder keys end in a backslash and hold an empty string, so an empty folder differs from an
    // empty file: "\PackageFiles\Empty\" against "\PackageFiles\zero.bin". Two trees with equal
    // maps have the same names and bytes.
    WIN32_FIND_DATAW data;
    CFindHandle find(FindFirstFileW((root + rel + L"\\*").c_str(), &data));
    // A folder that cannot be listed adds nothing, so a missing root and an empty one give the
    // same empty map. Callers that need the difference must check for it.
    if (!find) return;
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring child = rel + L"\\" + name;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            (*out)[child + L"\\"] = "";
            Snapshot(root, child, out);
        } else {
            // The map entry is made before the read and the result is ignored, so a file that
            // cannot be read still counts as present.
            ReadFileBytes(root + child, &(*out)[child]);
        }
    } while (FindNextFileW(find.Get(), &data));
}

// Cuts each character to one byte, which is enough for failure messages; characters outside ASCII
// come out wrong, so results are compared as wide strings instead.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

}  // namespace

TEST(PackageArchive, ExampleListsAndExtracts) {
    const std::string bytes = Example113();
    CPackageArchive archive = Attached(bytes);
    CPackageEntryList list;
    ASSERT_TRUE(archive.ReadFileList(list));
    ASSERT_EQ(list.size(), 2u);
    // Listed paths start with a backslash, and a folder's path also ends in one, while its name
    // carries neither.
    EXPECT_EQ(list[0].relativePath, L"\\PackageFiles\\Empty\\");
    EXPECT_EQ(list[0].name, L"Empty");
    EXPECT_EQ(list[1].relativePath, L"\\PackageFiles\\a.txt");
    TempDir dir;
    // The empty filter selects the whole list. The destination is passed with its closing
    // backslash here and in the other extractions.
    ASSERT_TRUE(archive.ExtractTo(list, L"", (dir.Path() + L"\\").c_str()));
    std::string abc;
    ASSERT_TRUE(ReadFileBytes(dir / L"PackageFiles\\a.txt", &abc));
    EXPECT_EQ(abc, "abc");
    EXPECT_TRUE(Exists(dir / L"PackageFiles\\Empty"));
}

TEST(PackageArchive, EmptyArchiveAndEmptyList) {
    CPackageArchive empty;
    CPackageEntryList list;
    EXPECT_FALSE(empty.ReadFileList(list));
    // A null pointer with a length of 10 must be refused by the pointer, as the length alone looks
    // usable.
    empty.Attach(nullptr, 10);
    EXPECT_FALSE(empty.ReadFileList(list));
    // A list block without records is a valid package, unlike no package at all: reading succeeds
    // with an empty list, and extracting nothing succeeds too. The null filter stands for no
    // filter.
    const std::string bytes = ListBlock({}, 0) + Trailer();
    CPackageArchive archive = Attached(bytes);
    ASSERT_TRUE(archive.ReadFileList(list));
    EXPECT_TRUE(list.empty());
    TempDir dir;
    EXPECT_TRUE(archive.ExtractTo(list, nullptr, (dir.Path() + L"\\").c_str()));
}

TEST(PackageArchive, FilterMatchesIgnoringCase) {
    std::string p = "<x/><y/>";
    // Each record gives offset, size, flags and name. The data is eight bytes, so the script is
    // bytes 0 to 3 and the other file bytes 4 to 7.
    p += ListBlock({{0, 4, 0x00, "SetupScript.xml"}, {4, 4, 0x00, "Other.txt"}}, 0);
    // Taken after the inner list is appended and before the outer one: the folder record with
    // flags 0x80 has to span both the file data and the list of its children.
    const uint32_t size = uint32_t(p.size());
    p += ListBlock({{0, size, 0x80, "PackageFiles"}}, 0) + Trailer();
    CPackageArchive archive = Attached(p);
    CPackageEntryList list;
    ASSERT_TRUE(archive.ReadFileList(list));
    TempDir dir;
    const std::wstring dest = dir.Path() + L"\\";
    EXPECT_TRUE(archive.ExtractTo(list, L"\\packagefiles\\setupscript.xml", dest.c_str()));
    EXPECT_TRUE(Exists(dir / L"PackageFiles\\SetupScript.xml"));
    EXPECT_FALSE(Exists(dir / L"PackageFiles\\Other.txt"));
    // A filter that matches no record is a failure, so a caller can tell a missing file from one
    // that was extracted.
    EXPECT_FALSE(archive.ExtractTo(list, L"\\PackageFiles\\missing.xml", dest.c_str()));
}

TEST(PackageArchive, UnsafeNameRefusesTheWholePackageBeforeWriting) {
    // In turn: the parent folder, a separator inside a name, a device name, a colon, which Windows
    // reads as a drive or stream mark, and a closing dot, which Windows drops from file names.
    const char* names[] = {"..", "a\\b", "CON", "x:y", "trail."};
    for (const char* name : names) {
        std::string p = "okbad";
        // The valid file comes first, so a reader that gave up only on reaching the bad name could
        // leave one entry in the list; the list must come back empty.
        p += ListBlock({{0, 2, 0x00, "ok.txt"}, {2, 3, 0x00, name}}, 0);
        const uint32_t size = uint32_t(p.size());
        p += ListBlock({{0, size, 0x80, "PackageFiles"}}, 0) + Trailer();
        CPackageArchive archive = Attached(p);
        CPackageEntryList list;
        EXPECT_FALSE(archive.ReadFileList(list)) << name;
        EXPECT_TRUE(list.empty()) << name;
    }
}

TEST(PackageArchive, HostilePackagesAreRefusedBeforeWriting) {
    for (const Hostile& h : HostilePackages()) {
        // The superscript row is spelt in code page 1252.
        if (std::string(h.what).find("1252") != std::string::npos && GetACP() != 1252) continue;
        CPackageArchive archive = Attached(h.bytes);
        CPackageEntryList list;
        const bool read = archive.ReadFileList(list);
        TempDir dir;
        // The refusal may come from the list or from the extraction, which is tried only on a list
        // that was read. Either will do as long as the folder stays empty.
        const bool extracted = read && archive.ExtractTo(list, L"", (dir.Path() + L"\\").c_str());
        EXPECT_FALSE(extracted) << h.what;
        std::map<std::wstring, std::string> written;
        Snapshot(dir.Path(), L"", &written);
        // Folders are entries as well, so even an empty folder left behind fails this.
        EXPECT_TRUE(written.empty()) << h.what;
    }
}

// wbpack on Linux converts names with this table where iconv alone would
// refuse them: every row must be what Windows itself makes of the bytes.
TEST(PackageNames, WbpackCodePageTableMatchesWindows) {
    // A row maps the byte sequences from first to last onto consecutive UTF-16 units, beginning
    // with unit.
    struct Run { uint16_t codePage, first, last, unit; };
    const Run runs[] = {
#include "../tools/wbpack/CodePageExtras.inc"
    };
    for (const Run& r : runs) {
        // Only the two ends of a run are tried; a wrong length or starting unit shows at one of
        // them.
        for (uint16_t sequence : {r.first, r.last}) {
            char bytes[2];
            int length = 0;
            // A sequence above 0xFF is a double-byte character and goes lead byte first: 0x8140
            // becomes 0x81, 0x40. Smaller values are a single byte.
            if (sequence > 0xFF) bytes[length++] = char(sequence >> 8);
            bytes[length++] = char(sequence & 0xFF);
            wchar_t unit[2] = {};
            // With MB_ERR_INVALID_CHARS an undefined sequence returns 0 instead of a substitute
            // character, so a row Windows does not know fails the count below.
            const int n = MultiByteToWideChar(r.codePage, MB_ERR_INVALID_CHARS, bytes, length, unit, 2);
            EXPECT_EQ(n, 1) << r.codePage << " " << sequence;
            EXPECT_EQ(unit[0], wchar_t(r.unit + (sequence - r.first))) << r.codePage << " " << sequence;
        }
    }
}

TEST(PackageArchive, TopLevelFileAndOddFlags) {
    const std::string p = "topodd" + ListBlock({{0, 3, 0x00, "top.txt"}, {3, 3, 0x81, "odd"}}, 0) + Trailer();
    CPackageArchive archive = Attached(p);
    CPackageEntryList list;
    ASSERT_TRUE(archive.ReadFileList(list));
    // The odd record is still listed and does not make the package invalid; extraction passes over
    // it and succeeds.
    ASSERT_EQ(list.size(), 2u);
    TempDir dir;
    ASSERT_TRUE(archive.ExtractTo(list, L"", (dir.Path() + L"\\").c_str()));
    std::string top;
    ASSERT_TRUE(ReadFileBytes(dir / L"top.txt", &top));
    EXPECT_EQ(top, "top");
    EXPECT_FALSE(Exists(dir / L"odd")) << "a top-level record with flags 0x81 is neither file nor folder";
}

TEST(PackageArchive, ChunkBoundariesAndEmptyFiles) {
    std::string data16384(16384, 'a'), data16385(16385, 'b');
    // A distinct last byte shows whether the single byte past 16384 was really written and in its
    // right place.
    data16385.back() = 'z';
    std::string p = data16384 + data16385;
    // The empty file shares offset 0 with the first one, so its size alone must decide that
    // nothing is copied, yet the file has to be created.
    p += ListBlock({{0, 16384, 0x00, "exact.bin"}, {16384, 16385, 0x00, "over.bin"}, {0, 0, 0x00, "zero.bin"}}, 0);
    p += Trailer();
    CPackageArchive archive = Attached(p);
    CPackageEntryList list;
    ASSERT_TRUE(archive.ReadFileList(list));
    TempDir dir;
    ASSERT_TRUE(archive.ExtractTo(list, L"", (dir.Path() + L"\\").c_str()));
    std::string got;
    ASSERT_TRUE(ReadFileBytes(dir / L"exact.bin", &got));
    EXPECT_EQ(got, data16384);
    ASSERT_TRUE(ReadFileBytes(dir / L"over.bin", &got));
    EXPECT_EQ(got, data16385);
    ASSERT_TRUE(ReadFileBytes(dir / L"zero.bin", &got));
    EXPECT_TRUE(got.empty());
}

TEST(PackageArchive, DataOutsideThePackageIsNeverRead) {
    CPackageArchive archive = Attached(Example113());
    // Built by hand, this entry has not been through the checks of ReadFileList. Its range runs
    // from 100 to 1100, and both ways of writing a file are expected to refuse it.
    CPackageEntry forged;
    forged.relativePath = L"forged.bin";
    forged.offset = 100;
    forged.size = 1000;
    forged.flags = 0;
    TempDir dir;
    EXPECT_FALSE(archive.WriteEntryFile(forged, (dir / L"forged.bin").c_str()));
    EXPECT_FALSE(archive.ExtractTo({forged}, L"", (dir.Path() + L"\\").c_str()));
}

// The real program with a package embedded by wbpack: its resource is found
// and extracted with the same files and bytes as the source tree.
TEST(EmbeddedPackage, SetupFindsAndExtractsItsPackage) {
    const std::wstring exe = BinPath(L"setup_pkgtest.exe");
    // Loaded as data, the program's resources can be read without running its code or loading the
    // libraries it imports.
    CModule module(LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    ASSERT_TRUE(module.Valid()) << GetLastError();
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(LoadPackageResource(module.Get(), 170, &bytes, &length));
    std::string fromFile;
    ASSERT_TRUE(ReadFileBytes(BinPath(L"pkgtree.pkg"), &fromFile));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), length), fromFile);
    // FindResourceExW takes the type before the name, so 256 is the type and 170 the name.
    // FindResourceW below takes the name first: 128 is the name and 14 the type.
    HRSRC info = FindResourceExW(module.Get(), MAKEINTRESOURCEW(256), MAKEINTRESOURCEW(170), 2052);
    EXPECT_NE(info, nullptr) << "stored under language 2052";
    EXPECT_NE(FindResourceW(module.Get(), MAKEINTRESOURCEW(128), MAKEINTRESOURCEW(14)), nullptr) << "icon kept";

    CPackageArchive archive;
    archive.Attach(bytes, length);
    CPackageEntryList list;
    ASSERT_TRUE(archive.ReadFileList(list));
    TempDir dir;
    ASSERT_TRUE(archive.ExtractTo(list, L"", (dir.Path() + L"\\").c_str()));
    std::map<std::wstring, std::string> extracted, source;
    Snapshot(dir.Path(), L"", &extracted);
    Snapshot(BinPath(L"pkgtree"), L"", &source);
    // Snapshot also returns an empty map for a missing folder, so this tells an absent source tree
    // from a bad extraction.
    ASSERT_FALSE(source.empty());
    // Equal counts together with the lookups below show that nothing was lost and nothing extra
    // was written.
    EXPECT_EQ(extracted.size(), source.size());
    for (const auto& kv : source) {
        auto it = extracted.find(kv.first);
        ASSERT_NE(it, extracted.end()) << Narrow(kv.first);
        EXPECT_EQ(it->second, kv.second) << Narrow(kv.first);
    }
}

TEST(EmbeddedPackage, CompressedPackageExtractsTheSameTree) {
    CModule module(LoadLibraryExW(BinPath(L"setup_pkgtest_c.exe").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    ASSERT_TRUE(module.Valid()) << GetLastError();
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(LoadPackageResource(module.Get(), 170, &bytes, &length));
    CPackageArchive archive;
    archive.Attach(bytes, length);
    CPackageEntryList list;
    ASSERT_TRUE(archive.ReadFileList(list));
    // Without this, a package that was built stored by mistake would pass the test and prove
    // nothing about decoding.
    ASSERT_TRUE(archive.Info().compressed);
    TempDir dir;
    ASSERT_TRUE(archive.ExtractTo(list, L"", (dir.Path() + L"\\").c_str()));
    std::map<std::wstring, std::string> extracted, source;
    Snapshot(dir.Path(), L"", &extracted);
    Snapshot(BinPath(L"pkgtree"), L"", &source);
    EXPECT_TRUE(extracted == source);

    // The script alone, as an uninstall extracts it: decoded through to the check.
    TempDir only;
    ASSERT_TRUE(archive.ExtractTo(list, L"\\PackageFiles\\SetupScript.xml", (only.Path() + L"\\").c_str()));
    std::map<std::wstring, std::string> one;
    Snapshot(only.Path(), L"", &one);
    EXPECT_EQ(one.size(), 2u) << "the folder and the script";
    EXPECT_EQ(one[L"\\PackageFiles\\SetupScript.xml"], source[L"\\PackageFiles\\SetupScript.xml"]);
    EXPECT_FALSE(archive.ExtractTo(list, L"\\PackageFiles\\missing.xml", (only.Path() + L"\\").c_str()));
}

TEST(PackageArchive, DamagedCompressedPackageLeavesNoFile) {
    std::string good;
    ASSERT_TRUE(ReadFileBytes(BinPath(L"pkgtree_c.pkg"), &good));
    // Late in the stream, after most files were written; and its very last byte.
    for (const double where : {0.75, -1.0}) {
        std::string bad = good;
        // The undamaged package is read first only to learn how long its stream is.
        CPackageArchive probe = Attached(good);
        CPackageEntryList list;
        ASSERT_TRUE(probe.ReadFileList(list));
        const size_t stream = size_t(probe.Info().streamSize);
        // The stream starts at byte 0 of the package, so positions in it index the package
        // directly. A stream of 1000 bytes is hit at 750 and, for the negative marker, at 999.
        // Flipping one bit guarantees that the byte changes.
        bad[where < 0 ? stream - 1 : size_t(stream * where)] ^= 0x04;
        CPackageArchive archive = Attached(bad);
        list.clear();
        ASSERT_TRUE(archive.ReadFileList(list)) << "the list is intact; the data is not";
        TempDir dir;
        EXPECT_FALSE(archive.ExtractTo(list, L"", (dir.Path() + L"\\").c_str())) << where;
        std::map<std::wstring, std::string> left;
        Snapshot(dir.Path(), L"", &left);
        // Folders may stay behind after a failure; their keys end in a backslash, and any other
        // key is a file that should have been removed.
        for (const auto& kv : left)
            EXPECT_EQ(kv.first.back(), L'\\') << "file left behind: " << Narrow(kv.first);
    }
    // The writer's list order is what one pass needs: another order is refused.
    CPackageArchive archive = Attached(good);
    CPackageEntryList list;
    ASSERT_TRUE(archive.ReadFileList(list));
    std::reverse(list.begin(), list.end());
    TempDir dir;
    EXPECT_FALSE(archive.ExtractTo(list, L"", (dir.Path() + L"\\").c_str()));
}

namespace {

// A random tree of files and folders below `root`, the same for a seed.
void MakeRandomTree(unsigned seed, const std::wstring& root, int depth) {
    CreateDirectoryW(root.c_str(), nullptr);
    // Each folder has its own generator, and a subfolder is seeded with a number drawn from its
    // parent's.
    std::minstd_rand rng(seed);
    // Gives 0 to 5 entries. The first draw is 48271 times the seed for small seeds, so seeds 1 to
    // 6 give 1, 2, 3, 4, 5 and 0 entries at the top: the last tree is empty.
    const int count = int(rng() % 6);
    for (int i = 0; i < count; ++i) {
        const std::wstring name = root + L"\\n" + std::to_wstring(i) + (rng() % 2 ? L".bin" : L"");
        // Depths 0 to 2 may branch, so folders at depth 3 hold files alone and the recursion ends.
        // The index in the name keeps siblings apart.
        if (depth < 3 && rng() % 3 == 0) {
            MakeRandomTree(unsigned(rng()), name, depth + 1);
            continue;
        }
        const size_t sizes[] = {0, 1, 100, 16384, 70000};
        // Adding 0 to 2 puts sizes on and just past the base values, such as 16384, 16385 and
        // 16386.
        std::string data(sizes[rng() % 5] + rng() % 3, '\0');
        // About six bytes in seven are a, b or c and the rest arbitrary, so the data compresses
        // without being uniform.
        for (char& c : data) c = char(rng() % 7 == 0 ? rng() : 'a' + rng() % 3);
        WriteFileBytes(name, data);
    }
}

}  // namespace

TEST(PackageArchive, RandomTreesExtractAlikeStoredAndCompressed) {
    // Built by the Windows wbpack, read by the program's reader.
    for (unsigned seed = 1; seed <= 6; ++seed) {
        TempDir dir;
        MakeRandomTree(seed, dir / L"tree", 0);
        std::map<std::wstring, std::string> source;
        // The packages and output folders lie beside the tree, not in it, so they do not become
        // part of the source.
        Snapshot(dir / L"tree", L"", &source);
        for (const wchar_t* option : {L"", L" --compress=1"}) {
            const std::wstring pkg = dir / L"tree.pkg";
            ChildProcess p;
            ASSERT_TRUE(p.Start(BinPath(L"..\\tools\\wbpack\\wbpack.exe"),
                                L"build \"" + (dir / L"tree") + L"\" -o \"" + pkg + L"\"" + option));
            ASSERT_EQ(p.WaitExit(60000), 0u) << seed;
            std::string bytes;
            ASSERT_TRUE(ReadFileBytes(pkg, &bytes));
            CPackageArchive archive = Attached(bytes);
            CPackageEntryList list;
            ASSERT_TRUE(archive.ReadFileList(list)) << seed;
            EXPECT_EQ(archive.Info().compressed, *option != 0);
            // Separate folders, outs and outc, keep files of the stored run from hiding ones the
            // compressed run failed to write.
            const std::wstring out = dir / (std::wstring(L"out") + (*option ? L"c" : L"s"));
            CreateDirectoryW(out.c_str(), nullptr);
            ASSERT_TRUE(archive.ExtractTo(list, L"", (out + L"\\").c_str())) << seed;
            std::map<std::wstring, std::string> extracted;
            Snapshot(out, L"", &extracted);
            EXPECT_TRUE(extracted == source) << "seed " << seed << Narrow(option);
        }
    }
}

TEST(EmbeddedPackage, WindowsBuildOfWbpackWritesTheSameBytes) {
    // Stored and compressed alike: liblzma is the same source on both systems.
    for (const wchar_t* variant : {L"", L"_c"}) {
        TempDir dir;
        ChildProcess p;
        const std::wstring option = *variant ? L" --compress" : L"";
        ASSERT_TRUE(p.Start(BinPath(L"..\\tools\\wbpack\\wbpack.exe"),
                            L"build \"" + BinPath(L"pkgtree") + L"\" -o \"" + (dir / L"win.pkg") + L"\"" + option));
        EXPECT_EQ(p.WaitExit(120000), 0u);
        std::string windows, native;
        ASSERT_TRUE(ReadFileBytes(dir / L"win.pkg", &windows));
        ASSERT_TRUE(ReadFileBytes(BinPath((std::wstring(L"pkgtree") + variant + L".pkg").c_str()), &native));
        EXPECT_EQ(windows.size(), native.size());
        // Compared as a truth value, so a mismatch does not print both whole packages.
        EXPECT_TRUE(windows == native) << "a package built on Windows equals one built on Linux" << Narrow(variant);
    }
}

TEST(EmbeddedPackage, WindowsBuildOfWbpackChecksAlike) {
    // The Windows wbpack reports a script's defects as the Linux one did at build time.
    TempDir dir;
    const std::wstring out = dir / L"check.txt";
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    ChildProcess p;
    // The shell is needed for the redirection. The outer pair of quotes is there for cmd to strip:
    // after /c it removes the first and last quote of such a line and leaves the quoted paths
    // inside whole.
    ASSERT_TRUE(p.Start(std::wstring(system) + L"\\cmd.exe",
                        L"/c \"\"" + BinPath(L"..\\tools\\wbpack\\wbpack.exe") + L"\" check \"" +
                            BinPath(L"agree_required") + L"\" > \"" + out + L"\"\""));
    EXPECT_EQ(p.WaitExit(60000), 1u) << "errors";
    std::string windows, native;
    ASSERT_TRUE(ReadFileBytes(out, &windows));
    ASSERT_TRUE(ReadFileBytes(BinPath(L"agree_required.check"), &native));
    // Windows text output ends lines with CR LF and the report made on Linux with LF alone.
    windows.erase(std::remove(windows.begin(), windows.end(), '\r'), windows.end());
    EXPECT_EQ(windows, native);
}

TEST(SetupProgram, RunsWithAnEmbeddedPackage) {
    for (const wchar_t* installer : {L"setup_pkgtest.exe", L"setup_pkgtest_c.exe"}) {
        TempDir dir;
        const std::wstring exe = dir / L"setup.exe";
        ASSERT_TRUE(CopyFileW(BinPath(installer).c_str(), exe.c_str(), FALSE));
        ChildProcess p;
        // Loading as data does not show that the program can start; this run has the system loader
        // accept the file with its added resource.
        ASSERT_TRUE(p.Start(exe, L"/S"));
        EXPECT_EQ(p.WaitExit(60000), 0u) << "the rewritten program still loads and runs: " << Narrow(installer);
    }
}

namespace {

bool IsScript(const std::wstring& path) { return path.find(L"\\PackageFiles\\SetupScript.xml") != std::wstring::npos; }

// The package's files read as a run reads them, with every file but the
// script deferred, or only those below PackageFiles\data: what the run does
// not defer is in the work folder, each deferred file is an empty place
// holder until it is asked for.
struct DeferredRun {
    // Members are destroyed in reverse order, so the file reader goes first, then the work folder,
    // and the package bytes last. Keep that order when adding members.
    std::string bytes;
    CPackageArchive archive;
    CPackageEntryList list;
    TempDir work;
    CPackagedFiles files;
    // Full paths in the work folder, in the order WorkPaths gives them, whereas expected is keyed
    // by relative path.
    std::vector<std::wstring> deferred;
    std::map<std::wstring, std::string> expected;  // relative path -> bytes

    // Must succeed before Prepare is called. It records the expected contents, chooses the files
    // to defer and writes the script, leaving the other files to Prepare.
    bool Open(const wchar_t* package, bool dataOnly, bool damageLate = false) {
        if (!ReadFileBytes(BinPath(package), &bytes)) return false;
        archive = Attached(bytes);
        if (!archive.ReadFileList(list)) return false;
        // This full extraction is deleted on return; its contents live on in the map.
        TempDir reference;
        if (!archive.ExtractTo(list, L"", (reference.Path() + L"\\").c_str())) return false;
        Snapshot(reference.Path(), L"", &expected);
        // The archive is already attached to this string, and the damage is meant to reach it
        // through that buffer. It has to follow the reference extraction, which would otherwise
        // fail.
        if (damageLate) bytes[size_t(archive.Info().streamSize * 3 / 4)] ^= 0x04;  // after the script
        files.Open(archive, list, work.Path() + L"\\");
        for (const std::wstring& path : files.WorkPaths())
            if (dataOnly ? path.find(L"\\PackageFiles\\data\\") != std::wstring::npos : !IsScript(path))
                deferred.push_back(path);
        return files.WriteOne(L"\\PackageFiles\\SetupScript.xml") == WB_OK;
    }
    // Keeps the leading backslash, so "C:\w\PackageFiles\a.txt" with work folder "C:\w" becomes
    // "\PackageFiles\a.txt", a key of expected. The path must lie below the work folder.
    std::wstring Relative(const std::wstring& workPath) const { return workPath.substr(work.Path().size()); }
};

}  // namespace

TEST(PackagedFiles, DeferredFilesGoStraightToTheirTargetsInAnyOrder) {
    for (const wchar_t* package : {L"pkgtree.pkg", L"pkgtree_c.pkg"}) {
        for (const bool dataOnly : {false, true}) {
            SCOPED_TRACE(Narrow(package) + (dataOnly ? " data deferred" : " all deferred"));
            DeferredRun run;
            ASSERT_TRUE(run.Open(package, dataOnly));
            const bool compressed = run.archive.Info().compressed;
            ASSERT_EQ(run.files.Prepare(run.deferred), WB_OK);
            ASSERT_GE(run.deferred.size(), 4u);
            // Files after the deferred ones in the stream (top-level and _under.txt)
            // are wanted in the work folder: a compressed package writes what it passes.
            const unsigned passedAtPrepare = compressed && dataOnly ? unsigned(run.deferred.size()) : 0u;
            EXPECT_EQ(run.files.PassedOver(), passedAtPrepare);
            std::map<std::wstring, std::string> inWork;
            Snapshot(run.work.Path(), L"", &inWork);
            for (const auto& kv : run.expected) {
                ASSERT_EQ(inWork.count(kv.first), 1u) << Narrow(kv.first);
                if (kv.first.back() == L'\\') continue;
                // A place holder is expected only for a deferred file that Prepare has not passed;
                // once it has passed them, they hold their real bytes like the others.
                const bool held = !passedAtPrepare &&
                                  std::count(run.deferred.begin(), run.deferred.end(), run.work.Path() + kv.first);
                EXPECT_EQ(inWork[kv.first], held ? std::string() : kv.second) << Narrow(kv.first);
            }
            // Asked for last-first: a compressed package writes what it passes into the work folder.
            TempDir dest;
            // Last-first is the hardest order for a stream read once: the first request has to go
            // past every other deferred file.
            std::vector<std::wstring> order(run.deferred.rbegin(), run.deferred.rend());
            for (size_t i = 0; i < order.size(); ++i) {
                const std::wstring key = SourcePathKey(order[i].c_str());
                const std::wstring target = dest.Path() + L"\\f" + std::to_wstring(i);
                const std::string want = run.expected[run.Relative(order[i])];
                // With all files deferred in a compressed package, only the first request finds
                // its file pending; with data alone deferred, Prepare has already written them
                // all. A stored package reaches each file directly, so none may be written in
                // place there.
                if (!run.files.IsPending(key)) {
                    ASSERT_TRUE(compressed && (i > 0 || passedAtPrepare)) << "only a passed file is written in place";
                    std::string inPlace;
                    ASSERT_TRUE(ReadFileBytes(order[i], &inPlace));
                    EXPECT_EQ(inPlace, want) << Narrow(order[i]);
                    continue;
                }
                ASSERT_EQ(run.files.WriteTo(key, target.c_str()), WB_OK) << Narrow(order[i]);
                std::string got;
                ASSERT_TRUE(ReadFileBytes(target, &got));
                EXPECT_EQ(got, want) << Narrow(order[i]);
                EXPECT_FALSE(Exists(order[i])) << "its place holder goes with it";
                EXPECT_FALSE(run.files.IsPending(key));
            }
            // Of four deferred files the first request would pass three, hence one less than the
            // count.
            if (compressed && !dataOnly) EXPECT_EQ(run.files.PassedOver(), unsigned(order.size() - 1));
            EXPECT_EQ(run.files.Verify(), WB_OK);
        }
    }
}

TEST(PackagedFiles, DamagedCompressedDataFailsItsRun) {
    DeferredRun run;
    ASSERT_TRUE(run.Open(L"pkgtree_c.pkg", false, true)) << "the script opens the stream, before the damage";
    ASSERT_EQ(run.files.Prepare(run.deferred), WB_OK);
    // Every deferred file asked for in order: the damage shows at the latest
    // with the stream's end, and the file that met it is not left behind.
    TempDir dest;
    WBRESULT last = WB_OK;
    std::wstring failedTarget;
    for (size_t i = 0; i < run.deferred.size() && last == WB_OK; ++i) {
        // Set before the attempt, so after the loop it names the file whose writing failed.
        failedTarget = dest.Path() + L"\\f" + std::to_wstring(i);
        last = run.files.WriteTo(SourcePathKey(run.deferred[i].c_str()), failedTarget.c_str());
    }
    // If every write went through, the damage must show in Verify; otherwise the failed write is
    // itself the proof, and its target must be gone.
    ASSERT_NE(last == WB_OK ? run.files.Verify() : last, WB_OK);
    if (last != WB_OK) EXPECT_FALSE(Exists(failedTarget));
}
