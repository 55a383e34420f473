#include "ScriptChecker.h"
#include <tinyxml.h>
#include <algorithm>
#include <cstring>

// What the install list leaves behind that no uninstall list removes, and
// how it installs the product's own uninstaller and entry.
namespace wbcheck {
namespace internal {

namespace {

// A certificate file and its store, as UnRegCert with Src and RegCertFile name them.
std::string CertificateKey(const std::string& file, const std::string& store) {
    return NormalPath(file) + "\n" + UpperAscii(store.empty() ? std::string("MY") : store);
}

// Folders as chains of names: whether a path lies in one of them, or is one,
// is a single walk down the path, however many folders there are.
class PathTree {
public:
    void Add(const std::string& path) {
        size_t node = 0;
        ForEachName(path, [&](const std::string& name, bool) {
            auto found = m_edges.emplace(std::make_pair(node, name), m_marked.size());
            if (found.second) m_marked.push_back(false);
            node = found.first->second;
            return true;
        });
        m_marked[node] = true;
    }
    // Whether a folder of the tree holds `path` (or, with `self`, is it).
    bool Covers(const std::string& path, bool self) const {
        size_t node = 0;
        bool covered = false;
        ForEachName(path, [&](const std::string& name, bool last) {
            if (node != 0 && m_marked[node]) return !(covered = true);
            auto found = m_edges.find(std::make_pair(node, name));
            if (found == m_edges.end()) return false;
            node = found->second;
            if (last && self && m_marked[node]) covered = true;
            return true;
        });
        return covered;
    }

private:
    template <typename Visit>
    static void ForEachName(const std::string& path, const Visit& visit) {
        for (size_t start = 0;;) {
            const size_t end = path.find('\\', start);
            const bool last = end == std::string::npos;
            if (!visit(path.substr(start, last ? std::string::npos : end - start), last) || last) return;
            start = end + 1;
        }
    }
    std::map<std::pair<size_t, std::string>, size_t> m_edges;
    std::vector<bool> m_marked{false};  // node 0 is the root, above every first name
};

// Names that every Windows has where products put their folders.
bool IsSharedFolderName(const std::string& upper) {
    static const char* const shared[] = {"COMMON FILES", "STARTUP", "ADMINISTRATIVE TOOLS", "ACCESSORIES", "MAINTENANCE",
                                         "SYSTEM TOOLS", "PACKAGES", "TEMP", "DOCUMENTS", "MUSIC", "PICTURES", "VIDEOS",
                                         "DOWNLOADS", "DESKTOP", "FAVORITES", "TEMPLATES", "LIBRARIES"};
    return std::any_of(std::begin(shared), std::end(shared), [&](const char* s) { return upper == s; });
}

}  // namespace

// What the install list creates and no uninstall list removes. What the
// uninstall lists remove is gathered first, so each element is looked at once.
void Checker::CheckRemovals() {
    std::set<std::string> files, folders, sites, tasks;
    std::set<std::pair<std::string, std::string>> values;  // key (with its root and view) and value name
    PathTree trees;
    std::map<std::string, PathTree> keys;  // by root and view
    std::set<std::string> certificates;    // file and store of each UnRegCert with Src
    auto registryKey = [&](const TiXmlElement* e) {
        return Attr(e, "Root") + (EqualNoCase(Attr(e, "Key64"), "true") ? "|64" : "|32");
    };
    for (const TiXmlElement* u : m_uninstall) {
        if (m_stopped) return;
        const std::string n = u->Value();
        if (n == "DelFile") files.insert(NormalPath(Attr(u, "Src")));
        if (n == "DelDir") folders.insert(NormalPath(Attr(u, "Src")));
        // A folder removes what is in it only when it goes whole (CheckIsEmpty="false").
        if (n == "DelDir" && EqualNoCase(Attr(u, "CheckIsEmpty"), "false")) trees.Add(NormalPath(Attr(u, "Src")));
        if (n == "DelRegister" && Attr(u, "ValueName").empty()) keys[registryKey(u)].Add(NormalPath(Attr(u, "SubKey")));
        if (n == "DelRegister") values.insert({registryKey(u) + "\n" + NormalPath(Attr(u, "SubKey")), UpperAscii(Attr(u, "ValueName"))});
        if (n == "DelTrustedSite") sites.insert(Attr(u, "Url"));
        if (n == "SetAppTaskScheduler" && Attr(u, "Type") == "Delete") tasks.insert(Attr(u, "Name"));
        if (n == "UnRegCert" && u->Attribute("Src") && !u->Attribute("CertType")) certificates.insert(CertificateKey(Attr(u, "Src"), Attr(u, "StoreName")));
    }
    auto removedPath = [&](const std::string& path) {
        return files.count(path) || folders.count(path) || trees.Covers(path, false);
    };
    auto removedValue = [&](const TiXmlElement* add) {
        const std::string key = NormalPath(Attr(add, "SubKey"));
        const auto tree = keys.find(registryKey(add));
        return (tree != keys.end() && tree->second.Covers(key, true)) ||
               values.count({registryKey(add) + "\n" + key, UpperAscii(Attr(add, "ValueName"))});
    };
    std::set<std::string> leftAlone;  // said once each
    for (const TiXmlElement* e : m_install) {
        if (m_stopped) return;
        const std::string n = e->Value();
        std::string what;
        if (n == "File" && !removedPath(NormalPath(Attr(e, "Dest")))) {
            what = "the file or folder " + Quote(Attr(e, "Dest"));
        } else if (n == "CreateShortcut") {
            std::string link = Attr(e, "RootPath") + "\\" + Attr(e, "SubDirName") + "\\" + Attr(e, "Name");
            const std::string upper = UpperAscii(link);
            if (upper.size() < 4 || upper.compare(upper.size() - 4, 4, ".LNK") != 0) link += ".lnk";
            if (!removedPath(NormalPath(link))) what = "the shortcut " + Quote(link);
        } else if (n == "AddRegister" && !removedValue(e)) {
            what = "the registry value " + Quote(Attr(e, "Root") + "\\" + Attr(e, "SubKey") + "\\" + Attr(e, "ValueName"));
        } else if (n == "AddTrustedSite" && !sites.count(Attr(e, "Url"))) {
            what = "the trusted site " + Quote(Attr(e, "Url"));
        } else if (n == "SetAppTaskScheduler" && Attr(e, "Type") == "Create" && !tasks.count(Attr(e, "Name"))) {
            what = "the scheduled task " + Quote(Attr(e, "Name"));
        } else if (n == "RegCertFile" && !certificates.count(CertificateKey(Attr(e, "Src"), Attr(e, "StoreName")))) {
            what = "the certificate " + Quote(Attr(e, "Src"));
        }
        if (!what.empty()) {
            Add(e, false, "the install list creates " + what + ", which no uninstall list removes");
            continue;
        }
        // What it made around it: the folders it lies in, the keys it lies below.
        std::vector<Made> made;
        std::string kind;
        if (n == "File") {
            const std::string& dest = Attr(e, "Dest");
            const bool folder = !dest.empty() && (dest.back() == '*' || dest.back() == '\\');
            made = MadeFolders(dest, folder);
            kind = "folder ";
        } else if (n == "CreateShortcut" && !Attr(e, "SubDirName").empty()) {
            made = MadeFolders(Attr(e, "RootPath") + "\\" + Attr(e, "SubDirName"), true);
            kind = "folder ";
        } else if (n == "AddRegister") {
            const auto tree = keys.find(registryKey(e));
            for (const Made& key : MadeKeys(Attr(e, "Root"), Attr(e, "SubKey")))
                if (tree == keys.end() || !tree->second.Covers(key.key, true)) made.push_back(key);
            kind = "key " + Attr(e, "Root") + "\\";
        }
        for (const Made& m : made) {
            if (kind == "folder " && (folders.count(m.key) || trees.Covers(m.key, true))) continue;
            if (!leftAlone.insert(kind + m.key + (n == "AddRegister" ? registryKey(e) : "")).second) continue;
            Add(e, false, "the uninstall list leaves the " + kind + Quote(m.shown) + ", which the install list made (" +
                              (kind == "folder " ? "DelDir removes a folder" : "DelRegister without ValueName removes a key") +
                              ")");
        }
    }
}

// The folders a path brings into being: those below the known folder it
// lies in (Program Files, the Start menu, ...) or else below its drive,
// past the folders every Windows has there; none below the Windows folders.
// At most kMaxMadeLevels of them, and none for a path longer than Windows
// takes: the work stays within a few times the path's length.
std::vector<Checker::Made> Checker::MadeFolders(const std::string& path, bool folder) {
    static const char* const roots[] = {"pf", "pf32", "pf64", "userappdata", "commonappdata", "usercommon", "userprograms",
                                        "commonprograms", "userdesktop", "commondesktop", "sys32", "sys", "sys64", "win"};
    const std::string clean = CleanPath(path), upper = UpperAscii(clean);
    if (clean.size() > kMaxPathChars || upper.compare(0, std::strlen(kSrcRoot) - 1, NormalPath(kSrcRoot)) == 0) return {};
    size_t rootLength = upper.find('\\');
    if (rootLength == std::string::npos) return {};
    std::string rootName;
    for (const char* name : roots) {
        std::string value;
        if (!Lookup(name, &value)) continue;
        const std::string root = NormalPath(Expand(value).text);
        if (upper == root) return {};  // the known folder itself
        // Of two that name one folder, the one the script writes is shown.
        const bool written = m_writtenRoots.count(name) != 0;
        const bool longer = root.size() > rootLength || (root.size() == rootLength && (rootName.empty() || written));
        if (longer && upper.size() > root.size() && upper.compare(0, root.size(), root) == 0 && upper[root.size()] == '\\')
            rootLength = root.size(), rootName = name;
    }
    if (rootName == "sys32" || rootName == "sys" || rootName == "sys64" || rootName == "win") return {};
    // Below Microsoft or Windows lie the system's own folders (Quick Launch, SendTo, the Start menu).
    const size_t firstEnd = upper.find('\\', rootLength + 1);
    const std::string firstName = upper.substr(rootLength + 1, firstEnd == std::string::npos ? std::string::npos
                                                                                             : firstEnd - rootLength - 1);
    if (firstName == "MICROSOFT" || firstName == "WINDOWS") return {};
    const size_t end = folder ? upper.size() : upper.rfind('\\');
    std::vector<Made> made;
    const std::string shownRoot = rootName.empty() ? clean.substr(0, rootLength) : "$(" + rootName + ")";
    for (size_t at = rootLength; at < end && made.size() < kMaxMadeLevels;) {
        const size_t next = upper.find('\\', at + 1);
        const size_t stop = next == std::string::npos || next > end ? end : next;
        // A folder every Windows has right below the root is not made.
        if (at != rootLength || !IsSharedFolderName(upper.substr(at + 1, stop - at - 1)))
            made.push_back({upper.substr(0, stop), shownRoot + clean.substr(rootLength, stop - rootLength)});
        at = stop;
    }
    return made;
}

// The keys that writing below `key` brings into being: below a product's
// own key under SOFTWARE, a class under Classes, or an uninstall entry; keys
// that every Windows has are never counted. Bounded as the folders are.
std::vector<Checker::Made> Checker::MadeKeys(const std::string& root, const std::string& key) {
    const std::string clean = CleanPath(key);
    if (clean.size() > kMaxPathChars) return {};
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        const size_t end = clean.find('\\', start);
        parts.push_back(clean.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    const auto starts = [&](std::initializer_list<const char*> names) {
        size_t i = 0;
        for (const char* n : names)
            if (i >= parts.size() || UpperAscii(parts[i++]) != n) return false;
        return true;
    };
    size_t first = 0;  // how many names lie above the first key made
    if (root == "HKEY_CLASSES_ROOT") first = 0;
    else if (root != "HKEY_LOCAL_MACHINE" && root != "HKEY_CURRENT_USER") return {};
    else if (starts({"SOFTWARE", "CLASSES"})) first = 2;
    else if (starts({"SOFTWARE", "MICROSOFT", "WINDOWS", "CURRENTVERSION", "UNINSTALL"})) first = 5;
    else if (starts({"SOFTWARE"}) && parts.size() > 1 && !starts({"SOFTWARE", "MICROSOFT"}) &&
             !starts({"SOFTWARE", "WOW6432NODE"}) && !starts({"SOFTWARE", "POLICIES"}) &&
             !starts({"SOFTWARE", "CLIENTS"}) && !starts({"SOFTWARE", "REGISTEREDAPPLICATIONS"}))
        first = 1;
    else return {};
    // Classes: a file type's key is shared with every program that opens
    // it; the class lists (CLSID, ...) are there already.
    if (first < parts.size() && (root == "HKEY_CLASSES_ROOT" || first == 2)) {
        static const char* const shared[] = {"CLSID", "INTERFACE", "TYPELIB", "APPID", "*", "DIRECTORY", "FOLDER",
                                             "DRIVE", "ALLFILESYSTEMOBJECTS", "SYSTEMFILEASSOCIATIONS", "APPLICATIONS",
                                             "MIME", "WOW6432NODE"};
        if (!parts[first].empty() && parts[first][0] == '.') return {};
        const std::string name = UpperAscii(parts[first]);
        if (std::any_of(std::begin(shared), std::end(shared), [&](const char* s) { return name == s; })) ++first;
    }
    std::vector<Made> made;
    size_t length = 0;
    for (size_t i = 0; i < parts.size() && made.size() < kMaxMadeLevels; ++i) {
        length += (i ? 1 : 0) + parts[i].size();
        if (i >= first && !parts[i].empty()) made.push_back({UpperAscii(clean.substr(0, length)), clean.substr(0, length)});
    }
    return made;
}

// What works but surprises in how the product is installed: its uninstall
// entry where the version check does not look, and its uninstaller copied
// after elements that can fail.
void Checker::CheckUninstallEntry() {
    std::string srcexe, rollback;
    Lookup("srcexe", &srcexe);
    const bool rolledBack = Lookup("Rollback", &rollback) && EqualNoCase(Expand(rollback).text, "true");
    bool saidView = false;
    size_t before = 0;  // elements ahead of the uninstaller's copy that can fail
    bool copied = false;
    for (const TiXmlElement* e : m_install) {
        if (m_stopped) return;
        const std::string n = e->Value();
        const std::string key = NormalPath(Attr(e, "SubKey"));
        static const char kUninstall[] = "SOFTWARE\\MICROSOFT\\WINDOWS\\CURRENTVERSION\\UNINSTALL\\";
        if (!saidView && n == "AddRegister" && Attr(e, "Root") == "HKEY_LOCAL_MACHINE" &&
            EqualNoCase(Attr(e, "Key64"), "true") && key.compare(0, sizeof kUninstall - 1, kUninstall) == 0) {
            saidView = true;
            Add(e, false, "the uninstall entry is written to the 64-bit view (Key64=\"true\"), but the setup's check "
                          "of an installed version reads the 32-bit view: that version goes unseen, and nobody is "
                          "asked before the same or an older version is installed over it");
        }
        if (!copied && n == "File" && NormalPath(Attr(e, "Src")) == NormalPath(Expand(srcexe).text)) {
            copied = true;
            if (before > 0 && !rolledBack)
                Add(e, false, "the uninstaller is copied after " + std::to_string(before) +
                                  " element(s) that can fail: an install that fails before it leaves no uninstaller "
                                  "(copy it first, or set Rollback to true)");
        }
        if (n != "KillProcess") ++before;
    }
}

}  // namespace internal
}  // namespace wbcheck
