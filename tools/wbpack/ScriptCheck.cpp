/*
 * Takes a setup script from its raw bytes to a sorted list of findings, and prints such a list as
 * text or JSON. CheckScript hands the input to a Checker, whose Run applies the size limit, the
 * markup scan, the XML parse, the variable and reference checks and last the list checks. The
 * steps report into the shared m_out, and the flag m_stopped, set once the expansion allowance is
 * used up, ends the work early. The markup scan has to come before the parse, because it keeps
 * deep nesting away from the parser's recursion. Package paths must be entered with AddPackagePath
 * beforehand, as lookups expect its normal form.
 */
#include "ScriptCheck.h"
#include "ScriptChecker.h"
#include "script/Expansion.h"
#include <tinyxml.h>
#include <algorithm>
#include <cstdio>
#include <cstring>

namespace wbcheck {
namespace internal {

namespace {

// The length of the well-formed UTF-8 sequence at `i`, or 0.
size_t Utf8Sequence(const std::string& s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    // C0 and C1 could only start overlong forms, and F5 upward would pass U+10FFFF, so they get 0
    // like a stray continuation byte.
    const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
    uint32_t code = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        const unsigned char b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        code = code << 6 | (b & 0x3F);
    }
    // Indexed by the length: the smallest code point that needs so many bytes. E0 80 AF decodes to
    // 0x2F, below 0x800, and is refused as overlong.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    return code < least[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ? 0 : n;
}

}  // namespace

bool EqualNoCase(const std::string& a, const std::string& b) { return UpperAscii(a) == UpperAscii(b); }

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

std::string NormalPath(const std::string& p) { return UpperAscii(CleanPath(p)); }

// Each byte that starts no valid sequence is replaced by itself, so E2 82 followed by "a" gives
// two U+FFFD and then the "a".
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

void Checker::Add(int line, int column, bool error, std::string text) {
    // Paths below the work folder are shown as the script writes them.
    for (size_t at; (at = text.find(kSrcRoot)) != std::string::npos;) {
        // The backslashes after the root are taken along, since the replacement brings its own;
        // otherwise they would show doubled.
        size_t end = at + sizeof kSrcRoot - 1;
        while (end < text.size() && text[end] == '\\') ++end;
        text.replace(at, end - at, "$(srcroot)\\");
    }
    m_out.push_back(Diagnostic{line, column, error, ValidUtf8(text)});
}

void Checker::Add(const TiXmlBase* at, bool error, const std::string& text) {
    Add(at ? at->Row() : 1, at ? at->Column() : 1, error, text);
}

// Line and column as the reference check counts them.
void Checker::AddAt(size_t offset, bool error, const std::string& text) {
    // The offset counts bytes of the script as given, with any byte order mark. Continuation bytes
    // do not move the column, so a multi-byte UTF-8 character counts as one.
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
    // Any other code page, or a missing decoder, passes the bytes through unchanged and unchecked;
    // Quote runs ValidUtf8 over the result for that reason.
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
            // The walk has to start at the front: in this code page a second byte can look like a
            // lead byte or like ASCII, so backing up from the limit could split a character.
            const size_t step = static_cast<unsigned char>(text[cut]) >= 0x81 ? 2 : 1;
            if (cut + step > kMaxQuoted) break;
            cut += step;
        }
    } else if (cut > kMaxQuoted) {
        // In UTF-8 stepping back is enough, because continuation bytes are recognisable. The index
        // is valid, as the text is longer than kMaxQuoted here.
        for (cut = kMaxQuoted; cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;) --cut;
    }
    const std::string part = text.substr(0, cut), more = cut < text.size() ? "..." : "";
    std::string out;
    if (ToUtf8(part, &out)) return ValidUtf8(out) + more;
    // The failed conversion may have left part of its output behind.
    out.clear();
    for (size_t i = 0; i < part.size();) {
        const unsigned char c = static_cast<unsigned char>(part[i]);
        // A lead byte at the very end has no partner and is tried alone.
        const size_t n = c >= 0x81 && c <= 0xFE && i + 1 < part.size() ? 2 : 1;
        std::string piece;
        if (c < 0x80) out += char(c);
        else out += ToUtf8(part.substr(i, n), &piece) ? piece : "\xEF\xBF\xBD";
        i += n;
    }
    return ValidUtf8(out) + more;
}

// Adds to one running total for the whole check. Reaching the allowance exactly still passes;
// going over it reports once, and each later call returns false.
bool Checker::Spend(size_t bytes) {
    m_spent += bytes;
    if (m_spent > kCheckAllowance && !m_stopped) {
        m_stopped = true;
        Add(1, 1, true, "the values of the script expand to more than " + std::to_string(kCheckAllowance) +
                            " bytes; the check stops here");
    }
    return !m_stopped;
}

bool Checker::CheckSize() {
    if (m_in.oversize == 0 && m_in.script.size() <= wbscript::kMaxScriptBytes) return true;
    // An oversized script arrives empty with its size in oversize, so the message must take the
    // number from there.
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
    // The scan saw the text without its byte order mark, while AddAt counts in the full script;
    // the difference in size, 3, 2 or 0, brings the offset back.
    const size_t bom = m_in.script.size() - text.size();
    if (verdict.exceeded == wbscript::MarkupLimit::Depth)
        AddAt(verdict.offset + bom, true, "elements nest deeper than " + std::to_string(wbscript::kMaxElementDepth) +
                                              " levels here; the program refuses the script");
    else
        AddAt(verdict.offset + bom, true, "this element has more than " + std::to_string(wbscript::kMaxElementAttributes) +
                                              " attributes; the program refuses the script");
    return false;
}

// The document as the program parses it, and its Config; null when the
// program would stop here.
const TiXmlElement* Checker::Parse(const std::string& text, TiXmlDocument* doc) {
    // Spare NULs, as the program parses: the parser steps over a whole UTF-8
    // sequence at once, and a lead byte at the very end would take it past one.
    std::string parsed = text;
    parsed.append(4, '\0');
    doc->Parse(parsed.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    if (doc->Error()) {
        Add(doc->ErrorRow() ? doc->ErrorRow() : 1, doc->ErrorCol() ? doc->ErrorCol() : 1, true,
            std::string("not well-formed XML: ") + doc->ErrorDesc());
        return nullptr;
    }
    ReadDeclaration(*doc);
    for (const TiXmlNode* n = doc->FirstChild(); n; n = n->NextSibling())
        if (n->ToElement() && std::strcmp(n->Value(), "Config") == 0) return n->ToElement();
    Add(1, 1, true, "the script has no Config element");
    return nullptr;
}

std::vector<Diagnostic> Checker::Run() {
    if (!CheckSize()) return m_out;
    std::string text = m_in.script;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    else if (text.compare(0, 2, "\xFE\xFF") == 0) text.erase(0, 2);
    // For 100 bytes this is 199. Empty text is handled apart because the unsigned subtraction
    // would wrap to a huge number.
    m_expansionRoom = text.empty() ? 0 : 2 * text.size() - 1;
    if (!CheckMarkup(text)) return m_out;
    // The config pointer leads into this document, so it must outlive every check below.
    TiXmlDocument doc;
    const TiXmlElement* config = Parse(text, &doc);
    if (!config) return m_out;
    CollectVariables(config, "en_us");
    NoteWrittenRoots();
    // Taken before CheckReferences, so that only earlier errors count here; unresolved references
    // are judged by m_unresolved.
    const bool declared = !HasErrors(m_out);
    CheckReferences();
    // The whole text expands only when every reference names something;
    // what it refuses ends the check, as it ends the program's reading.
    const bool expands = declared && !m_unresolved;
    // If the text expands, both expansion checks must succeed before the lists are looked at. If
    // not, CheckEndless runs for its findings, and the lists follow unless the allowance ran out.
    if (expands ? CheckWholeExpansion(text) && CheckOtherLanguages(config, text) : (CheckEndless(), !m_stopped))
        CheckLists(config);
    // Stable, so findings at the same place, such as several at 1:1, stay in the order they were
    // made.
    std::stable_sort(m_out.begin(), m_out.end(), [](const Diagnostic& a, const Diagnostic& b) {
        return a.line != b.line ? a.line < b.line : a.column < b.column;
    });
    return m_out;
}

}  // namespace internal

// As the program reads a version: blanks dropped, commas read as dots, then
// exactly four groups of digits.
bool IsFourNumbers(const std::string& text) {
    std::string work;
    for (char c : text)
        if (c != ' ') work += c == ',' ? '.' : c;
    // Counts the group being read. A dot needs a digit before it and a group left to open: "1,
    // 2,3.4" passes, "1..2.3" fails at the second dot, and "1.2.3." fails at the end for want of
    // digits.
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
        // Positions include the opening brace: eight digits fill 1 to 8, so the first dash stands
        // at 9.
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
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative and fall under
    // the control character test.
    for (unsigned char c : internal::ValidUtf8(s)) {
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

std::vector<Diagnostic> CheckScript(const Input& input) { return internal::Checker(input).Run(); }

void AddPackagePath(Input* input, const std::string& path, bool folder) {
    std::string p = internal::NormalPath(path);
    while (!p.empty() && p[0] == '\\') p.erase(0, 1);
    // The package root itself is not recorded.
    if (p.empty()) return;
    (folder ? input->folders : input->files).insert(p);
    // Enters each parent folder: "A\B\C.TXT" adds "A\B", then "A". The test for slash above 0
    // keeps slash - 1 from wrapping.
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
