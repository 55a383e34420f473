#include "ScriptChecker.h"
#include "script/Expansion.h"
#include <tinyxml.h>
#include <algorithm>
#include <cstring>

// The script's values: its declaration, its variables as the program has
// them on Windows of each language, their expansion, and the product values
// the program requires.
namespace wbcheck {
namespace internal {

namespace {

const char* const kBuiltins[][2] = {
    {"pf32", "C:\\Program Files (x86)"}, {"pf", "C:\\Program Files (x86)"}, {"pf64", "C:\\Program Files"},
    {"sys32", "C:\\Windows\\SysWow64"}, {"sys", "C:\\Windows\\SysWow64"}, {"sys64", "C:\\Windows\\System32"},
    {"win", "C:\\Windows"}, {"userappdata", "C:\\Users\\User\\AppData\\Roaming"},
    {"commonappdata", "C:\\ProgramData"}, {"usercommon", "C:\\Users\\Public\\"},
    {"userprograms", "C:\\Users\\User\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"},
    {"commonprograms", "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"},
    {"srcroot", kSrcRoot}, {"userdesktop", "C:\\Users\\User\\Desktop"},
    {"commondesktop", "C:\\Users\\Public\\Desktop"}, {"srcexe", "C:\\Temp\\setup.exe"}, {"language", "1"},
};

const char* const kProductValues[] = {"ProductCode", "ProductName", "Publisher", "Version", "InstallDir"};

// What an empty product value does: the program takes it all the same.
const char* EmptyValueEffect(const std::string& name) {
    if (name == "ProductName") return "the dialog, its messages and $(ProductName) name no product";
    if (name == "Publisher")
        return "$(Publisher) is empty wherever the script uses it: a path such as $(pf)\\$(Publisher)\\$(ProductName) "
               "loses a folder level";
    // The program's current folder is the system folder: a path from the root lies on the system drive.
    if (name == "InstallDir")
        return "a path written $(InstallDir)\\name becomes \\name, at the root of the system drive (the setup's "
               "current folder is the system folder): a DelDir of such a path removes a folder there";
    return nullptr;
}

}  // namespace

bool Checker::IsBuiltin(const std::string& name) {
    return std::any_of(std::begin(kBuiltins), std::end(kBuiltins), [&](const char* const (&b)[2]) { return name == b[0]; });
}

bool Checker::Lookup(const std::string& name, std::string* value) const {
    auto it = m_vars.find(name);
    if (it != m_vars.end()) return (*value = it->second, true);
    for (const auto& b : kBuiltins)
        if (name == b[0]) return (*value = b[1], true);
    return false;
}

// Whether a name is defined, without copying its value: a script may name a
// long value many times.
bool Checker::Defined(const std::string& name) const { return m_vars.count(name) || IsBuiltin(name); }

std::string Checker::MissingLanguages(const std::string& name) const {
    const int has = m_languages.at(name);
    return (has & 2) ? "zh_tw" : (has & 4) ? "zh_cn" : "zh_cn or zh_tw";
}

std::string Checker::LocalizedHint(const std::string& name) const {
    return m_languages.count(name) ? " (a key of CustomString or ActionDescString is defined only by its "
                                     "language texts: en_us, zh_cn and zh_tw)"
                                   : "";
}

void Checker::NoteWrittenRoots() {
    for (const auto& b : kBuiltins)
        if (m_in.script.find("$(" + std::string(b[0]) + ")") != std::string::npos) m_writtenRoots.insert(b[0]);
}

// One pass over `current`, as the program's: false, with `next` cut short,
// as soon as the result would pass `room` bytes.
bool Checker::ExpandOnce(const std::string& current, size_t room, std::string* next) const {
    next->clear();
    size_t at = 0;
    for (;;) {
        const size_t ref = current.find("$(", at);
        const size_t close = ref == std::string::npos ? ref : current.find(')', ref + 2);
        if (close == std::string::npos) break;
        std::string value;
        const bool known = Lookup(current.substr(ref + 2, close - ref - 2), &value);
        if (next->size() + (ref - at) + (known ? value.size() : close + 1 - ref) > room) return false;
        next->append(current, at, ref - at);
        if (known) next->append(value);
        else next->append(current, ref, close + 1 - ref);
        at = close + 1;
    }
    if (next->size() + (current.size() - at) > room) return false;
    next->append(current, at, std::string::npos);
    return true;
}

// As the program expands: pass after pass, bounded; an unknown name stays.
// Each text is expanded once; all of them draw on the check's allowance.
// The texts expanded here lie in the script, whose expansion the program
// holds to twice the script's size: a pass past that bound is one the
// program refuses too (it grows past twice its size), so the text is then
// too long, and no more of it is built.
Checker::Expansion& Checker::Expand(const std::string& text) {
    auto known = m_expansions.find(text);
    if (known != m_expansions.end()) return known->second;
    Expansion x{text};
    std::string next;
    for (int pass = 0; pass < 64 && !m_stopped && x.text.find("$(") != std::string::npos; ++pass) {
        const size_t allowance = kCheckAllowance - std::min(m_spent, kCheckAllowance);
        if (!ExpandOnce(x.text, std::min(m_expansionRoom, allowance), &next)) {
            if (m_expansionRoom <= allowance) x.tooLong = true;
            else Spend(allowance + 1);  // the allowance ends the check first
            break;
        }
        if (next == x.text || !Spend(next.size())) break;
        x.text.swap(next);
    }
    return m_expansions.emplace(text, std::move(x)).first->second;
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

// Without the declaration the program reads nothing; with an encoding it
// does not know, or none, it reads the texts in the machine's ANSI code page.
void Checker::ReadDeclaration(const TiXmlDocument& doc) {
    const TiXmlNode* first = doc.FirstChild();
    const TiXmlDeclaration* decl = first ? first->ToDeclaration() : nullptr;
    if (!decl) {
        Add(first, true, "the file must begin with the XML declaration (<?xml version=\"1.0\" encoding=\"utf-8\"?>)");
        return;
    }
    const std::string encoding = decl->Encoding();
    static const char* const known[] = {"utf-8", "gbk", "GB18030", "gb2312"};
    for (const char* k : known) {
        if (!EqualNoCase(encoding, k)) continue;
        m_codePage = EqualNoCase(encoding, "utf-8") ? 65001 : 936;
        return;
    }
    const std::string effect = "the program reads it in the ANSI code page of the machine, so non-ASCII text depends "
                               "on the machine's language (name utf-8, gbk, GB18030 or gb2312)";
    Add(decl, false, encoding.empty() ? "the script's declaration names no encoding: " + effect
                                      : "the script's declaration names the encoding \"" + Quote(encoding) +
                                            "\", which the program does not know: " + effect);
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
    bool endless = x.tooLong;
    for (size_t ref = x.text.find("$("); !endless && ref != std::string::npos; ref = x.text.find("$(", ref + 2)) {
        const size_t close = x.text.find(')', ref + 2);
        endless = close != std::string::npos && Defined(x.text.substr(ref + 2, close - ref - 2));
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
            if (close == std::string::npos) {
                Add(line, column, true, "\"$(\" without its closing \")\"");
                m_unresolved = true;
            } else {
                const std::string name = t.substr(i + 2, close - i - 2);
                if (name.size() > 127) Add(line, column, true, "a variable name of 128 bytes or more"), m_unresolved = true;
                else if (!Defined(name))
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
// the machine's language. A product value is said again only where these
// texts make it another than the English ones do.
bool Checker::CheckOtherLanguages(const TiXmlElement* config, const std::string& text) {
    const std::map<std::string, std::string> english = m_vars;
    const std::map<std::string, std::string> englishValues = ProductValues();
    bool clean = true;
    for (const char* tag : {"zh_cn", "zh_tw"}) {
        if (m_gaps & (tag[3] == 'c' ? 2 : 4)) continue;
        CollectVariables(config, tag);
        if (m_vars == english || m_stopped) continue;
        // Each text expands anew with these values; the attributes are read again.
        m_expansions.clear();
        m_attributes.clear();
        const size_t before = m_out.size();
        // What the program reads first, now with these texts, where it expands them.
        if (CheckWholeExpansion(text)) CheckProductValues(englishValues);
        else clean = false;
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
        if (!Endless(v.second)) continue;
        Add(m_varElements[v.first], true,
            Expand(v.second).tooLong
                ? "$(" + Quote(v.first) + ") expanded grows past twice the script's size (" +
                      std::to_string(m_expansionRoom + 1) + " bytes); the program refuses the script"
                : "$(" + Quote(v.first) + ") expands into itself without end");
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

// The product values the program reads before anything else. Absent, it
// refuses the script; empty, it takes them, but for the version, which must
// be four numbers.
void Checker::CheckRequiredValues(const TiXmlElement* config) {
    const TiXmlElement* info = config->FirstChildElement("SetupInfo");
    for (const char* name : kProductValues) {
        std::string value;
        if (!Lookup(name, &value)) {
            Add(info ? static_cast<const TiXmlBase*>(info) : config, true,
                std::string("the program requires ") + name + " (a child of SetupInfo)");
        } else if (LacksLanguage(name)) {
            Add(m_varElements[name], true, std::string(name) + " is given only as a localized text, without " +
                                               MissingLanguages(name) +
                                               ": on Windows in that language the program refuses the script");
        }
    }
    CheckProductValues({});
    CheckSwitches(info);
}

// A localized key without the text of one language, and no plain variable.
bool Checker::LacksLanguage(const std::string& name) {
    return !m_plain.count(name) && m_languages.count(name) && m_languages[name] != 7;
}

// The product values the program reads, expanded with the current texts.
std::map<std::string, std::string> Checker::ProductValues() {
    std::map<std::string, std::string> values;
    for (const char* name : kProductValues) {
        std::string value;
        if (Lookup(name, &value) && !LacksLanguage(name)) values[name] = Expand(value).text;
    }
    return values;
}

// What the program makes of each product value, but for those `said`
// already with the same value.
void Checker::CheckProductValues(const std::map<std::string, std::string>& said) {
    for (const auto& v : ProductValues()) {
        const auto before = said.find(v.first);
        if (before != said.end() && before->second == v.second) continue;
        const TiXmlElement* at = m_varElements[v.first];
        const std::string& name = v.first;
        if (name == "Version" && !IsFourNumbers(v.second))
            Add(at, true, "Version \"" + Quote(v.second) + "\" is not four numbers: write it like 1.2.0.0");
        else if (!v.second.empty() && name == "ProductCode" && !IsGuid(v.second))
            Add(at, false, "ProductCode \"" + Quote(v.second) +
                               "\" is not a GUID like {7D3B2A10-5C1E-4F7A-9E2D-3B4C5D6E7F80}: it names the uninstall "
                               "entry and the product's locks, and another product's setup may use the same text");
        if (!v.second.empty() || name == "Version") continue;
        if (const char* effect = EmptyValueEffect(name))
            Add(at, false, name + " is empty: the program takes it, and " + effect);
        else
            // Stricter than the program, which takes an empty one (docs/script.md says why).
            Add(at, true, "ProductCode is empty: the program would find no installed version, keep no second setup "
                          "of the product out, and take the Uninstall key itself for the product's entry (give it a "
                          "GUID like {7D3B2A10-5C1E-4F7A-9E2D-3B4C5D6E7F80})");
    }
}

// Rollback and ShowDialog, read from SetupInfo as booleans.
void Checker::CheckSwitches(const TiXmlElement* info) {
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

}  // namespace internal
}  // namespace wbcheck
