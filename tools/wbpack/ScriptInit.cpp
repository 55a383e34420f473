/*
 * Builds the starting setup script for a product from its names and its list of files, as one XML
 * text. WriteScript appends the sections in order: product values, variables, the texts in three
 * languages, the install list, then the uninstall list that undoes it. The small helpers before it
 * turn paths and texts into the form a script takes. CheckFolderName and CheckFilePath return an
 * empty string for a usable name and otherwise the message to show; WriteScript does not call
 * them, so unsuitable names have to be turned away beforehand.
 */
#include "ScriptInit.h"
#include "app/DialogTexts.h"
#include <algorithm>
#include <cstdio>
#include <set>

namespace wbinit {

namespace {

const char kUninstaller[] = "Uninstall.exe";
// The reference stays unexpanded here. It becomes the value of the UninstallKey variable, so
// $(UninstallKey) in the lists takes one pass to reach this text and another to reach the product
// code.
const char kUninstallKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$(ProductCode)";

// The dialog's own texts are the script's starting texts, so a vendor sees
// every text there is and changes what it likes; the administrator message
// has no built-in twin.
const char* const kNeedAdmin[3] = {"Please run the setup as an administrator.",
                                   "\xE8\xAF\xB7\xE4\xBB\xA5\xE7\xAE\xA1\xE7\x90\x86\xE5\x91\x98\xE8\xBA\xAB\xE4\xBB\xBD"
                                   "\xE8\xBF\x90\xE8\xA1\x8C\xE5\xAE\x89\xE8\xA3\x85\xE7\xA8\x8B\xE5\xBA\x8F\xE3\x80\x82",
                                   "\xE8\xAB\x8B\xE4\xBB\xA5\xE7\xB3\xBB\xE7\xB5\xB1\xE7\xAE\xA1\xE7\x90\x86\xE5\x93\xA1"
                                   "\xE8\xBA\xAB\xE5\x88\x86\xE5\x9F\xB7\xE8\xA1\x8C\xE5\xAE\x89\xE8\xA3\x9D\xE7\xA8\x8B"
                                   "\xE5\xBC\x8F\xE3\x80\x82"};

// Progress descriptions of the actions the script uses: English, Simplified
// and Traditional Chinese. A copied file is named by its destination: its
// source is a long path in the work folder that would push the destination
// out of the progress line, and means nothing to the person watching.
struct Description {
    const char* element;
    // In the order of kTags; the index alone ties a text to its language.
    const char* text[3];
};
// The rows cover the six kinds of element that WriteScript puts into its two lists. The texts go
// into the XML unescaped, so they must hold no markup characters.
const Description kDescriptions[] = {
    {"File", {"Copying $[dest]", "\xE5\xA4\x8D\xE5\x88\xB6 $[dest]", "\xE8\xA4\x87\xE8\xA3\xBD $[dest]"}},
    {"CreateShortcut", {"Creating the shortcut $[path]", "\xE5\x88\x9B\xE5\xBB\xBA\xE5\xBF\xAB\xE6\x8D\xB7\xE6\x96\xB9\xE5\xBC\x8F $[path]",
                        "\xE5\xBB\xBA\xE7\xAB\x8B\xE6\x8D\xB7\xE5\xBE\x91 $[path]"}},
    {"AddRegister", {"Writing $[path]", "\xE5\x86\x99\xE5\x85\xA5\xE6\xB3\xA8\xE5\x86\x8C\xE8\xA1\xA8 $[path]",
                     "\xE5\xAF\xAB\xE5\x85\xA5\xE7\x99\xBB\xE9\x8C\x84 $[path]"}},
    {"DelFile", {"Deleting $[src]", "\xE5\x88\xA0\xE9\x99\xA4 $[src]", "\xE5\x88\xAA\xE9\x99\xA4 $[src]"}},
    {"DelDir", {"Removing folder $[src]", "\xE5\x88\xA0\xE9\x99\xA4\xE6\x96\x87\xE4\xBB\xB6\xE5\xA4\xB9 $[src]",
                "\xE5\x88\xAA\xE9\x99\xA4\xE8\xB3\x87\xE6\x96\x99\xE5\xA4\xBE $[src]"}},
    {"DelRegister", {"Deleting $[path]", "\xE5\x88\xA0\xE9\x99\xA4\xE6\xB3\xA8\xE5\x86\x8C\xE8\xA1\xA8 $[path]",
                     "\xE5\x88\xAA\xE9\x99\xA4\xE7\x99\xBB\xE9\x8C\x84 $[path]"}},
};
const char* const kTags[3] = {"en_us", "zh_cn", "zh_tw"};

// Encodes by hand in one, two or three bytes. U+8ACB takes the last branch: 0x8ACB >> 12 is 8,
// giving E8; the middle six bits are 0x2B, giving AB; the low six are 0x0B, giving 8B. A null
// pointer gives an empty string.
std::string Utf8(const wchar_t* text) {
    std::string out;
    for (const wchar_t* p = text; p && *p; ++p) {
        const uint32_t c = uint32_t(*p);  // the built-in texts lie in the Basic Multilingual Plane
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Works on each character of the input once, so the ampersand of an entity it has just written is
// not escaped again. A $(name) reference passes through unchanged and still expands.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string Backslashed(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// Changes ASCII letters only; the bytes of other UTF-8 characters stay as they are, whatever the
// locale.
std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// A slash means the file lies in a subfolder, which gets no shortcut. The length must exceed four
// so that a name is left once the extension is cut off: "Tool.exe" passes, ".exe" does not.
bool IsProgram(const std::string& path) {
    return path.find('/') == std::string::npos && path.size() > 4 && Upper(path.substr(path.size() - 4)) == ".EXE";
}

// Escapes the value itself, so callers pass plain text; text escaped beforehand would come out
// escaped twice.
std::string Attribute(const char* name, const std::string& value) {
    return std::string(" ") + name + "=\"" + Escape(value) + "\"";
}

std::string Value(const std::string& name, const char* type, const std::string& data) {
    return "    <AddRegister Root=\"HKEY_LOCAL_MACHINE\" SubKey=\"$(UninstallKey)\"" + Attribute("ValueName", name) +
           Attribute("ValueType", type) + Attribute("ValueData", data) + "/>\n";
}

// The folders the files lie in, each once, parents first.
std::vector<std::string> Folders(const std::vector<ProductFile>& files) {
    // For "a/b/c.txt" the loop cuts at each slash and adds "a", then "a/b". A parent is a shorter
    // prefix and so comes before its children, which the uninstall list relies on when it walks
    // the result backwards.
    std::vector<std::string> folders;
    std::set<std::string> seen;
    for (const ProductFile& f : files)
        for (size_t at = f.path.find('/'); at != std::string::npos; at = f.path.find('/', at + 1))
            if (seen.insert(f.path.substr(0, at)).second) folders.push_back(f.path.substr(0, at));
    return folders;
}

}  // namespace

std::string CheckFolderName(const std::string& what, const std::string& name) {
    // Comes first because the calls to back() and front() below need a name that is not empty.
    if (name.empty()) return what + " is empty";
    if (name.find_first_of("\\/:*?\"<>|") != std::string::npos)
        return what + " \"" + name + "\" holds a character that a folder name cannot: \\ / : * ? \" < > |";
    if (name.back() == '.' || name.back() == ' ' || name.front() == ' ')
        return what + " \"" + name + "\" begins with a blank or ends with a dot or a blank";
    if (name.find("$(") != std::string::npos) return what + " \"" + name + "\" holds \"$(\", which a script reads as a variable";
    // Device names, also with an extension: Windows makes no folder of them.
    std::string stem = Upper(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    static const char* const devices[] = {"CON", "PRN", "AUX", "NUL"};
    // COM1 to COM9 and LPT1 to LPT9. The stem ends at the first dot, so "com1.txt" is refused as
    // COM1, while "COM10" has five characters and passes.
    const bool numbered = stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
                          stem[3] >= '1' && stem[3] <= '9';
    if (numbered || std::any_of(std::begin(devices), std::end(devices), [&](const char* d) { return stem == d; }))
        return what + " \"" + name + "\" is a device name of Windows";
    return std::string();
}

std::string CheckFilePath(const std::string& path) {
    if (path.find("$(") != std::string::npos)
        return path + ": a name holding \"$(\" cannot be written in a script (it is read as a variable)";
    return std::string();
}

// The caller supplies the 16 random bytes; six of their bits are overwritten to mark the version
// and the variant. The result has braces and upper-case digits, 38 characters that fit the buffer
// with their terminator.
std::string GuidFromBytes(const uint8_t bytes[16]) {
    uint8_t b[16];
    std::copy(bytes, bytes + 16, b);
    b[6] = uint8_t((b[6] & 0x0F) | 0x40);  // version 4: random
    // The top two bits become 10, so the fourth group begins with 8, 9, A or B: 0xFF turns into
    // 0xBF.
    b[8] = uint8_t((b[8] & 0x3F) | 0x80);
    char text[40];
    std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

std::string WriteScript(const Names& names, const std::vector<ProductFile>& files) {
    std::vector<std::string> programs;
    uint64_t bytes = 0;
    bool nameTaken = false;
    for (const ProductFile& f : files) {
        bytes += f.size;
        if (IsProgram(f.path)) programs.push_back(f.path);
        // Compares the whole path, so only a file at the top of the folder counts, in any case of
        // letters. For a product named Foo the uninstaller is then "Foo Uninstall.exe".
        nameTaken |= Upper(f.path) == Upper(kUninstaller);
    }
    // The name must end in "uninstall.exe": the program starts as the
    // uninstaller under such a name.
    const std::string uninstaller = nameTaken ? names.product + " " + kUninstaller : std::string(kUninstaller);
    const std::string uninstallerPath = "$(InstallDir)\\" + uninstaller;
    // Names and paths are copied byte for byte under this declaration, so they must already be
    // UTF-8.
    std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    x += "<!-- Written by wbpack init. It installs the folder's files below $(InstallDir), copies the\n"
         "     uninstaller first, registers the product for removal (Apps and Features), adds a\n"
         "     Start-menu shortcut for each program at the top of the folder, and removes exactly\n"
         "     that on uninstall. A failed or cancelled install is undone (Rollback). -->\n";
    x += "<Config>\n  <SetupInfo>\n";
    // The one name written without Escape: it must hold no markup characters, as a text from
    // GuidFromBytes does.
    x += "    <ProductCode>" + names.productCode + "</ProductCode>\n";
    x += "    <ProductName>" + Escape(names.product) + "</ProductName>\n";
    x += "    <Publisher>" + Escape(names.publisher) + "</Publisher>\n";
    x += "    <Version>" + Escape(names.version) + "</Version>\n";
    // The uninstall list ends by removing $(pf)\$(Publisher), the parent level of this path.
    // Change the two together.
    x += "    <InstallDir>$(pf)\\$(Publisher)\\$(ProductName)</InstallDir>\n";
    x += "    <Rollback>true</Rollback>\n  </SetupInfo>\n";
    x += "  <CustomInfo>\n";
    x += "    <UninstallKey>" + std::string(kUninstallKey) + "</UninstallKey>\n";
    x += "    <MenuFolder>$(ProductName)</MenuFolder>\n  </CustomInfo>\n";
    x += "  <CustomString>\n";
    // Writes its texts as they come, so each caller hands over text that is ready for XML.
    const auto strings = [&](const std::string& key, const std::string (&text)[3]) {
        x += "    <" + key + ">";
        for (int i = 0; i < 3; ++i) x += "<" + std::string(kTags[i]) + ">" + text[i] + "</" + kTags[i] + ">";
        x += "</" + key + ">\n";
    };
    for (size_t i = 0; const char* key = BuiltinDialogTextKey(i); ++i) {
        std::string text[3];
        // A control character stands in for the product name and is then replaced by
        // $(ProductName), so the script keeps the variable instead of a fixed name. It passes
        // through Utf8 and Escape as a single unchanged byte, and none may remain, since XML 1.0
        // does not allow it.
        for (int l = 0; l < 3; ++l)
            text[l] = Escape(Utf8(FillProductName(BuiltinDialogText(key, kTags[l]).c_str(), L"\x1F").c_str()));
        for (std::string& t : text)
            for (size_t at; (at = t.find('\x1F')) != std::string::npos;) t.replace(at, 1, "$(ProductName)");
        strings(key, text);
    }
    strings("IDS_NEED_ADMIN", {kNeedAdmin[0], kNeedAdmin[1], kNeedAdmin[2]});
    x += "  </CustomString>\n  <ActionDescString>\n";
    for (const Description& d : kDescriptions) {
        std::string text[3] = {d.text[0], d.text[1], d.text[2]};
        strings(d.element, text);
    }
    x += "  </ActionDescString>\n";

    // The program looks for the list under this spelling; a corrected one would name a list it
    // never runs.
    x += "  <Action name=\"Insall\">\n";
    x += "    <File Src=\"$(srcexe)\" Dest=\"" + Escape(uninstallerPath) + "\"/>\n";
    // No separator follows $(srcroot) because its value already ends in a backslash; $(InstallDir)
    // has none and needs one.
    for (const ProductFile& f : files)
        x += "    <File" + Attribute("Src", "$(srcroot)" + Backslashed(f.path)) +
             Attribute("Dest", "$(InstallDir)\\" + Backslashed(f.path)) + "/>\n";
    for (const std::string& p : programs)
        x += "    <CreateShortcut RootPath=\"$(commonprograms)\" SubDirName=\"$(MenuFolder)\"" +
             Attribute("Name", p.substr(0, p.size() - 4)) + Attribute("Src", "$(InstallDir)\\" + p) + "/>\n";
    // The quotes keep a path with blanks, such as one below Program Files, together as one program
    // name in the command line. Attribute writes them as &quot;.
    const std::string quoted = "\"" + uninstallerPath + "\"";
    x += Value("DisplayName", "REG_SZ", "$(ProductName)");
    x += Value("DisplayVersion", "REG_SZ", "$(Version)");
    x += Value("Publisher", "REG_SZ", "$(Publisher)");
    x += Value("InstallLocation", "REG_SZ", "$(InstallDir)");
    x += Value("UninstallString", "REG_SZ", quoted);
    x += Value("QuietUninstallString", "REG_SZ", quoted + " /S");
    x += Value("DisplayIcon", "REG_SZ", programs.empty() ? uninstallerPath : "$(InstallDir)\\" + Backslashed(programs[0]));
    // Kilobytes, rounded up: 1025 bytes give 2048 / 1024 = 2. The cap keeps the number within a
    // positive 32-bit value.
    x += Value("EstimatedSize", "REG_DWORD", std::to_string(std::min<uint64_t>((bytes + 1023) / 1024, 0x7FFFFFFF)));
    x += Value("NoModify", "REG_DWORD", "1");
    x += Value("NoRepair", "REG_DWORD", "1");
    x += "  </Action>\n";

    // The uninstall list takes back what the install list added, the last first;
    // folders go only when empty, so files a user put there stay.
    x += "  <Action name=\"Uninstall\">\n";
    // The path must match what CreateShortcut was given above: the same folder and the name
    // without its extension, plus ".lnk".
    for (auto p = programs.rbegin(); p != programs.rend(); ++p)
        x += "    <DelFile" + Attribute("Src", "$(commonprograms)\\$(MenuFolder)\\" + p->substr(0, p->size() - 4) + ".lnk") +
             "/>\n";
    // Without programs the install list makes no shortcut, and so no menu folder to remove.
    if (!programs.empty()) x += "    <DelDir Src=\"$(commonprograms)\\$(MenuFolder)\"/>\n";
    for (auto f = files.rbegin(); f != files.rend(); ++f)
        x += "    <DelFile" + Attribute("Src", "$(InstallDir)\\" + Backslashed(f->path)) + "/>\n";
    std::vector<std::string> folders = Folders(files);
    // Backwards, so "a/b" goes before "a"; a parent that still held its subfolder would not be
    // empty and would stay.
    for (auto d = folders.rbegin(); d != folders.rend(); ++d)
        x += "    <DelDir" + Attribute("Src", "$(InstallDir)\\" + Backslashed(*d)) + "/>\n";
    x += "    <DelFile Src=\"" + Escape(uninstallerPath) + "\"/>\n";
    x += "    <DelDir Src=\"$(InstallDir)\"/>\n";
    // Stays in place while another product of the same publisher has its folder there.
    x += "    <DelDir Src=\"$(pf)\\$(Publisher)\"/>\n";
    // Last: an uninstall that fails before its end can be started again.
    x += "    <DelRegister Root=\"HKEY_LOCAL_MACHINE\" SubKey=\"$(UninstallKey)\"/>\n";
    x += "  </Action>\n";
    x += "  <Action name=\"Install Finish\"/>\n  <Action name=\"Uninstall Finish\"/>\n</Config>\n";
    return x;
}

}  // namespace wbinit
