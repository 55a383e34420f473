// wbpack: makes packages from folders, lists and extracts them, and embeds
// them into the setup program, on Linux or Windows alike.
#include "HostFs.h"
#include "PeResources.h"
#include "Extract.h"
#include "ScriptCheck.h"
#include "ScriptInit.h"
#include "package/PackageChecksum.h"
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
    bool help = false;
    std::string product, publisher, version, productCode;  // init's names
    wbpkg::PackOptions pack;
    std::string badOption;  // said in one line rather than with the usage
};

const char kUsage[] =
        "usage:\n"
        "  wbpack init FOLDER [--product NAME] [--publisher NAME] [--version 1.0.0.0] [--product-code {GUID}]\n"
        "              [--codepage N]\n"
        "  wbpack build SOURCE -o PACKAGE [--compress[=LEVEL]] [--codepage N] [--no-check]\n"
        "  wbpack list PACKAGE|SETUP.EXE [--json] [--codepage N]\n"
        "  wbpack extract PACKAGE|SETUP.EXE DEST [--codepage N]\n"
        "  wbpack embed PROGRAM.EXE PACKAGE|SOURCE -o SETUP.EXE [--compress[=LEVEL]] [--codepage N] [--no-check]\n"
        "  wbpack check SOURCE|PACKAGE|SETUP.EXE [--json] [--codepage N]\n"
        "build and embed check the script first and refuse one with errors (--no-check skips it).\n"
        "--compress stores the files as one xz stream (LZMA2, dictionary at most 16 MiB);\n"
        "LEVEL is 0 to 9, with e for extreme (default 9e). Without it files are stored as they are.\n"
        "Names are stored in the target's ANSI code page: plain ASCII needs no option,\n"
        "--codepage (for example 936 or 1252) converts other names.\n"
        "init writes FOLDER/PackageFiles/SetupScript.xml, a script that installs the files of FOLDER\n"
        "(its PackageFiles folder aside) below Program Files\\PUBLISHER\\PRODUCT and removes them on\n"
        "uninstall; it never replaces a script. PRODUCT defaults to the folder's name; a new product\n"
        "code is made unless given (keep one product's code from version to version).\n";

// Asked for: the usage on standard output. A command line that is not one: on standard error.
int Usage(bool asked = false) {
    std::fputs(kUsage, asked ? stdout : stderr);
    return asked ? 0 : 2;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "wbpack: %s\n", message.c_str());
    return 1;
}

bool ParseOptions(int argc, char** argv, Options* o) {
    if (argc < 2) return false;
    o->command = argv[1];
    // "help" as the command, or --help and -h anywhere; never a path named help.
    o->help = o->command == "help";
    for (int i = 1; i < argc; ++i) o->help |= std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0;
    if (o->help) return true;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-o" && i + 1 < argc) {
            o->output = argv[++i];
        } else if (a == "--product" && i + 1 < argc) {
            o->product = argv[++i];
        } else if (a == "--publisher" && i + 1 < argc) {
            o->publisher = argv[++i];
        } else if (a == "--version" && i + 1 < argc) {
            o->version = argv[++i];
        } else if (a == "--product-code" && i + 1 < argc) {
            o->productCode = argv[++i];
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
    for (size_t i = 0; i < children.size(); ++i) {
        const Child& c = children[i];
        const std::string path = host::JoinPath(folder, c.item.name);
        std::string why;
        // Sorted by the key, names that Windows would take for one lie side by side.
        if (i > 0 && children[i - 1].key == c.key)
            return (*err = path + ": Windows takes it for " + children[i - 1].item.name + " (names differ only in case)",
                    false);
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

// The product's script in a scanned tree, or null.
const wbpkg::SourceNode* FindScript(const std::vector<wbpkg::SourceNode>& roots) {
    for (const wbpkg::SourceNode& top : roots) {
        if (!top.folder || wbcheck::UpperAscii(top.storedName) != "PACKAGEFILES") continue;
        for (const wbpkg::SourceNode& child : top.children)
            if (!child.folder && wbcheck::UpperAscii(child.storedName) == "SETUPSCRIPT.XML") return &child;
    }
    return nullptr;
}

bool BuildPackage(const Options& o, const std::string& source, const wbpkg::ByteSink& sink, std::string* err) {
    if (!host::IsDirectory(source)) return (*err = source + ": not a folder", false);
    std::vector<wbpkg::SourceNode> roots;
    if (!ScanFolder(source, o.codePage, &roots, err)) return false;
    auto content = [err](const wbpkg::SourceNode& file, const wbpkg::ByteSink& out) {
        return host::StreamFile(file.hostPath, out, err);
    };
    // Each compression candidate's stream waits on disk beside the output,
    // so memory holds the encoders only, whatever the size of the data.
    wbpkg::PackOptions pack = o.pack;
    const std::string beside = o.output.empty() ? source : o.output;
    pack.spill = [beside] { return host::ScratchFile(beside); };
    pack.first = FindScript(roots);
    // Every byte written goes into the checksum that ends the package.
    uint64_t crc = 0;
    const wbpkg::ByteSink summed = [&sink, &crc](const void* b, size_t n) {
        crc = wbpkg::PackageChecksum(static_cast<const uint8_t*>(b), n, crc);
        return sink(b, n);
    };
    if (!wbpkg::WritePackage(roots, content, summed, err, o.compress ? &pack : nullptr)) return false;
    const std::string trailer = wbpkg::ChecksumTrailerBytes(crc);
    return sink(trailer.data(), trailer.size()) || (*err = "cannot write the package's checksum", false);
}

// Where the package lies in a mapped package file or setup program, read in
// place: only the headers and the list blocks are touched. A program is read
// from its resource, as the setup program reads itself, also when the
// package's end happens to end the file; anything else that ends with a
// package marker is a bare package, whatever its first bytes.
bool LocatePackage(const std::string& input, const host::MappedFile& map, uint64_t* start, uint64_t* length,
                   std::string* err) {
    const uint8_t* d = map.Data();
    const size_t size = size_t(map.Size());
    const bool startsLikeProgram = size >= 2 && d[0] == 'M' && d[1] == 'Z';
    const bool marked = wbpkg::ReadTrailerKind(d, size) != wbpkg::TrailerKind::None;
    wbpe::PeImage image;
    wbpe::ResourceTree tree;
    std::string problem;
    const bool program = startsLikeProgram && image.ParseView(reinterpret_cast<const char*>(d), size, &problem) &&
                         image.ReadResources(&tree, &problem, false);
    const auto* languages = program ? wbpe::FindLanguages(tree, kPackageType, kPackageId) : nullptr;
    // A package whose first file is a program starts with that program, which
    // may carry a package of its own: the bytes past its end tell.
    if (languages && (!marked || image.ExtentInFile() >= size)) {
        // The setup program picks one by the user's language: which one is not ours to guess.
        if (languages->size() > 1)
            return (*err = input + ": the program carries " + std::to_string(languages->size()) +
                           " packages (resource 256/170 in more than one language)",
                    false);
        *start = languages->begin()->second.fileOffset;
        *length = languages->begin()->second.size;
        return true;
    }
    if (marked || !startsLikeProgram) {
        *start = 0;
        *length = map.Size();
        return true;
    }
    *err = input + ": " + (program ? std::string("the program carries no package") : problem);
    return false;
}

// A package's checksum, read from its file through one bounded buffer (the
// mapped bytes would all count as the tool's memory): true when it holds or
// the package has none, as the setup program takes it.
bool ChecksumHolds(const std::string& path, const host::MappedFile& map, uint64_t start, uint64_t length,
                   std::string* err) {
    const wbpkg::ChecksumTrailer t = wbpkg::ReadChecksumTrailer(map.Data() + start, size_t(length));
    if (!t.present) return true;
    std::FILE* in = host::OpenStream(path, false);
    if (!in) return (*err = "cannot open " + path, false);
    uint64_t crc = 0;
    const bool read = host::CopyFileRange(in, start, t.packageLength, [&crc](const void* b, size_t n) {
        crc = wbpkg::PackageChecksum(static_cast<const uint8_t*>(b), n, crc);
        return true;
    });
    std::fclose(in);
    if (!read) return (*err = "cannot read " + path, false);
    if (crc != t.stored) return (*err = path + ": the package is damaged: its checksum does not match its bytes", false);
    return true;
}

// The entries as the setup program reads them; any damage is an error here.
bool ReadChecked(const uint8_t* bytes, size_t size, int codePage, std::vector<wbpkg::RawEntry>* entries,
                 std::string* err, bool* damaged, wbpkg::PackageInfo* info) {
    const auto decode = [codePage](const std::string& b, std::u16string* w) { return host::DecodeName(b, codePage, w); };
    const wbpkg::ReadStatus status = wbpkg::ReadEntries(bytes, size, entries, err, info);
    *damaged = status == wbpkg::ReadStatus::Damaged;
    if (status == wbpkg::ReadStatus::Refused) return false;
    if (!wbpkg::ValidateNames(*entries, decode, err, host::UpcaseForOrder)) {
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
            // One over the program's limit is refused by its size, unread.
            if (item.size > wbcheck::kMaxScriptBytes) in->oversize = item.size;
            else if (!host::ReadWholeFile(host::JoinPath(folder, rel), &in->script, err)) return false;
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
    // One over the program's limit is refused by its declared size, before
    // anything is decoded.
    if (entries[script].size > wbcheck::kMaxScriptBytes) return (in->oversize = entries[script].size, true);
    return wbtool::ReadEntryData(data, length, info, entries, script, &in->script, err);
}

// Said only after ChecksumHolds, which refuses a checksum that does not hold.
const char* ChecksumLine(const wbpkg::PackageInfo& info) {
    return info.checksummed ? "# checksum: CRC-64 of the whole package, verified\n"
                            : "# checksum: none (an older wbpack built it; the setup program cannot tell it is damaged)\n";
}

// Prints the diagnostics, and with `summary` one closing line of their
// counts; true when the script has errors.
bool Report(const wbcheck::Input& in, bool json, std::FILE* to, bool summary = false) {
    // Quoted text of a Chinese script is shown in UTF-8, as everything printed.
    wbcheck::Input decoding = in;
    decoding.decode = [](const std::string& bytes, int codePage, std::string* utf8) {
        std::u16string wide;
        if (!host::DecodeName(bytes, codePage, &wide)) return false;
        *utf8 = host::Utf16ToUtf8(wide);
        return true;
    };
    const std::vector<wbcheck::Diagnostic> list = wbcheck::CheckScript(decoding);
    const std::string text = json ? wbcheck::FormatJson(kScriptLabel, list) : wbcheck::FormatText(kScriptLabel, list);
    std::fputs(text.c_str(), to);
    if (summary) {
        const size_t errors = size_t(std::count_if(list.begin(), list.end(), [](const wbcheck::Diagnostic& d) { return d.error; }));
        std::fprintf(to, "%s: %zu error%s, %zu warning%s%s\n", kScriptLabel, errors, errors == 1 ? "" : "s",
                     list.size() - errors, list.size() - errors == 1 ? "" : "s",
                     errors ? ": the program would refuse it" : ": the program reads it as it should");
    }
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
            !ChecksumHolds(path, map, start, length, &err) || !ReadChecked(map.Data() + start, size_t(length), o.codePage, &entries, &err, &damaged, &info) || damaged)
            return (Fail(err), 2);
        found = ScriptFromPackage(map.Data() + start, size_t(length), info, entries, o.codePage, &in, &err);
        if (!found && !err.empty()) return (Fail(path + ": " + err), 2);
        if (!o.json) std::fputs(ChecksumLine(info), stdout);
    }
    if (!found) return Fail(path + ": no PackageFiles\\SetupScript.xml");
    return Report(in, o.json, stdout, !o.json) ? 1 : 0;
}

// The product's files below `relative`, each folder's children in the
// package's order, the top-level PackageFiles folder left out.
bool ProductFiles(const std::string& folder, const std::string& relative, std::vector<wbinit::ProductFile>* out,
                  std::string* err) {
    std::vector<host::DirItem> items;
    if (!host::ListDirectory(relative.empty() ? folder : host::JoinPath(folder, relative), &items, err)) return false;
    std::sort(items.begin(), items.end(), [](const host::DirItem& a, const host::DirItem& b) {
        return host::UpcaseForOrder(host::Utf8ToUtf16(a.name)) < host::UpcaseForOrder(host::Utf8ToUtf16(b.name));
    });
    for (const host::DirItem& item : items) {
        const std::string rel = relative.empty() ? item.name : relative + "/" + item.name;
        if (relative.empty() && item.folder && wbcheck::UpperAscii(item.name) == "PACKAGEFILES") {
            std::printf("note: %s is packed, but not installed (it is the script's folder)\n", rel.c_str());
            continue;
        }
        if (!item.folder && !item.regular) return (*err = host::JoinPath(folder, rel) + ": not a regular file or folder", false);
        const std::string why = wbinit::CheckFilePath(rel);
        if (!why.empty()) return (*err = why, false);
        if (item.folder && !ProductFiles(folder, rel, out, err)) return false;
        if (!item.folder) out->push_back({rel, item.size});
    }
    return true;
}

int CommandInit(const Options& o) {
    if (o.positional.size() != 1 || !o.output.empty()) return Usage();
    const std::string folder = host::WithoutTrailingSeparators(o.positional[0]);
    if (!host::IsDirectory(folder)) return Fail(folder + ": not a folder");
    std::string base = folder;
    const size_t slash = base.find_last_of("/\\");
    if (slash != std::string::npos) base = base.substr(slash + 1);
    wbinit::Names names;
    names.product = o.product.empty() ? base : o.product;
    names.publisher = o.publisher.empty() ? "My Company" : o.publisher;
    names.version = o.version.empty() ? "1.0.0.0" : o.version;
    std::string why = wbinit::CheckFolderName("the product name", names.product);
    if (!why.empty()) return Fail(why + (o.product.empty() ? " (--product names it)" : ""));
    why = wbinit::CheckFolderName("the publisher", names.publisher);
    if (!why.empty()) return Fail(why);
    if (!wbcheck::IsFourNumbers(names.version)) return Fail("--version " + names.version + ": four numbers, like 1.2.0.0");
    const std::string scriptFolder = host::JoinPath(folder, "PackageFiles");
    const std::string script = host::JoinPath(scriptFolder, "SetupScript.xml");
    if (host::Exists(script)) return Fail(script + ": exists; init never replaces a script");
    std::vector<wbinit::ProductFile> files;
    std::string err;
    // The names build takes, or none of it: a script for a folder that embed then refuses helps nobody.
    std::vector<wbpkg::SourceNode> nodes;
    if (!ScanFolder(folder, o.codePage, &nodes, &err)) return Fail(err);
    if (!ProductFiles(folder, "", &files, &err)) return Fail(err);
    if (files.empty()) return Fail(folder + ": holds no files to install (PackageFiles aside)");
    if (!o.productCode.empty()) {
        if (!wbcheck::IsGuid(o.productCode)) return Fail("--product-code " + o.productCode + ": a GUID in braces, like {7D3B2A10-5C1E-4F7A-9E2D-3B4C5D6E7F80}");
        names.productCode = o.productCode;
    } else {
        const std::string random = host::RandomSuffix() + host::RandomSuffix();
        uint8_t bytes[16];
        for (int i = 0; i < 16; ++i) bytes[i] = uint8_t(std::strtoul(random.substr(size_t(2 * i), 2).c_str(), nullptr, 16));
        names.productCode = wbinit::GuidFromBytes(bytes);
    }
    const std::string text = wbinit::WriteScript(names, files);
    if (text.size() > wbcheck::kMaxScriptBytes)
        return Fail(folder + ": " + std::to_string(files.size()) + " files make a script larger than a script may be");
    // What it writes passes the check, with the package it will become.
    wbcheck::Input in;
    in.script = text;
    in.haveFiles = true;
    wbcheck::AddPackagePath(&in, "PackageFiles\\SetupScript.xml", false);
    for (const wbinit::ProductFile& f : files) {
        std::string path = f.path;
        std::replace(path.begin(), path.end(), '/', '\\');
        wbcheck::AddPackagePath(&in, path, false);
    }
    if (wbcheck::HasErrors(wbcheck::CheckScript(in))) {
        Report(in, false, stderr);
        return Fail("the script written for " + folder + " does not pass the check; nothing was written");
    }
    std::vector<std::string> made;
    if (!host::MakeDirectories(scriptFolder, &err, &made)) return Fail(err);
    // Created new: a script that appeared meanwhile, or a link in its place, is never written through.
    std::FILE* out = host::OpenStream(script, true);
    if (!out) {
        host::RemoveCreated(made);
        return Fail(script + ": cannot be created (a script may be there already)");
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if (std::fclose(out) != 0 || !written) {
        host::DeleteFilePath(script);
        host::RemoveCreated(made);
        return Fail("cannot write " + script);
    }
    size_t programs = 0;
    for (const wbinit::ProductFile& f : files)
        programs += f.path.find('/') == std::string::npos && f.path.size() > 4 &&
                    wbcheck::UpperAscii(f.path.substr(f.path.size() - 4)) == ".EXE";
    const std::string quoted = folder.find(' ') == std::string::npos ? folder : "\"" + folder + "\"";
    const std::string codePage = o.codePage ? " --codepage " + std::to_string(o.codePage) : std::string();
    std::printf("wrote %s: %zu file%s below $(pf)\\%s\\%s, %zu Start-menu shortcut%s, product code %s\n"
                "next: wbpack check %s%s, then wbpack embed setup.exe %s -o SETUP.EXE%s\n",
                script.c_str(), files.size(), files.size() == 1 ? "" : "s", names.publisher.c_str(),
                names.product.c_str(), programs, programs == 1 ? "" : "s", names.productCode.c_str(), quoted.c_str(),
                codePage.c_str(), quoted.c_str(), codePage.c_str());
    return 0;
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
    } else {
        std::printf("# compressed package (xz, LZMA2%s, %u KiB dictionary): %llu bytes, %llu bytes of files extracted; "
                    "offsets count in the extracted data\n",
                    (info.filters & wbpkg::kPackedX86Filter) ? " with the x86 filter" : "", info.dictionarySize / 1024,
                    static_cast<unsigned long long>(length), static_cast<unsigned long long>(files));
    }
    std::fputs(ChecksumLine(info), stdout);
}

int CommandList(const Options& o) {
    if (o.positional.size() != 1) return Usage();
    std::string err;
    std::vector<wbpkg::RawEntry> entries;
    bool damaged = false;
    host::MappedFile map;
    uint64_t start = 0, length = 0;
    wbpkg::PackageInfo info;
    if (!map.Open(o.positional[0], &err) || !LocatePackage(o.positional[0], map, &start, &length, &err) ||
        !ChecksumHolds(o.positional[0], map, start, length, &err))
        return Fail(err);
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
    // "out/" names the folder "out": the result replaces it, never lands inside it.
    const std::string dest = host::WithoutTrailingSeparators(o.positional[1]);
    std::string err;
    std::vector<wbpkg::RawEntry> entries;
    bool damaged = false;
    // The package is read in place and each file copied straight from the
    // input through one bounded buffer: memory does not grow with its size.
    host::MappedFile map;
    uint64_t start = 0, length = 0;
    wbpkg::PackageInfo info;
    if (!map.Open(o.positional[0], &err) || !LocatePackage(o.positional[0], map, &start, &length, &err) ||
        !ChecksumHolds(o.positional[0], map, start, length, &err))
        return Fail(err);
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
    // Everything lands in a fresh temporary folder first, which becomes DEST
    // at the end; a failure removes only what this run made.
    std::vector<std::string> parents;
    std::string temp;
    if (!host::MakeDirectories(host::ParentOf(dest), &err, &parents) || !host::CreateTemporaryFolder(dest, &temp, &err)) {
        host::RemoveCreated(parents);
        return Fail(err);
    }
    // A compressed package's stream is decoded from the mapped input in one pass.
    const bool extracted = info.compressed ? wbtool::ExtractEntries(map.Data() + start, size_t(length), info, entries,
                                                                    o.codePage, temp, &err)
                                           : wbtool::ExtractEntries(read, entries, o.codePage, temp, &err);
    if (extracted && host::Exists(dest)) host::RemoveEmptyFolder(dest);  // the empty folder it replaces
    if (!extracted || !host::RenamePath(temp, dest, &err)) {
        host::RemoveTree(temp);
        host::RemoveCreated(parents);
        return Fail(err);
    }
    return 0;
}

// A package built from a folder for embedding: it waits in a file beside
// the output, so that it is streamed into the program rather than held in
// memory, and goes when the embed ends.
struct BuiltPackage {
    std::string path;
    ~BuiltPackage() {
        if (!path.empty()) host::DeleteFilePath(path);
    }
};

bool BuildPackageFile(const Options& o, const std::string& folder, BuiltPackage* built, std::string* err) {
    // A fresh random name, made by the call that creates the file.
    std::FILE* file = host::CreateTemporaryFile(o.output, &built->path, err);
    if (!file) return false;
    const bool written = BuildPackage(o, folder, [file](const void* b, size_t n) { return std::fwrite(b, 1, n, file) == n; }, err);
    const bool closed = std::fclose(file) == 0;
    if (written && !closed) *err = "cannot write " + built->path;
    return written && closed;
}

// The package's table of contents and, unless skipped, its script: read in place.
bool PackagePassesChecks(const Options& o, const std::string& input, const uint8_t* bytes, size_t length,
                         std::string* err) {
    std::vector<wbpkg::RawEntry> entries;
    wbpkg::PackageInfo info;
    bool damaged = false;
    if (!ReadChecked(bytes, length, o.codePage, &entries, err, &damaged, &info)) return (*err = input + ": " + *err, false);
    if (damaged) return (*err = input + ": the package is damaged: " + *err, false);
    if (o.noCheck || host::IsDirectory(input)) return true;
    wbcheck::Input in;
    const bool found = ScriptFromPackage(bytes, length, info, entries, o.codePage, &in, err);
    if (!found && !err->empty()) return (*err = input + ": " + *err, false);
    if (found && Report(in, false, stderr)) return (*err = input + ": the script has errors (--no-check writes anyway)", false);
    return true;
}

// Writes the installer into `out`. The program and the package are read in
// place and the package is copied from its file piece by piece: memory does
// not grow with the package. Everything read is closed on return, before the
// output replaces its target, which may be one of the inputs.
bool WriteInstaller(const Options& o, BuiltPackage* built, host::AtomicFile* out, std::string* err) {
    const std::string& programPath = o.positional[0];
    const std::string& input = o.positional[1];
    host::MappedFile program;
    wbpe::PeImage image;
    wbpe::ResourceTree tree;
    if (!program.Open(programPath, err)) return false;
    if (!image.ParseView(reinterpret_cast<const char*>(program.Data()), size_t(program.Size()), err) ||
        !image.ReadResources(&tree, err, false))
        return (*err = programPath + ": " + *err, false);
    if (host::IsDirectory(input) && !BuildPackageFile(o, input, built, err)) return false;
    const std::string& packagePath = built->path.empty() ? input : built->path;
    host::MappedFile packageFile;
    uint64_t start = 0, length = 0;
    if (!packageFile.Open(packagePath, err) || !LocatePackage(input, packageFile, &start, &length, err) ||
        !ChecksumHolds(packagePath, packageFile, start, length, err))
        return false;
    // The resource's size is 32-bit: checked before anything is narrowed or laid out.
    if (length > wbpe::kMaxResourceSize) return (*err = input + ": a package of 4 GiB or more does not fit a resource", false);
    if (!PackagePassesChecks(o, input, packageFile.Data() + start, size_t(length), err)) return false;

    // A package of an older wbpack gets its checksum here, over the bytes as
    // they are (its list was read above); one that has it was verified.
    const bool addChecksum = !wbpkg::ReadChecksumTrailer(packageFile.Data() + start, size_t(length)).present;
    if (addChecksum && length + wbpkg::kChecksumTrailerLength > wbpe::kMaxResourceSize)
        return (*err = input + ": a package of 4 GiB or more does not fit a resource", false);

    auto& languages = tree[wbpe::ResourceKey::Id(kPackageType)][wbpe::ResourceKey::Id(kPackageId)];
    languages.clear();  // a package already there is replaced, in every language
    wbpe::ResourceData& package = languages[kPackageLanguage];
    package.source = wbpe::ResourceData::Source::Stream;
    package.size = uint32_t(length + (addChecksum ? wbpkg::kChecksumTrailerLength : 0));
    std::FILE* in = host::OpenStream(packagePath, false);
    if (!in) return (*err = "cannot open " + packagePath, false);
    struct Closer { std::FILE* f; ~Closer() { std::fclose(f); } } closer{in};
    const wbpe::StreamSource stream = [in, start, length, addChecksum](const wbpe::ResourceData&,
                                                                       const wbpe::ByteSink& sink) {
        if (!addChecksum) return host::CopyFileRange(in, start, length, sink);
        uint64_t crc = 0;
        const wbpe::ByteSink summed = [&sink, &crc](const void* b, size_t n) {
            crc = wbpkg::PackageChecksum(static_cast<const uint8_t*>(b), n, crc);
            return sink(b, n);
        };
        return host::CopyFileRange(in, start, length, summed) &&
               sink(wbpkg::ChecksumTrailerBytes(crc).data(), wbpkg::kChecksumTrailerLength);
    };
    if (!out->Open(o.output, err)) return false;
    if (!image.WriteWithResources(tree, stream, [out](const void* b, size_t n) { return out->Write(b, n); }, err))
        return (*err = programPath + ": " + *err, false);
    if (image.Signed())
        std::fprintf(stderr, "wbpack: %s was signed; its signature would no longer match and is dropped: sign %s\n",
                     programPath.c_str(), o.output.c_str());
    return true;
}

int CommandEmbed(const Options& o) {
    if (o.positional.size() != 2 || o.output.empty()) return Usage();
    const std::string& input = o.positional[1];
    std::string err;
    if (o.compress && !host::IsDirectory(input))
        return Fail(input + ": --compress builds from a folder; build the package with --compress instead");
    if (!FolderPassesCheck(o, input, &err)) return Fail(err);
    BuiltPackage built;
    host::AtomicFile out;
    if (!WriteInstaller(o, &built, &out, &err)) return Fail(err.empty() ? "cannot write " + o.output : err);
    if (!out.Commit(&err)) return Fail(err);
    return 0;
}

int Run(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, &o)) return Usage();
    if (o.help) return Usage(true);
    if (!o.badOption.empty()) return (Fail(o.badOption), 2);
    if (o.command == "init") return CommandInit(o);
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
