/*
 * Decides which package files a run may move instead of copy, by counting how the script's
 * attribute values name them. CollectSourceReferences flattens the Action lists into values, and
 * MovableSources searches each value for the work folder's path. Hits are counted in two tables,
 * one of files and one of folders, which must be sealed before the first lookup. A file's total is
 * its own count plus those of the folders above it, and exactly one use, by a File source, makes
 * it movable. Whatever cannot be followed gives an empty result, so no file is moved.
 */
#include "SourceUse.h"
#include "../script/SetupScript.h"
#include "../services/FileServices.h"
#include <tinyxml.h>
#include <windows.h>
#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Paths the program can use are below MAX_PATH; a name is looked for only
// up to this length after the folder, and only this many times in all.
constexpr size_t kMaxNameLength = MAX_PATH;
constexpr size_t kMaxOccurrences = 100000;

std::wstring Upper(const std::wstring& text) {
    std::wstring out(text);
    // The invariant locale gives the same capitals under every user's language, so names from the
    // disk and the script compare alike. An empty text is left out because LCMapStringW refuses a
    // length of 0.
    if (!out.empty())
        LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, text.c_str(), int(text.size()), &out[0], int(out.size()));
    return out;
}

bool IsDelimiter(wchar_t c) { return c == L'"' || c == L' ' || c == L',' || c == L';' || c == L'|' || c == L'\t'; }

// A name ends at position k of a tail: its end, a delimiter, or a folder's
// backslash that ends the path ("folder\" or "folder\*").
bool EndsName(const std::wstring& tail, size_t k) {
    if (k == tail.size() || IsDelimiter(tail[k])) return true;
    if (tail[k] != L'\\') return false;
    return k + 1 == tail.size() || tail[k + 1] == L'*' || IsDelimiter(tail[k + 1]);
}

std::wstring ParentOf(const std::wstring& path) {
    const size_t slash = path.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

struct Uses {
    unsigned all = 0;
    unsigned fileSources = 0;
};

// Names and their uses, sorted once all names are in (a sorted vector keeps
// the program smaller than a hash map would).
class UseTable {
public:
    // Duplicates are welcome: files in one folder add the same parents again, and Seal drops the
    // repeats while all counts are still zero.
    void Add(const std::wstring& name) { m_items.emplace_back(name, Uses()); }
    void Seal() {
        std::sort(m_items.begin(), m_items.end(), Less);
        m_items.erase(std::unique(m_items.begin(), m_items.end(),
                                  [](const Item& a, const Item& b) { return a.first == b.first; }),
                      m_items.end());
    }
    // Works only after Seal, since the binary search needs sorted items. The pointer stays good as
    // long as nothing is added afterwards.
    Uses* Find(const std::wstring& name) {
        auto at = std::lower_bound(m_items.begin(), m_items.end(), Item(name, Uses()), Less);
        return at != m_items.end() && at->first == name ? &at->second : nullptr;
    }

private:
    typedef std::pair<std::wstring, Uses> Item;
    static bool Less(const Item& a, const Item& b) { return a.first < b.first; }
    std::vector<Item> m_items;
};

}  // namespace

std::vector<std::wstring> MovableSources(const std::wstring& root, const std::vector<std::wstring>& files,
                                         const std::vector<SourceReference>& references) {
    std::vector<std::wstring> movable;
    if (root.size() < 2 || root.back() != L'\\') return movable;
    // Kept without its final backslash, so that the folder itself can be matched as a name too.
    const std::wstring top = Upper(root.substr(0, root.size() - 1));
    UseTable fileUses, folderUses;
    folderUses.Add(top);
    for (const std::wstring& file : files) {
        const std::wstring name = Upper(file);
        if (name.compare(0, top.size() + 1, top + L"\\") != 0) continue;
        fileUses.Add(name);
        // Enters each folder between the file and the top: for C:\W\A\B\F.TXT under C:\W these are
        // C:\W\A\B and C:\W\A.
        for (std::wstring folder = ParentOf(name); folder.size() > top.size(); folder = ParentOf(folder))
            folderUses.Add(folder);
    }
    fileUses.Seal();
    folderUses.Seal();
    size_t occurrences = 0;
    for (const SourceReference& reference : references) {
        const std::wstring value = Upper(SingleBackslashes(reference.value));
        if (reference.starts && value.find(top) != std::wstring::npos) return {};
        for (size_t at = value.find(top); at != std::wstring::npos; at = value.find(top, at + 1)) {
            // Counted over all references together, which bounds the whole scan and not just one
            // value.
            if (++occurrences > kMaxOccurrences) return {};
            const std::wstring tail = value.substr(at, top.size() + kMaxNameLength);
            const size_t end = tail.find(L'"');
            const std::wstring path = tail.substr(0, end);
            if (path.find(L"\\..") != std::wstring::npos || path.find(L"\\.\\") != std::wstring::npos ||
                path.find(L'/') != std::wstring::npos)
                return {};
            // The scan goes on past a delimiter, since names may hold spaces or commas. For
            // "C:\W\a b.txt" both C:\W\A and C:\W\A B.TXT are looked up, and each one that exists
            // is counted.
            for (size_t k = top.size(); k <= tail.size(); ++k) {
                if (!EndsName(tail, k)) continue;
                const std::wstring name = tail.substr(0, k);
                if (Uses* file = fileUses.Find(name)) {
                    if (reference.fileSource) {
                        ++file->all;
                        ++file->fileSources;
                    } else if (Uses* neighbours = folderUses.Find(ParentOf(name))) {
                        // Only the total grows, not fileSources, so no file in this folder or
                        // below it can reach the one-and-one that moving needs.
                        ++neighbours->all;  // the file and its neighbours
                    }
                }
                // A folder source such as C:\W\D\* ends its name before the backslash and counts
                // once for everything below D.
                if (Uses* folder = folderUses.Find(name)) {
                    ++folder->all;
                    if (reference.fileSource) ++folder->fileSources;
                }
            }
        }
    }
    for (const std::wstring& file : files) {
        const std::wstring name = Upper(file);
        const Uses* own = fileUses.Find(name);
        if (!own) continue;
        Uses total = *own;
        for (std::wstring folder = ParentOf(name); folder.size() >= top.size(); folder = ParentOf(folder)) {
            if (const Uses* uses = folderUses.Find(folder)) {
                total.all += uses->all;
                total.fileSources += uses->fileSources;
            }
            if (folder.size() == top.size()) break;
        }
        // With C:\W\D\* as the only source, D\A.TXT and D\B.TXT both total 1 and 1 and may move.
        // If a second File element names D\A.TXT, its total is 2 and 2 and it stays for the other
        // copy, while D\B.TXT may still move.
        if (total.all == 1 && total.fileSources == 1) movable.push_back(file);
    }
    return movable;
}

void CollectSourceReferences(const CSetupScript& script, std::vector<SourceReference>* out) {
    const TiXmlElement* config = script.m_pExpandedDoc ? script.m_pExpandedDoc->RootElement() : nullptr;
    if (!config) return;
    const unsigned codePage = CodePageForEncoding(script.m_nEncoding);
    for (const TiXmlElement* list = config->FirstChildElement("Action"); list;
         list = list->NextSiblingElement("Action")) {
        // Every element below the list, walked without recursion.
        std::vector<const TiXmlElement*> pending;
        for (const TiXmlElement* e = list->FirstChildElement(); e; e = e->NextSiblingElement()) pending.push_back(e);
        while (!pending.empty()) {
            const TiXmlElement* element = pending.back();
            pending.pop_back();
            for (const TiXmlElement* e = element->FirstChildElement(); e; e = e->NextSiblingElement())
                pending.push_back(e);
            const bool file = std::strcmp(element->Value(), "File") == 0;
            const bool starts = std::strcmp(element->Value(), "StartProcess") == 0;
            for (const TiXmlAttribute* a = element->FirstAttribute(); a; a = a->Next()) {
                CDualString value(a->Value(), codePage, 65001);
                // Only Src of a File element counts as a file source; its other attributes are
                // plain uses, which hold files in place. Each attribute of a StartProcess is
                // marked, so the work folder's path in any of them stops all moving.
                out->push_back({value.Wide(), file && std::strcmp(a->Name(), "Src") == 0, starts});
            }
        }
    }
}
