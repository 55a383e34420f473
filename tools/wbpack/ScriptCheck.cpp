#include "ScriptCheck.h"
#include "script/Expansion.h"
#include <tinyxml.h>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>

namespace wbcheck {

namespace {

// The most of one script text a message quotes.
constexpr size_t kMaxQuoted = 200;
// The program finds its sections only in a Config of at most this many elements.
constexpr size_t kMaxSections = 128;
// Folders and keys an element makes around it are looked at this many levels
// deep, in paths no longer than Windows takes: the work per element stays a
// small multiple of its path.
constexpr size_t kMaxMadeLevels = 8;
constexpr size_t kMaxPathChars = 32767;
// What the check may spend expanding and reading values. A script that the
// program takes writes at most kMaxExpansionBytes over its passes; the check
// expands each distinct text once and reads each value once, which stays
// well within this. Beyond it the program refuses the script anyway.
constexpr size_t kCheckAllowance = 4 * wbscript::kMaxExpansionBytes;

enum Rule { REQUIRED, OPTIONAL, NOT_EMPTY_IF_PRESENT, SPECIAL };
enum Kind { TEXT, BOOLEAN, INTEGER };

struct AttrSpec {
    const char* name;
    Rule rule;
    Kind kind;
};

struct ActionSpec {
    const char* element;
    std::vector<AttrSpec> attributes;
};

// The attributes each action reads, as the action classes read them.
const std::vector<ActionSpec>& Actions() {
    static const std::vector<ActionSpec> actions = {
        {"File", {{"Src", REQUIRED, TEXT}, {"Dest", REQUIRED, TEXT}, {"Register", OPTIONAL, BOOLEAN},
                  {"CmpVer", OPTIONAL, BOOLEAN}, {"os", OPTIONAL, TEXT}}},
        {"DelFile", {{"Src", REQUIRED, TEXT}, {"Unregister", OPTIONAL, BOOLEAN}, {"os", OPTIONAL, TEXT}}},
        {"DelDir", {{"Src", REQUIRED, TEXT}, {"CheckIsEmpty", OPTIONAL, BOOLEAN}}},
        {"AddRegister", {{"Root", REQUIRED, TEXT}, {"SubKey", REQUIRED, TEXT}, {"ValueName", OPTIONAL, TEXT},
                         {"ValueType", OPTIONAL, TEXT}, {"ValueData", SPECIAL, TEXT}, {"Key64", OPTIONAL, BOOLEAN},
                         {"os", OPTIONAL, TEXT}}},
        {"DelRegister", {{"Root", REQUIRED, TEXT}, {"SubKey", REQUIRED, TEXT}, {"ValueName", OPTIONAL, TEXT},
                         {"Key64", OPTIONAL, BOOLEAN}, {"os", OPTIONAL, TEXT}}},
        {"RunRegFile", {{"Src", REQUIRED, TEXT}, {"Key64", OPTIONAL, BOOLEAN}, {"os", OPTIONAL, TEXT}}},
        {"KillProcess", {{"Name", SPECIAL, TEXT}, {"Pid", SPECIAL, INTEGER}}},
        {"StartProcess", {{"Src", REQUIRED, TEXT}, {"CmdLine", OPTIONAL, TEXT}, {"Silent", OPTIONAL, BOOLEAN},
                          {"Wait", OPTIONAL, BOOLEAN}}},
        {"CreateShortcut", {{"RootPath", REQUIRED, TEXT}, {"Name", REQUIRED, TEXT}, {"Src", REQUIRED, TEXT},
                            {"SubDirName", OPTIONAL, TEXT}, {"Icon", OPTIONAL, TEXT}, {"Index", OPTIONAL, INTEGER},
                            {"CmdLine", OPTIONAL, TEXT}}},
        {"AddTrustedSite", {{"Url", REQUIRED, TEXT}}},
        {"DelTrustedSite", {{"Url", REQUIRED, TEXT}}},
        {"RegCertFile", {{"Src", REQUIRED, TEXT}, {"StoreName", NOT_EMPTY_IF_PRESENT, TEXT}}},
        {"UnRegCert", {{"StoreName", REQUIRED, TEXT}, {"Src", NOT_EMPTY_IF_PRESENT, TEXT}, {"CertType", SPECIAL, TEXT},
                       {"KeySpec", SPECIAL, TEXT}, {"CspName", OPTIONAL, TEXT}, {"CntName", OPTIONAL, TEXT}}},
        {"SetAppTaskScheduler", {{"Name", REQUIRED, TEXT}, {"Type", REQUIRED, TEXT}, {"AppPath", SPECIAL, TEXT},
                                 {"Param", NOT_EMPTY_IF_PRESENT, TEXT}, {"Interval", SPECIAL, INTEGER},
                                 {"Description", OPTIONAL, TEXT}}},
    };
    return actions;
}

const char* const kBuiltins[][2] = {
    {"pf32", "C:\\Program Files (x86)"}, {"pf", "C:\\Program Files (x86)"}, {"pf64", "C:\\Program Files"},
    {"sys32", "C:\\Windows\\SysWow64"}, {"sys", "C:\\Windows\\SysWow64"}, {"sys64", "C:\\Windows\\System32"},
    {"win", "C:\\Windows"}, {"userappdata", "C:\\Users\\User\\AppData\\Roaming"},
    {"commonappdata", "C:\\ProgramData"}, {"usercommon", "C:\\Users\\Public\\"},
    {"userprograms", "C:\\Users\\User\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"},
    {"commonprograms", "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"},
    {"srcroot", "<srcroot>\\"}, {"userdesktop", "C:\\Users\\User\\Desktop"},
    {"commondesktop", "C:\\Users\\Public\\Desktop"}, {"srcexe", "C:\\Temp\\setup.exe"}, {"language", "1"},
};
const char kSrcRoot[] = "<srcroot>\\";  // no real path holds < or >

bool EqualNoCase(const std::string& a, const std::string& b) { return UpperAscii(a) == UpperAscii(b); }

// A path as written, with one kind of separator, single ones, and no
// trailing separator or wildcard.
std::string CleanPath(const std::string& p) {
    std::string out;
    for (char c : p) {
        if (c == '/') c = '\\';
        if (c == '\\' && !out.empty() && out.back() == '\\') continue;
        out += c;
    }
    while (!out.empty() && (out.back() == '\\' || out.back() == '*')) out.pop_back();
    return out;
}

// A path for comparing: the clean path in upper case.
std::string NormalPath(const std::string& p) { return UpperAscii(CleanPath(p)); }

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

// The length of the well-formed UTF-8 sequence at `i`, or 0.
size_t Utf8Sequence(const std::string& s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    uint32_t code = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        const unsigned char b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        code = code << 6 | (b & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    return code < least[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ? 0 : n;
}

// Any bytes as UTF-8: a byte outside a well-formed sequence becomes U+FFFD.
std::string ValidUtf8(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const size_t n = Utf8Sequence(s, i);
        if (n) out.append(s, i, n);
        else out += "\xEF\xBF\xBD";
        i += n ? n : 1;
    }
    return out;
}

// How the program reads a number: the digits after blanks and a sign, as
// strtol and atoi take them, or `otherwise` when there are none.
struct Number {
    int value = 0;
    bool plain = false;     // the whole text is such a number, in 32 bits
    bool overflow = false;  // more than 32 bits: what the program makes of it varies
};

Number ReadNumber(const std::string& text, int otherwise) {
    Number n;
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    const size_t digits = i;
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > limit) n.overflow = true, value = limit;
    }
    n.value = i == digits ? otherwise : static_cast<int>(negative ? -value : value);
    n.plain = i > digits && i == text.size() && !n.overflow;
    return n;
}

bool IsHexPairs(const std::string& text) {
    return text.size() % 2 == 0 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
           });
}

// Equal but for case, or two edits apart at most: a likely slip of the pen.
bool IsNearName(const std::string& a, const std::string& b) {
    if (a.size() > 64 || b.size() > 64) return false;
    if (UpperAscii(a) == UpperAscii(b)) return true;
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()] <= 2;
}

class Checker {
public:
    explicit Checker(const Input& in) : m_in(in) {}
    std::vector<Diagnostic> Run();

private:
    struct Expansion {
        std::string text;
        int endless = -1;  // not yet known
    };

    void Add(int line, int column, bool error, std::string text) {
        // Paths below the work folder are shown as the script writes them.
        for (size_t at; (at = text.find(kSrcRoot)) != std::string::npos;) {
            size_t end = at + sizeof kSrcRoot - 1;
            while (end < text.size() && text[end] == '\\') ++end;
            text.replace(at, end - at, "$(srcroot)\\");
        }
        m_out.push_back(Diagnostic{line, column, error, ValidUtf8(text)});
    }
    void Add(const TiXmlBase* at, bool error, const std::string& text) {
        Add(at ? at->Row() : 1, at ? at->Column() : 1, error, text);
    }
    void AddAt(size_t offset, bool error, const std::string& text);
    bool ToUtf8(const std::string& text, std::string* out) const;
    std::string Quote(const std::string& text) const;
    bool Spend(size_t bytes);
    bool CheckSize();
    bool CheckMarkup(const std::string& text);
    bool ReadDeclaration(const TiXmlDocument& doc);
    void CollectVariables(const TiXmlElement* config, const char* tag);
    bool CheckOtherLanguages(const TiXmlElement* config, const std::string& text);
    void CheckReferences();
    bool CheckEndless();
    bool Endless(const std::string& value);
    bool CheckWholeExpansion(const std::string& text);
    void CheckRequiredValues(const TiXmlElement* config);
    void CheckLists(const TiXmlElement* config);
    void CheckList(const TiXmlElement* list, bool described);
    void CheckAction(const TiXmlElement* e, const ActionSpec& spec, const std::string& where);
    void CheckValue(const TiXmlElement* e, const AttrSpec& a, const std::string& where);
    void CheckSpecialRules(const TiXmlElement* e, const std::string& where);
    void CheckPackageSource(const TiXmlElement* e, const std::string& value);
    void CheckRemovals();
    void CheckUninstallEntry();
    struct Made {
        std::string key;    // as paths compare
        std::string shown;  // as the script writes it
    };
    std::vector<Made> MadeFolders(const std::string& path, bool folder);
    std::vector<Made> MadeKeys(const std::string& root, const std::string& key);
    bool Lookup(const std::string& name, std::string* value) const;
    Expansion& Expand(const std::string& text);
    const std::string& Attr(const TiXmlElement* e, const char* name);

    const Input& m_in;
    std::vector<Diagnostic> m_out;
    std::map<std::string, std::string> m_vars;
    std::map<std::string, const TiXmlElement*> m_varElements;
    std::set<std::string> m_plain;         // defined in SetupInfo or CustomInfo
    bool m_unresolved = false;             // a reference names nothing: the text does not expand
    int m_gaps = 0;                        // languages in which a referenced key has no text (said already)
    static bool IsBuiltin(const std::string& name) {
        return std::any_of(std::begin(kBuiltins), std::end(kBuiltins), [&](const char* const (&b)[2]) { return name == b[0]; });
    }
    std::map<std::string, int> m_languages;  // localized keys: 1 en_us, 2 zh_cn, 4 zh_tw
    std::string MissingLanguages(const std::string& name) const {
        const int has = m_languages.at(name);
        return (has & 2) ? "zh_tw" : (has & 4) ? "zh_cn" : "zh_cn or zh_tw";
    }
    std::set<std::string> m_writtenRoots;  // built-in folders the script names, found once
    std::string LocalizedHint(const std::string& name) const {
        return m_languages.count(name) ? " (a key of CustomString or ActionDescString is defined only by its "
                                         "language texts: en_us, zh_cn and zh_tw)"
                                       : "";
    }
    std::set<std::string> m_descriptions;
    std::vector<const TiXmlElement*> m_install, m_uninstall;
    int m_codePage = 0;  // of the texts: 65001, 936, or 0 when the script does not say
    std::unordered_map<std::string, Expansion> m_expansions;
    std::map<std::pair<const TiXmlElement*, std::string>, const std::string*> m_attributes;
    size_t m_spent = 0;
    bool m_stopped = false;  // the allowance is spent
};

// Line and column as the reference check counts them.
void Checker::AddAt(size_t offset, bool error, const std::string& text) {
    const std::string& t = m_in.script;
    int line = 1, column = 1;
    for (size_t i = 0; i < offset && i < t.size(); ++i) {
        if (t[i] == '\n') line++, column = 1;
        else if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) ++column;
    }
    Add(line, column, error, text);
}

// Script text as UTF-8: a Chinese script's through the decoder. False
// when the decoder does not take it.
bool Checker::ToUtf8(const std::string& text, std::string* out) const {
    if (m_codePage != 936 || !m_in.decode) return (*out = text, true);
    return m_in.decode(text, 936, out);
}

// A script text for a message: cut to kMaxQuoted bytes between characters,
// in UTF-8; where the whole does not convert, character by character.
std::string Checker::Quote(const std::string& text) const {
    size_t cut = text.size();
    if (cut > kMaxQuoted && m_codePage == 936) {
        // A byte from 0x81 up leads a character of two.
        for (cut = 0;;) {
            const size_t step = static_cast<unsigned char>(text[cut]) >= 0x81 ? 2 : 1;
            if (cut + step > kMaxQuoted) break;
            cut += step;
        }
    } else if (cut > kMaxQuoted) {
        for (cut = kMaxQuoted; cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;) --cut;
    }
    const std::string part = text.substr(0, cut), more = cut < text.size() ? "..." : "";
    std::string out;
    if (ToUtf8(part, &out)) return ValidUtf8(out) + more;
    out.clear();
    for (size_t i = 0; i < part.size();) {
        const unsigned char c = static_cast<unsigned char>(part[i]);
        const size_t n = c >= 0x81 && c <= 0xFE && i + 1 < part.size() ? 2 : 1;
        std::string piece;
        if (c < 0x80) out += char(c);
        else out += ToUtf8(part.substr(i, n), &piece) ? piece : "\xEF\xBF\xBD";
        i += n;
    }
    return ValidUtf8(out) + more;
}

bool Checker::Spend(size_t bytes) {
    m_spent += bytes;
    if (m_spent > kCheckAllowance && !m_stopped) {
        m_stopped = true;
        Add(1, 1, true, "the values of the script expand to more than " + std::to_string(kCheckAllowance) +
                            " bytes; the check stops here");
    }
    return !m_stopped;
}

bool Checker::Lookup(const std::string& name, std::string* value) const {
    auto it = m_vars.find(name);
    if (it != m_vars.end()) return (*value = it->second, true);
    for (const auto& b : kBuiltins)
        if (name == b[0]) return (*value = b[1], true);
    return false;
}

// As the program expands: pass after pass, bounded; an unknown name stays.
// Each text is expanded once; all of them draw on the check's allowance.
Checker::Expansion& Checker::Expand(const std::string& text) {
    auto known = m_expansions.find(text);
    if (known != m_expansions.end()) return known->second;
    std::string current = text;
    for (int pass = 0; pass < 64 && current.find("$(") != std::string::npos; ++pass) {
        std::string next;
        size_t at = 0;
        for (;;) {
            const size_t ref = current.find("$(", at);
            const size_t close = ref == std::string::npos ? ref : current.find(')', ref + 2);
            if (close == std::string::npos) break;
            std::string value;
            next += current.substr(at, ref - at);
            if (Lookup(current.substr(ref + 2, close - ref - 2), &value)) next += value;
            else next += current.substr(ref, close + 1 - ref);
            at = close + 1;
        }
        next += current.substr(at);
        if (next == current || next.size() > (1u << 16) || !Spend(next.size())) break;
        current = next;
    }
    return m_expansions.emplace(text, Expansion{current}).first->second;
}

// An attribute's value, expanded, read once per element and attribute.
const std::string& Checker::Attr(const TiXmlElement* e, const char* name) {
    static const std::string none;
    const char* v = e->Attribute(name);
    if (!v) return none;
    auto known = m_attributes.find({e, name});
    if (known != m_attributes.end()) return *known->second;
    const std::string& value = Expand(v).text;
    Spend(value.size());
    m_attributes.emplace(std::make_pair(e, std::string(name)), &value);
    return value;
}

bool Checker::CheckSize() {
    if (m_in.oversize == 0 && m_in.script.size() <= wbscript::kMaxScriptBytes) return true;
    const uint64_t size = m_in.oversize ? m_in.oversize : m_in.script.size();
    Add(1, 1, true, "the script has " + std::to_string(size) + " bytes; the program reads none over " +
                        std::to_string(wbscript::kMaxScriptBytes));
    return false;
}

// What the program refuses before it parses: elements nested too deep for
// the parser's recursion, or too many attributes on one.
bool Checker::CheckMarkup(const std::string& text) {
    const wbscript::MarkupVerdict verdict = wbscript::ScanMarkup(text.data(), text.size());
    if (verdict.exceeded == wbscript::MarkupLimit::None) return true;
    const size_t bom = m_in.script.size() - text.size();
    if (verdict.exceeded == wbscript::MarkupLimit::Depth)
        AddAt(verdict.offset + bom, true, "elements nest deeper than " + std::to_string(wbscript::kMaxElementDepth) +
                                              " levels here; the program refuses the script");
    else
        AddAt(verdict.offset + bom, true, "this element has more than " + std::to_string(wbscript::kMaxElementAttributes) +
                                              " attributes; the program refuses the script");
    return false;
}

bool Checker::ReadDeclaration(const TiXmlDocument& doc) {
    const TiXmlNode* first = doc.FirstChild();
    const TiXmlDeclaration* decl = first ? first->ToDeclaration() : nullptr;
    if (!decl) {
        Add(first, true, "the file must begin with the XML declaration (<?xml version=\"1.0\" encoding=\"utf-8\"?>)");
        return true;
    }
    const std::string encoding = decl->Encoding();
    static const char* const known[] = {"utf-8", "gbk", "GB18030", "gb2312"};
    for (const char* k : known) {
        if (!EqualNoCase(encoding, k)) continue;
        m_codePage = EqualNoCase(encoding, "utf-8") ? 65001 : 936;
        return true;
    }
    Add(decl, true,
        encoding.empty() ? "the declaration names no encoding (utf-8, gbk, GB18030 or gb2312)"
                         : "unsupported encoding \"" + Quote(encoding) + "\" (utf-8, gbk, GB18030 or gb2312)");
    return true;
}

// The variables as the program has them on Windows of one language: `tag`
// picks the texts of the localized keys.
void Checker::CollectVariables(const TiXmlElement* config, const char* tag) {
    m_vars.clear();
    for (const TiXmlElement* s = config->FirstChildElement(); s; s = s->NextSiblingElement()) {
        const std::string section = s->Value();
        const bool variables = section == "SetupInfo" || section == "CustomInfo";
        const bool strings = section == "CustomString" || section == "ActionDescString";
        if (!variables && !strings) continue;
        for (const TiXmlElement* v = s->FirstChildElement(); v; v = v->NextSiblingElement()) {
            // A later definition wins; an empty one never replaces a value.
            const auto define = [&](const char* text) {
                const std::string value = text ? text : "";
                if (value.empty() && m_vars.count(v->Value())) return;
                m_vars[v->Value()] = value;
                m_varElements[v->Value()] = v;
            };
            if (variables) {
                define(v->GetText());
                m_plain.insert(v->Value());
                continue;
            }
            // A localized key is a variable only through its text for the
            // machine's language: the check reads English and notes which
            // of the three languages the key has.
            int& languages = m_languages[v->Value()];
            for (const TiXmlElement* l = v->FirstChildElement(); l; l = l->NextSiblingElement()) {
                const std::string language = l->Value();
                if (language == tag) define(l->GetText());
                languages |= language == "en_us" ? 1 : language == "zh_cn" ? 2 : language == "zh_tw" ? 4 : 0;
            }
        }
    }
}

// After the program's bound of passes, a reference to a defined name is
// still there only when the values name each other without end.
bool Checker::Endless(const std::string& value) {
    Expansion& x = Expand(value);
    if (x.endless >= 0) return x.endless != 0;
    bool endless = x.text.size() > (1u << 16);
    for (size_t ref = x.text.find("$("); !endless && ref != std::string::npos; ref = x.text.find("$(", ref + 2)) {
        const size_t close = x.text.find(')', ref + 2);
        std::string ignored;
        endless = close != std::string::npos && Lookup(x.text.substr(ref + 2, close - ref - 2), &ignored);
    }
    x.endless = endless;
    return endless;
}

// Every $(name) of the file, comments included, must name something.
void Checker::CheckReferences() {
    const std::string& t = m_in.script;
    int line = 1, column = 1;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '$' && i + 1 < t.size() && t[i + 1] == '(') {
            const size_t close = t.find(')', i + 2);
            std::string ignored;
            if (close == std::string::npos) {
                Add(line, column, true, "\"$(\" without its closing \")\"");
                m_unresolved = true;
            } else {
                const std::string name = t.substr(i + 2, close - i - 2);
                if (name.size() > 127) Add(line, column, true, "a variable name of 128 bytes or more"), m_unresolved = true;
                else if (!Lookup(name, &ignored))
                    Add(line, column, true, "$(" + Quote(name) + ") is not defined" + LocalizedHint(name)), m_unresolved = true;
                else if (!m_plain.count(name) && !IsBuiltin(name) && m_languages.count(name) && m_languages[name] != 7) {
                    m_gaps |= 7 & ~m_languages[name];
                    Add(line, column, true, "$(" + Quote(name) + ") has no " + MissingLanguages(name) +
                                                " text: on Windows in that language the program does not define it "
                                                "and refuses the script");
                }
            }
        }
        if (t[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
}

// The expansion again with the Chinese texts of the localized keys, where
// they differ from the English ones: the program expands with the texts of
// the machine's language.
bool Checker::CheckOtherLanguages(const TiXmlElement* config, const std::string& text) {
    const std::map<std::string, std::string> english = m_vars;
    bool clean = true;
    for (const char* tag : {"zh_cn", "zh_tw"}) {
        if (m_gaps & (tag[3] == 'c' ? 2 : 4)) continue;
        CollectVariables(config, tag);
        if (m_vars == english || m_stopped) continue;
        // Each text expands anew with these values; the attributes are read again.
        m_expansions.clear();
        m_attributes.clear();
        const size_t before = m_out.size();
        clean = CheckWholeExpansion(text) && clean;
        // What the program reads first, now with these texts.
        std::string version;
        if (Lookup("Version", &version) && !version.empty() && !IsFourNumbers(Expand(version).text))
            Add(m_varElements["Version"], true, "Version \"" + Quote(Expand(version).text) +
                                                    "\" is not four numbers: write it like 1.2.0.0");
        for (size_t i = before; i < m_out.size(); ++i) m_out[i].text += std::string(" (with the ") + tag + " texts)";
    }
    CollectVariables(config, "en_us");
    m_expansions.clear();
    m_attributes.clear();
    return clean;
}

// Where the values name each other without end, said at each such variable.
bool Checker::CheckEndless() {
    const size_t before = m_out.size();
    for (const auto& v : m_vars) {
        if (m_stopped) break;
        if (Endless(v.second))
            Add(m_varElements[v.first], true, "$(" + Quote(v.first) + ") expands into itself without end");
    }
    return m_out.size() != before;
}

// The program expands the whole text at once, pass after pass, within
// twice its size and kMaxExpansionBytes in all, and parses the result again.
bool Checker::CheckWholeExpansion(const std::string& text) {
    std::string expanded;
    const WBRESULT r = wbscript::ExpandText(
        text.c_str(), 2 * text.size(), [this](const std::string& name, std::string* value) { return Lookup(name, value); },
        &expanded);
    const std::string refused = "; the program refuses the script";
    // Variables that name themselves are said where they are defined.
    if (r != WB_OK && CheckEndless()) return false;
    if (r == ERR_BUFFER_TOO_SMALL)
        Add(1, 1, true, "expanded, the script grows past twice its size (" + std::to_string(2 * text.size()) +
                            " bytes)" + refused);
    else if (r == ERR_BUFFER_OVERFLOW)
        Add(1, 1, true, "expanding the script writes more than " + std::to_string(wbscript::kMaxExpansionBytes) +
                            " bytes over all its passes" + refused);
    else if (r != WB_OK)
        Add(1, 1, true, "the variables still hold references after " + std::to_string(wbscript::kMaxExpansionPasses) +
                            " passes that do not lengthen the text" + refused);
    if (r != WB_OK) return false;
    const wbscript::MarkupVerdict verdict = wbscript::ScanMarkup(expanded.data(), expanded.size());
    if (verdict.exceeded == wbscript::MarkupLimit::None) return true;
    Add(1, 1, true, std::string("expanded, the script has ") +
                        (verdict.exceeded == wbscript::MarkupLimit::Depth
                             ? "elements nested deeper than " + std::to_string(wbscript::kMaxElementDepth) + " levels"
                             : "an element with more than " + std::to_string(wbscript::kMaxElementAttributes) +
                                   " attributes") +
                        refused);
    return false;
}

void Checker::CheckRequiredValues(const TiXmlElement* config) {
    const TiXmlElement* info = config->FirstChildElement("SetupInfo");
    for (const char* name : {"ProductCode", "ProductName", "Publisher", "Version", "InstallDir"}) {
        std::string value;
        if (!Lookup(name, &value) || value.empty())
            Add(info ? static_cast<const TiXmlBase*>(info) : config, true,
                std::string("the program requires ") + name + " (a child of SetupInfo)");
        else if (!m_plain.count(name) && m_languages.count(name) && m_languages[name] != 7)
            Add(m_varElements[name], true, std::string(name) + " is given only as a localized text, without " +
                                               MissingLanguages(name) +
                                               ": on Windows in that language the program refuses the script");
    }
    std::string version;
    if (Lookup("Version", &version) && !version.empty() && !IsFourNumbers(Expand(version).text))
        Add(m_varElements["Version"], true, "Version \"" + Quote(Expand(version).text) +
                                                "\" is not four numbers: write it like 1.2.0.0");
    std::string code;
    if (Lookup("ProductCode", &code) && !code.empty() && !IsGuid(Expand(code).text))
        Add(m_varElements["ProductCode"], false, "ProductCode \"" + Quote(Expand(code).text) +
                                                     "\" is not a GUID like {7D3B2A10-5C1E-4F7A-9E2D-3B4C5D6E7F80}: "
                                                     "it names the uninstall entry and the product's locks, and "
                                                     "another product's setup may use the same text");
    // Rollback is read as a boolean: anything but true leaves it off.
    const TiXmlElement* rollback = info ? info->FirstChildElement("Rollback") : nullptr;
    std::string value;
    if (rollback && Lookup("Rollback", &value) && !EqualNoCase(value, "true") && !EqualNoCase(value, "false"))
        Add(rollback, false, "SetupInfo's Rollback \"" + Quote(value) + "\" is not true or false: read as false, and "
                             "nothing is rolled back");
    // ShowDialog the other way round: anything but false leaves the dialog on.
    const TiXmlElement* show = info ? info->FirstChildElement("ShowDialog") : nullptr;
    if (show && Lookup("ShowDialog", &value) && !EqualNoCase(value, "true") && !EqualNoCase(value, "false"))
        Add(show, false, "SetupInfo's ShowDialog \"" + Quote(value) + "\" is not true or false: read as true, and "
                         "an install started without /S shows its dialog");
}

void Checker::CheckPackageSource(const TiXmlElement* e, const std::string& value) {
    if (!m_in.haveFiles || value.compare(0, std::strlen(kSrcRoot), kSrcRoot) != 0) return;
    const bool folder = !value.empty() && (value.back() == '*' || value.back() == '\\');
    // The package's names are UTF-8.
    std::string inPackage = value.substr(std::strlen(kSrcRoot)), utf8;
    if (ToUtf8(inPackage, &utf8)) inPackage = utf8;
    const std::string path = NormalPath(inPackage);
    std::string relative = path;
    while (!relative.empty() && relative[0] == '\\') relative.erase(0, 1);
    const bool held = folder ? m_in.folders.count(relative) != 0 : m_in.files.count(relative) != 0;
    if (!held) Add(e, true, std::string("the package holds no ") + (folder ? "folder " : "file ") + ValidUtf8(relative.substr(0, kMaxQuoted)));
}

// How the program reads one attribute: only what it refuses is an error;
// a value it reads in a way the author may not mean is a warning.
void Checker::CheckValue(const TiXmlElement* e, const AttrSpec& a, const std::string& where) {
    const std::string name = e->Value();
    const std::string& value = Attr(e, a.name);
    const std::string shown = where + ": " + name + "'s " + a.name + "=\"" + Quote(value) + "\"";
    if (a.kind == BOOLEAN && !EqualNoCase(value, "true") && !EqualNoCase(value, "false"))
        Add(e, false, shown + " is not true or false: read as false");
    if (a.kind != INTEGER) return;
    const Number n = ReadNumber(value, 0);
    // Not read (Pid beside Name), or refused by the element's own rules.
    if ((name == "KillProcess" && (e->Attribute("Name") || n.value == 0)) || (a.rule == SPECIAL && value.empty())) return;
    const std::string effect = std::strcmp(a.name, "Interval") == 0 && n.value == 0 ? ", which creates no task" : "";
    if (n.overflow) Add(e, false, shown + " does not fit in 32 bits");
    else if (!n.plain) Add(e, false, shown + " is not a number: read as " + std::to_string(n.value) + effect);
}

void Checker::CheckAction(const TiXmlElement* e, const ActionSpec& spec, const std::string& where) {
    const std::string name = e->Value();
    auto present = [e](const char* a) { return e->Attribute(a) != nullptr; };
    for (const AttrSpec& a : spec.attributes) {
        if (a.rule == REQUIRED && !present(a.name))
            Add(e, true, where + ": " + name + " needs the attribute " + a.name);
        else if ((a.rule == REQUIRED || a.rule == NOT_EMPTY_IF_PRESENT) && present(a.name) && Attr(e, a.name).empty())
            Add(e, true, where + ": " + name + "'s attribute " + a.name + " is empty");
        if (present(a.name)) CheckValue(e, a, where);
    }
    CheckSpecialRules(e, where);
    if (name == "File" || name == "RunRegFile") CheckPackageSource(e, Attr(e, "Src"));
    // Attributes the action does not read: likely typos.
    for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next()) {
        const bool read = std::any_of(spec.attributes.begin(), spec.attributes.end(),
                                      [a](const AttrSpec& s) { return std::strcmp(s.name, a->Name()) == 0; });
        if (!read) Add(a, false, where + ": " + name + " does not read the attribute " + Quote(a->Name()));
        else if (std::strcmp(a->Name(), "os") == 0 && Attr(e, "os") != "os64")
            Add(a, false, where + ": os=\"" + Quote(Attr(e, "os")) + "\" is not a known value (os64)");
    }
}

// The rules that depend on other attributes.
void Checker::CheckSpecialRules(const TiXmlElement* e, const std::string& where) {
    const std::string name = e->Value();
    auto present = [e](const char* a) { return e->Attribute(a) != nullptr; };
    auto missing = [&](const char* a) { Add(e, true, where + ": " + name + " needs the attribute " + a); };
    auto empty = [&](const char* a) { Add(e, true, where + ": " + name + "'s attribute " + a + " is empty"); };
    if (name == "KillProcess") {
        if (present("Name") && Attr(e, "Name").empty()) empty("Name");
        if (present("Name") && present("Pid"))
            Add(e, false, where + ": KillProcess reads Pid only without Name");
        if (!present("Name") && (!present("Pid") || ReadNumber(Attr(e, "Pid"), 0).value == 0))
            Add(e, true, where + ": KillProcess needs Name, or a Pid other than 0");
    } else if (name == "UnRegCert") {
        // With CertType the key-linked certificates go, whatever else the
        // element carries; without it, the certificate of the file Src.
        const bool keyed = present("CertType") || !present("Src");
        for (const char* a : {"CertType", "KeySpec"}) {
            if (!keyed) {
                if (present(a)) Add(e, false, where + ": UnRegCert reads " + a + " only with CertType");
            } else if (!present(a)) {
                missing(a);
            } else if (Attr(e, a).empty()) {
                empty(a);
            }
        }
        if (present("CertType") && present("Src"))
            Add(e, false, where + ": UnRegCert with CertType removes the key-linked certificates and does not read Src");
    } else if (name == "AddRegister") {
        const std::string& type = Attr(e, "ValueType");
        const std::string& data = Attr(e, "ValueData");
        if (!present("ValueData")) missing("ValueData");
        else if (data.empty() && type != "REG_BINARY") empty("ValueData");
        static const char* const types[] = {"REG_SZ", "REG_DWORD", "REG_BINARY"};
        if (std::none_of(std::begin(types), std::end(types), [&](const char* t) { return type == t; }))
            Add(e, true, where + ": ValueType \"" + Quote(type) + "\" is not REG_SZ, REG_DWORD or REG_BINARY");
        const Number n = ReadNumber(data, 0);
        const std::string shown = where + ": ValueData \"" + Quote(data) + "\"";
        if (type == "REG_DWORD" && !data.empty() && !n.plain)
            Add(e, false, shown + (n.overflow ? " does not fit in 32 bits" : " is not a number: written as " + std::to_string(n.value)));
        if (type == "REG_BINARY" && !IsHexPairs(data)) Add(e, true, shown + " is not pairs of hex digits");
    } else if (name == "SetAppTaskScheduler") {
        const std::string& type = Attr(e, "Type");
        static const char* const kinds[] = {"Create", "Delete", "Run", "End"};
        if (!type.empty() && std::none_of(std::begin(kinds), std::end(kinds), [&](const char* k) { return type == k; }))
            Add(e, false, where + ": Type \"" + Quote(type) + "\" is not Create, Delete, Run or End: run as Create");
        const bool create = type == "Create";
        for (const char* a : {"AppPath", "Interval"}) {
            if (!present(a) && create) missing(a);
            else if (present(a) && Attr(e, a).empty()) empty(a);
        }
    }
    if (name == "AddRegister" || name == "DelRegister") {
        static const char* const roots[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS",
                                            "HKEY_CURRENT_CONFIG"};
        const std::string& root = Attr(e, "Root");
        if (!root.empty() && std::none_of(std::begin(roots), std::end(roots), [&](const char* r) { return root == r; }))
            Add(e, true, where + ": Root \"" + Quote(root) + "\" is not one of the five root keys");
    }
}

void Checker::CheckList(const TiXmlElement* list, bool described) {
    const std::string listName = list->Attribute("name") ? list->Attribute("name") : "";
    int index = 0, total = 0;
    for (const TiXmlElement* e = list->FirstChildElement(); e; e = e->NextSiblingElement()) ++total;
    for (const TiXmlElement* e = list->FirstChildElement(); e && !m_stopped; e = e->NextSiblingElement()) {
        ++index;
        const std::string where = "action " + std::to_string(index) + " of " + std::to_string(total) + " in \"" +
                                  Quote(listName) + "\"";
        const std::string name = e->Value();
        const ActionSpec* spec = nullptr;
        for (const ActionSpec& s : Actions())
            if (name == s.element) spec = &s;
        if (!spec) {
            // The finish lists pass over elements they do not know; the run lists stop.
            Add(e, described, where + ": no action handles the element " + Quote(name));
            continue;
        }
        if (described && !m_descriptions.count(name))
            Add(e, true, where + ": " + name + " has no description in ActionDescString");
        CheckAction(e, *spec, where);
        if (listName == "Insall") m_install.push_back(e);
        if (listName == "Uninstall") m_uninstall.push_back(e);
    }
}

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

// Names that every Windows has where products put their folders.
bool IsSharedFolderName(const std::string& upper) {
    static const char* const shared[] = {"COMMON FILES", "STARTUP", "ADMINISTRATIVE TOOLS", "ACCESSORIES", "MAINTENANCE",
                                         "SYSTEM TOOLS", "PACKAGES", "TEMP", "DOCUMENTS", "MUSIC", "PICTURES", "VIDEOS",
                                         "DOWNLOADS", "DESKTOP", "FAVORITES", "TEMPLATES", "LIBRARIES"};
    return std::any_of(std::begin(shared), std::end(shared), [&](const char* s) { return upper == s; });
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

// The program finds its lists and descriptions only in a Config of at most
// kMaxSections elements, takes the first of each kind, and reads
// descriptions from the first ActionDescString alone.
void Checker::CheckLists(const TiXmlElement* config) {
    CheckRequiredValues(config);
    std::vector<const TiXmlElement*> seen;
    for (const TiXmlElement* s = config->FirstChildElement(); s; s = s->NextSiblingElement()) {
        if (seen.size() == kMaxSections) {
            Add(s, true, "Config has more than " + std::to_string(kMaxSections) +
                             " elements: the program then finds none of its lists and descriptions (merge sections)");
            return;
        }
        seen.push_back(s);
    }
    const TiXmlElement* descriptions = nullptr;
    for (const TiXmlElement* s : seen)
        if (!descriptions && std::strcmp(s->Value(), "ActionDescString") == 0) descriptions = s;
    if (!descriptions) {
        Add(config, true, "the script has no ActionDescString: install and uninstall stop before their first action");
    } else {
        for (const TiXmlElement* d = descriptions->FirstChildElement(); d; d = d->NextSiblingElement())
            m_descriptions.insert(d->Value());
        for (const TiXmlElement* s : seen)
            if (s != descriptions && std::strcmp(s->Value(), "ActionDescString") == 0)
                Add(s, false, "a second ActionDescString: the program reads descriptions from the first one only");
    }
    const char* const runLists[][2] = {{"Insall", "the install"}, {"Uninstall", "the uninstall"}};
    std::set<std::string> named;
    for (const TiXmlElement* list : seen) {
        if (m_stopped || std::strcmp(list->Value(), "Action") != 0) continue;
        const char* name = list->Attribute("name");
        if (name && !named.insert(name).second) {
            Add(list, false, "a second list named \"" + Quote(name) + "\": the program runs the first one only");
            continue;
        }
        const bool described = name && (std::strcmp(name, "Insall") == 0 || std::strcmp(name, "Uninstall") == 0);
        CheckList(list, described);
    }
    for (const auto& run : runLists) {
        if (named.count(run[0]) || m_stopped) continue;
        // A list named nearly so, or an element named nearly Action, is the likely slip.
        const std::string spelled = std::string(run[1]) + " list is spelled \"" + run[0] + "\"";
        const TiXmlElement* near = nullptr;
        std::string why;
        for (const TiXmlElement* s : seen) {
            const char* name = s->Attribute("name");
            if (near || !name) continue;
            const bool action = std::strcmp(s->Value(), "Action") == 0;
            if (action && IsNearName(name, run[0]) && !named.count(run[0])) {
                near = s;
                why = "no list named \"" + std::string(run[0]) + "\" (this one is \"" + Quote(name) + "\"): " + spelled;
            } else if (!action && std::strcmp(name, run[0]) == 0 && IsNearName(s->Value(), "Action")) {
                near = s;
                why = "<" + Quote(s->Value()) + " name=\"" + run[0] + "\"> is not a list: the element is spelled Action";
            }
        }
        if (near)
            Add(near, true, why);
        else
            Add(config, true, "the script has no <Action name=\"" + std::string(run[0]) + "\">: " + spelled +
                                  ", and without it " + run[1] + " stops before its first action");
    }
    CheckRemovals();
    CheckUninstallEntry();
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

std::vector<Diagnostic> Checker::Run() {
    if (!CheckSize()) return m_out;
    std::string text = m_in.script;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    else if (text.compare(0, 2, "\xFE\xFF") == 0) text.erase(0, 2);
    if (!CheckMarkup(text)) return m_out;
    // Spare NULs, as the program parses: the parser steps over a whole UTF-8
    // sequence at once, and a lead byte at the very end would take it past one.
    std::string parsed = text;
    parsed.append(4, '\0');
    TiXmlDocument doc;
    doc.Parse(parsed.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    if (doc.Error()) {
        Add(doc.ErrorRow() ? doc.ErrorRow() : 1, doc.ErrorCol() ? doc.ErrorCol() : 1, true,
            std::string("not well-formed XML: ") + doc.ErrorDesc());
        return m_out;
    }
    ReadDeclaration(doc);
    const TiXmlElement* config = nullptr;
    for (const TiXmlNode* n = doc.FirstChild(); n && !config; n = n->NextSibling())
        if (n->ToElement() && std::strcmp(n->Value(), "Config") == 0) config = n->ToElement();
    if (!config) {
        Add(1, 1, true, "the script has no Config element");
        return m_out;
    }
    CollectVariables(config, "en_us");
    for (const auto& b : kBuiltins)
        if (m_in.script.find("$(" + std::string(b[0]) + ")") != std::string::npos) m_writtenRoots.insert(b[0]);
    const bool declared = !HasErrors(m_out);
    CheckReferences();
    // The whole text expands only when every reference names something;
    // what it refuses ends the check, as it ends the program's reading.
    const bool expands = declared && !m_unresolved;
    if (expands ? CheckWholeExpansion(text) && CheckOtherLanguages(config, text) : (CheckEndless(), !m_stopped))
        CheckLists(config);
    std::stable_sort(m_out.begin(), m_out.end(), [](const Diagnostic& a, const Diagnostic& b) {
        return a.line != b.line ? a.line < b.line : a.column < b.column;
    });
    return m_out;
}

}  // namespace

// As the program reads a version: blanks dropped, commas read as dots, then
// exactly four groups of digits.
bool IsFourNumbers(const std::string& text) {
    std::string work;
    for (char c : text)
        if (c != ' ') work += c == ',' ? '.' : c;
    int groups = 1;
    bool digits = false;
    for (char c : work) {
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == '.' && digits && groups < 4) {
            ++groups;
            digits = false;
        } else {
            return false;
        }
    }
    return groups == 4 && digits;
}

// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
bool IsGuid(const std::string& text) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    for (size_t i = 1; i < 37; ++i) {
        const char c = text[i];
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        const bool hex = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
        if (dash ? c != '-' : !hex) return false;
    }
    return true;
}

std::string UpperAscii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : ValidUtf8(s)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::vector<Diagnostic> CheckScript(const Input& input) { return Checker(input).Run(); }

void AddPackagePath(Input* input, const std::string& path, bool folder) {
    std::string p = NormalPath(path);
    while (!p.empty() && p[0] == '\\') p.erase(0, 1);
    if (p.empty()) return;
    (folder ? input->folders : input->files).insert(p);
    for (size_t slash = p.rfind('\\'); slash != std::string::npos && slash > 0; slash = p.rfind('\\', slash - 1))
        input->folders.insert(p.substr(0, slash));
}

std::string FormatText(const std::string& file, const std::vector<Diagnostic>& list) {
    std::string out;
    for (const Diagnostic& d : list)
        out += file + ":" + std::to_string(d.line) + ":" + std::to_string(d.column) + ": " +
               (d.error ? "error: " : "warning: ") + d.text + "\n";
    return out;
}

std::string FormatJson(const std::string& file, const std::vector<Diagnostic>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        const Diagnostic& d = list[i];
        out += (i ? ", " : "") + std::string("{\"file\": ") + JsonString(file) + ", \"line\": " + std::to_string(d.line) +
               ", \"column\": " + std::to_string(d.column) + ", \"severity\": \"" +
               (d.error ? "error" : "warning") + "\", \"text\": " + JsonString(d.text) + "}";
    }
    return out + "]\n";
}

bool HasErrors(const std::vector<Diagnostic>& list) {
    return std::any_of(list.begin(), list.end(), [](const Diagnostic& d) { return d.error; });
}

}  // namespace wbcheck
