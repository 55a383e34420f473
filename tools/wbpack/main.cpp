// wbpack: makes packages from folders, lists and extracts them, and embeds
// them into the setup program, on Linux or Windows alike.
#include "HostFs.h"
#include "PeResources.h"
#include "Extract.h"
#include "ScriptCheck.h"
#include "package/PackageFormat.h"
#include "package/PackageWriter.h"
#include "package/PackedWriter.h"
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#endif

namespace {

constexpr uint16_t kPackageType = 256, kPackageId = 170, kPackageLanguage = 2052;

struct Options {
    std::string command;
    std::vector<std::string> positional;
    std::string output;
    int codePage = 0;
    bool json = false;
    bool noCheck = false;
    bool compress = false;
    wbpkg::PackOptions pack;
    std::string badOption;  // said in one line rather than with the usage
};

int Usage() {
    std::fputs(
        "usage:\n"
        "  wbpack build SOURCE -o PACKAGE [--compress[=LEVEL]] [--codepage N] [--no-check]\n"
        "  wbpack list PACKAGE|SETUP.EXE [--json] [--codepage N]\n"
        "  wbpack extract PACKAGE|SETUP.EXE DEST [--codepage N]\n"
        "  wbpack embed PROGRAM.EXE PACKAGE|SOURCE -o SETUP.EXE [--compress[=LEVEL]] [--codepage N] [--no-check]\n"
        "  wbpack check SOURCE|PACKAGE|SETUP.EXE [--json] [--codepage N]\n"
        "build and embed check the script first and refuse one with errors (--no-check skips it).\n"
        "--compress stores the files as one xz stream (LZMA2, dictionary at most 16 MiB);\n"
        "LEVEL is 0 to 9, with e for extreme (default 9e). Without it files are stored as they are.\n"
        "Names are stored in the target's ANSI code page: plain ASCII needs no option,\n"
        "--codepage (for example 936 or 1252) converts other names.\n",
        stderr);
    return 2;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "wbpack: %s\n", message.c_str());
    return 1;
}

bool ParseOptions(int argc, char** argv, Options* o) {
    if (argc < 2) return false;
    o->command = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-o" && i + 1 < argc) {
            o->output = argv[++i];
        } else if (a == "--codepage" && i + 1 < argc) {
            char* end = nullptr;
            o->codePage = int(std::strtol(argv[++i], &end, 10));
            if (!end || *end || o->codePage < 0) return false;
        } else if (a == "--json") {
            o->json = true;
        } else if (a == "--no-check") {
            o->noCheck = true;
        } else if (a == "--compress" || a.compare(0, 11, "--compress=") == 0) {
            o->compress = true;
            if (!wbpkg::ParsePackLevel(a.size() > 11 ? a.substr(11) : "", &o->pack))
                o->badOption = a + ": the level is 0 to 9, with e for extreme (9e without a level)";
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            return false;
        } else {
            o->positional.push_back(a);
        }
    }
    return true;
}

// Reads a source folder into the writing order: children ordered by their
// upper-cased names, as NTFS enumerates them, so Linux and Windows agree.
bool ScanFolder(const std::string& folder, int codePage, std::vector<wbpkg::SourceNode>* out, std::string* err) {
    std::vector<host::DirItem> items;
    if (!host::ListDirectory(folder, &items, err)) return false;
    struct Child { std::u16string key, wide; host::DirItem item; };
    std::vector<Child> children;
    for (const host::DirItem& item : items) {
        const std::u16string wide = host::Utf8ToUtf16(item.name);
        children.push_back({host::UpcaseForOrder(wide), wide, item});
    }
    std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) {
        return a.key != b.key ? a.key < b.key : a.wide < b.wide;
    });
    for (const Child& c : children) {
        const std::string path = host::JoinPath(folder, c.item.name);
        std::string why;
        if (!c.item.folder && !c.item.regular) return (*err = path + ": not a regular file or folder", false);
        if (!wbpkg::IsSafeEntryName(c.wide, &why)) return (*err = path + ": not allowed as a file name: " + why, false);
        wbpkg::SourceNode node;
        if (!host::EncodeName(c.wide, codePage, &node.storedName))
            return (*err = path + ": the name cannot be stored in " +
                           (codePage ? "code page " + std::to_string(codePage) : std::string("ASCII (use --codepage)")),
                    false);
        if (node.storedName.size() > wbpkg::kMaxNameBytes)
            return (*err = path + ": the name is longer than 259 bytes", false);
        node.folder = c.item.folder;
        node.hostPath = path;
        node.size = c.item.size;
        if (node.folder && !ScanFolder(path, codePage, &node.children, err)) return false;
        out->push_back(std::move(node));
    }
    return true;
}

bool BuildPackage(const Options& o, const std::string& source, const wbpkg::ByteSink& sink, std::string* err) {
    if (!host::IsDirectory(source)) return (*err = source + ": not a folder", false);
    std::vector<wbpkg::SourceNode> roots;
    if (!ScanFolder(source, o.codePage, &roots, err)) return false;
    auto content = [err](const wbpkg::SourceNode& file, const wbpkg::ByteSink& out) {
        return host::StreamFile(file.hostPath, out, err);
    };
    return wbpkg::WritePackage(roots, content, sink, err, o.compress ? &o.pack : nullptr);
}

// Where the package lies in a mapped package file or setup program, read in
// place: only the headers and the list blocks are touched.
bool LocatePackage(const std::string& input, const host::MappedFile& map, uint64_t* start, uint64_t* length,
                   std::string* err) {
    const uint8_t* d = map.Data();
    // A package whose first file is a program starts with MZ too: its end tells.
    if (map.Size() < 2 || d[0] != 'M' || d[1] != 'Z' ||
        wbpkg::ReadTrailerKind(d, size_t(map.Size())) != wbpkg::TrailerKind::None) {
        *start = 0;
        *length = map.Size();
        return true;
    }
    wbpe::PeImage image;
    wbpe::ResourceTree tree;
    if (!image.ParseView(reinterpret_cast<const char*>(d), size_t(map.Size()), err) ||
        !image.ReadResources(&tree, err, false))
        return (*err = input + ": " + *err, false);
    auto type = tree.find(wbpe::ResourceKey::Id(kPackageType));
    if (type != tree.end()) {
        auto name = type->second.find(wbpe::ResourceKey::Id(kPackageId));
        if (name != type->second.end() && !name->second.empty()) {
            *start = name->second.begin()->second.fileOffset;
            *length = name->second.begin()->second.size;
            return true;
        }
    }
    *err = input + ": the program carries no package";
    return false;
}

// The entries as the setup program reads them; any damage is an error here.
bool ReadChecked(const uint8_t* bytes, size_t size, int codePage, std::vector<wbpkg::RawEntry>* entries,
                 std::string* err, bool* damaged, wbpkg::PackageInfo* info) {
    const auto decode = [codePage](const std::string& b, std::u16string* w) { return host::DecodeName(b, codePage, w); };
    const wbpkg::ReadStatus status = wbpkg::ReadEntries(bytes, size, entries, err, info);
    *damaged = status == wbpkg::ReadStatus::Damaged;
    if (status == wbpkg::ReadStatus::Refused) return false;
    if (!wbpkg::ValidateNames(*entries, decode, err)) {
        if (!codePage && err->find("code page") != std::string::npos) *err += " (try --codepage N)";
        return false;
    }
    return true;
}

const char kScriptLabel[] = "PackageFiles/SetupScript.xml";
const char kScriptPath[] = "\\PACKAGEFILES\\SETUPSCRIPT.XML";

// The script and the file list of a product folder; false when it holds no script.
bool ScriptFromFolder(const std::string& folder, const std::string& relative, wbcheck::Input* in, bool* found,
                      std::string* err) {
    std::vector<host::DirItem> items;
    if (!host::ListDirectory(host::JoinPath(folder, relative), &items, err)) return false;
    for (const host::DirItem& item : items) {
        const std::string rel = relative.empty() ? item.name : relative + "/" + item.name;
        std::string backslashed = rel;
        std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
        wbcheck::AddPackagePath(in, backslashed, item.folder);
        if (item.folder && !ScriptFromFolder(folder, rel, in, found, err)) return false;
        if (!item.folder && "\\" + wbcheck::UpperAscii(backslashed) == kScriptPath) {
            if (!host::ReadWholeFile(host::JoinPath(folder, rel), &in->script, err)) return false;
            *found = true;
        }
    }
    in->haveFiles = true;
    return true;
}

// The script and the file list of a package held in memory or mapped.
bool ScriptFromPackage(const uint8_t* data, size_t length, const wbpkg::PackageInfo& info,
                       const std::vector<wbpkg::RawEntry>& entries, int codePage, wbcheck::Input* in, std::string* err) {
    size_t script = entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
        const wbpkg::RawEntry& e = entries[i];
        const bool folder = (e.flags & wbpkg::kFolderFlag) != 0;
        const std::string path = wbtool::RelativePath(e, codePage);
        wbcheck::AddPackagePath(in, path, folder);
        if (!folder && wbcheck::UpperAscii((path.empty() || path[0] != '\\') ? "\\" + path : path) == kScriptPath)
            script = i;
    }
    in->haveFiles = true;
    if (script == entries.size()) return false;
    return wbtool::ReadEntryData(data, length, info, entries, script, &in->script, err);
}

// Prints the diagnostics; true when the script has errors.
bool Report(const wbcheck::Input& in, bool json, std::FILE* to) {
    const std::vector<wbcheck::Diagnostic> list = wbcheck::CheckScript(in);
    const std::string text = json ? wbcheck::FormatJson(kScriptLabel, list) : wbcheck::FormatText(kScriptLabel, list);
    std::fputs(text.c_str(), to);
    return wbcheck::HasErrors(list);
}

// The check that build and embed run before they write anything: a product
// folder whose script has errors is refused; one without a script is a plain package.
bool FolderPassesCheck(const Options& o, const std::string& folder, std::string* err) {
    if (o.noCheck || !host::IsDirectory(folder)) return true;
    wbcheck::Input in;
    bool found = false;
    if (!ScriptFromFolder(folder, "", &in, &found, err)) return false;
    if (found && Report(in, false, stderr)) return (*err = "the script has errors (--no-check writes anyway)", false);
    return true;
}

int CommandCheck(const Options& o) {
    if (o.positional.size() != 1) return Usage();
    const std::string& path = o.positional[0];
    std::string err;
    wbcheck::Input in;
    bool found = false;
    if (host::IsDirectory(path)) {
        if (!ScriptFromFolder(path, "", &in, &found, &err)) return (Fail(err), 2);
    } else {
        host::MappedFile map;
        uint64_t start = 0, length = 0;
        std::vector<wbpkg::RawEntry> entries;
        wbpkg::PackageInfo info;
        bool damaged = false;
        if (!map.Open(path, &err) || !LocatePackage(path, map, &start, &length, &err) ||
            !ReadChecked(map.Data() + start, size_t(length), o.codePage, &entries, &err, &damaged, &info) || damaged)
            return (Fail(err), 2);
        found = ScriptFromPackage(map.Data() + start, size_t(length), info, entries, o.codePage, &in, &err);
        if (!found && !err.empty()) return (Fail(path + ": " + err), 2);
    }
    if (!found) return Fail(path + ": no PackageFiles\\SetupScript.xml");
    return Report(in, o.json, stdout) ? 1 : 0;
}

int CommandBuild(const Options& o) {
    if (o.positional.size() != 1 || o.output.empty()) return Usage();
    host::AtomicFile out;
    std::string err;
    if (!FolderPassesCheck(o, o.positional[0], &err)) return Fail(err);
    if (!out.Open(o.output, &err)) return Fail(err);
    if (!BuildPackage(o, o.positional[0], [&out](const void* b, size_t n) { return out.Write(b, n); }, &err))
        return Fail(err);
    if (!out.Commit(&err)) return Fail(err);
    return 0;
}

// One closing line, marked as a comment for scripts that read the entry lines.
void PrintSummary(const wbpkg::PackageInfo& info, uint64_t length, const std::vector<wbpkg::RawEntry>& entries) {
    uint64_t files = 0;
    for (const wbpkg::RawEntry& e : entries)
        if (!(e.flags & wbpkg::kFolderFlag)) files += e.size;
    if (!info.compressed) {
        std::printf("# stored package: %llu bytes, %llu bytes of files\n", static_cast<unsigned long long>(length),
                    static_cast<unsigned long long>(files));
        return;
    }
    std::printf("# compressed package (xz, LZMA2%s, %u KiB dictionary): %llu bytes, %llu bytes of files extracted; "
                "offsets count in the extracted data\n",
                (info.filters & wbpkg::kPackedX86Filter) ? " with the x86 filter" : "", info.dictionarySize / 1024,
                static_cast<unsigned long long>(length), static_cast<unsigned long long>(files));
}

int CommandList(const Options& o) {
    if (o.positional.size() != 1) return Usage();
    std::string err;
    std::vector<wbpkg::RawEntry> entries;
    bool damaged = false;
    host::MappedFile map;
    uint64_t start = 0, length = 0;
    wbpkg::PackageInfo info;
    if (!map.Open(o.positional[0], &err) || !LocatePackage(o.positional[0], map, &start, &length, &err)) return Fail(err);
    if (!ReadChecked(map.Data() + start, size_t(length), o.codePage, &entries, &err, &damaged, &info)) return Fail(err);
    if (o.json) std::fputs("[", stdout);
    for (size_t i = 0; i < entries.size(); ++i) {
        const wbpkg::RawEntry& e = entries[i];
        const std::string path = wbtool::RelativePath(e, o.codePage);
        if (o.json) {
            std::printf("%s{\"path\": %s, \"size\": %u, \"offset\": %llu, \"flags\": %u}", i ? ", " : "",
                        wbcheck::JsonString(path).c_str(), e.size, static_cast<unsigned long long>(e.offset), e.flags);
        } else {
            std::printf("%s\t%u\t%llu\t0x%02X\n", path.c_str(), e.size, static_cast<unsigned long long>(e.offset), e.flags);
        }
    }
    if (o.json) std::fputs("]\n", stdout);
    else PrintSummary(info, length, entries);
    if (damaged) return Fail("the package is damaged: " + err);
    return 0;
}

int CommandExtract(const Options& o) {
    if (o.positional.size() != 2) return Usage();
    const std::string dest = o.positional[1];
    std::string err;
    std::vector<wbpkg::RawEntry> entries;
    bool damaged = false;
    // The package is read in place and each file copied straight from the
    // input through one bounded buffer: memory does not grow with its size.
    host::MappedFile map;
    uint64_t start = 0, length = 0;
    wbpkg::PackageInfo info;
    if (!map.Open(o.positional[0], &err) || !LocatePackage(o.positional[0], map, &start, &length, &err)) return Fail(err);
    if (!ReadChecked(map.Data() + start, size_t(length), o.codePage, &entries, &err, &damaged, &info)) return Fail(err);
    if (damaged) return Fail("the package is damaged: " + err);
    std::FILE* input = host::OpenStream(o.positional[0], false);
    if (!input) return Fail("cannot open " + o.positional[0]);
    struct Closer { std::FILE* f; ~Closer() { std::fclose(f); } } closer{input};
    const wbtool::ContentReader read = [input, start, length](uint64_t offset, uint32_t size, const wbtool::ByteSink& sink) {
        return offset + size <= length && host::CopyFileRange(input, start + offset, size, sink);
    };
    std::vector<host::DirItem> existing;
    if (host::Exists(dest) && (!host::IsDirectory(dest) || !host::ListDirectory(dest, &existing, &err) || !existing.empty()))
        return Fail(dest + ": exists and is not an empty folder");
    // Everything lands in a temporary folder first, which becomes DEST at the end.
    const std::string temp = host::TemporarySibling(dest);
    if (!host::MakeDirectories(temp, &err)) return Fail(err);
    // A compressed package's stream is decoded from the mapped input in one pass.
    const bool extracted = info.compressed ? wbtool::ExtractEntries(map.Data() + start, size_t(length), info, entries,
                                                                    o.codePage, temp, &err)
                                           : wbtool::ExtractEntries(read, entries, o.codePage, temp, &err);
    if (!extracted) {
        host::RemoveTree(temp);
        return Fail(err);
    }
    if (host::Exists(dest)) host::RemoveTree(dest);  // the empty folder
    if (!host::RenamePath(temp, dest, &err)) {
        host::RemoveTree(temp);
        return Fail(err);
    }
    return 0;
}

int CommandEmbed(const Options& o) {
    if (o.positional.size() != 2 || o.output.empty()) return Usage();
    std::string program, package, err;
    if (!host::ReadWholeFile(o.positional[0], &program, &err)) return Fail(err);
    const std::string& input = o.positional[1];
    if (!FolderPassesCheck(o, input, &err)) return Fail(err);
    if (host::IsDirectory(input)) {
        if (!BuildPackage(o, input, [&package](const void* b, size_t n) {
                package.append(static_cast<const char*>(b), n);
                return true;
            }, &err))
            return Fail(err);
    } else if (!host::ReadWholeFile(input, &package, &err)) {
        return Fail(err);
    }
    if (o.compress && !host::IsDirectory(input))
        return Fail(input + ": --compress builds from a folder; build the package with --compress instead");
    std::vector<wbpkg::RawEntry> entries;
    wbpkg::PackageInfo info;
    bool damaged = false;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(package.data());
    if (!ReadChecked(bytes, package.size(), o.codePage, &entries, &err, &damaged, &info))
        return Fail(input + ": " + err);
    if (damaged) return Fail(input + ": the package is damaged: " + err);
    if (!o.noCheck && !host::IsDirectory(input)) {
        wbcheck::Input in;
        const bool found = ScriptFromPackage(bytes, package.size(), info, entries, o.codePage, &in, &err);
        if (!found && !err.empty()) return Fail(input + ": " + err);
        if (found && Report(in, false, stderr))
            return Fail(input + ": the script has errors (--no-check writes anyway)");
    }

    wbpe::PeImage image;
    wbpe::ResourceTree tree;
    if (!image.Parse(std::move(program), &err) || !image.ReadResources(&tree, &err)) return Fail(o.positional[0] + ": " + err);
    auto& languages = tree[wbpe::ResourceKey::Id(kPackageType)][wbpe::ResourceKey::Id(kPackageId)];
    languages.clear();  // a package already there is replaced
    languages[kPackageLanguage].bytes = std::move(package);
    std::string result;
    if (!image.WithResources(tree, &result, &err)) return Fail(o.positional[0] + ": " + err);
    if (image.Signed())
        std::fprintf(stderr, "wbpack: %s was signed; its signature would no longer match and is dropped: sign %s\n",
                     o.positional[0].c_str(), o.output.c_str());
    host::AtomicFile out;
    if (!out.Open(o.output, &err) || !out.Write(result.data(), result.size()) || !out.Commit(&err))
        return Fail(err.empty() ? "cannot write " + o.output : err);
    return 0;
}

int Run(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, &o)) return Usage();
    if (!o.badOption.empty()) return (Fail(o.badOption), 2);
    if (o.command == "build") return CommandBuild(o);
    if (o.command == "list") return CommandList(o);
    if (o.command == "extract") return CommandExtract(o);
    if (o.command == "embed") return CommandEmbed(o);
    if (o.command == "check") return CommandCheck(o);
    return Usage();
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        std::u16string w;
        for (const wchar_t* p = argv[i]; *p; ++p) w.push_back(char16_t(*p));
        args.push_back(host::Utf16ToUtf8(w));
    }
    std::vector<char*> ptrs;
    for (std::string& a : args) ptrs.push_back(&a[0]);
    return Run(argc, ptrs.data());
}
#else
int main(int argc, char** argv) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    return Run(argc, argv);
}
#endif
