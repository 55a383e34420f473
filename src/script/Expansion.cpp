/*
 * Bounds and expands the script text. ScanMarkup steps a cursor through the markup as the XML
 * parser would, keeping the open elements on an explicit stack instead of recursing, and stops at
 * the first limit exceeded or the first error. ExpandText swaps two buffers between passes of
 * ExpandPass until no reference is left, since an inserted value may hold references of its own.
 * FindUnresolvedReference goes over a text with the same lookup to tell which reference is at
 * fault.
 */
#include "Expansion.h"
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace wbscript {

namespace {

// The prefix must be given in lower case, as only the text's letters are folded. A text shorter
// than the prefix yields 0 at its end and so does not match.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
    for (size_t i = 0; prefix[i]; ++i) {
        char c = i < text.size() ? text[i] : 0;
        if (c >= 'A' && c <= 'Z') c = char(c | 0x20);
        if (c != prefix[i]) return false;
    }
    return true;
}

// TinyXML's way through a text, without its recursion: the same positions,
// the same steps (whole UTF-8 sequences after a UTF-8 declaration, entities
// that jump to their semicolon, quotes only in attribute values), so that no
// text can hide a level of elements from the count. Where the parser would
// stop at an error, the scan stops too: nothing after it is parsed.
class MarkupScanner {
public:
    // Only the pointer is kept, so the text must outlive the scanner.
    MarkupScanner(const char* text, size_t length) : m_text(text), m_length(length) {}
    MarkupVerdict Run();

private:
    // Marks a parser error. It is no position, but At returns 0 for it as for any index past the
    // end.
    static constexpr size_t kStop = SIZE_MAX;
    enum Encoding { UNKNOWN, UTF8, LEGACY };
    enum Kind { DECLARATION, COMMENT, CDATA, OTHER, ELEMENT };

    // Reads 0 past the end, so the lookahead in the methods below needs no length checks. A NUL
    // inside the text ends the scan just as the real end does.
    unsigned char At(size_t i) const { return i < m_length ? static_cast<unsigned char>(m_text[i]) : 0; }
    static bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
    // Bytes from 127 up count as letters, which lets every byte of a multibyte UTF-8 character
    // stand in a name.
    static bool IsAlpha(unsigned char c) { return c >= 127 || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
    static bool IsNameChar(unsigned char c) {
        return IsAlpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == ':';
    }
    bool StartsWith(size_t p, const char* s, bool noCase = false) const;
    size_t SkipSpace(size_t p) const;
    size_t SkipName(size_t p) const;
    size_t SkipPast(size_t p, const char* end) const;
    Kind Identify(size_t p) const;
    size_t Step(size_t p);
    size_t Char(size_t p, std::string* value) const;
    size_t Entity(size_t p, std::string* value) const;
    size_t Text(size_t p) const;
    size_t Attribute(size_t p, std::string* value) const;
    size_t StartTag(size_t p);
    size_t EndTag(size_t p);
    size_t Declaration(size_t p);
    size_t Other(size_t p) const;
    void Exceed(MarkupLimit limit, size_t at);

    const char* m_text;
    size_t m_length;
    Encoding m_encoding = UNKNOWN;
    std::vector<std::pair<size_t, size_t>> m_open;  // the names of the open elements
    // Filled in as the scan goes, so it holds the highest counts reached wherever the scan stops.
    MarkupVerdict m_verdict;
};

// With noCase only the text is folded, so the pattern must be in lower case.
bool MarkupScanner::StartsWith(size_t p, const char* s, bool noCase) const {
    for (; *s; ++s, ++p) {
        unsigned char c = At(p);
        if (noCase && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c | 0x20);
        if (c != static_cast<unsigned char>(*s)) return false;
    }
    return true;
}

// After a UTF-8 declaration the parser takes byte order marks for white space.
size_t MarkupScanner::SkipSpace(size_t p) const {
    for (;;) {
        // The three sequences accepted are U+FEFF, U+FFFE and U+FFFF in UTF-8.
        if (m_encoding == UTF8 && At(p) == 0xEF &&
            ((At(p + 1) == 0xBB && At(p + 2) == 0xBF) || (At(p + 1) == 0xBF && (At(p + 2) == 0xBE || At(p + 2) == 0xBF)))) {
            p += 3;
        } else if (IsSpace(At(p))) {
            ++p;
        } else {
            return p;
        }
    }
}

size_t MarkupScanner::SkipName(size_t p) const {
    if (!IsAlpha(At(p)) && At(p) != '_') return kStop;
    while (IsNameChar(At(p))) ++p;
    // A name that runs into the end of the input is an error, because something must follow it.
    return At(p) ? p : kStop;
}

size_t MarkupScanner::SkipPast(size_t p, const char* end) const {
    while (At(p) && !StartsWith(p, end)) ++p;
    // If the end mark is missing, the result is the end of the input, where At gives 0 and Run's
    // loop finishes.
    return At(p) ? p + std::strlen(end) : p;
}

// The order matters: comments and CDATA sections also begin with "<!", so they must be tested
// before the general case.
MarkupScanner::Kind MarkupScanner::Identify(size_t p) const {
    if (StartsWith(p, "<?xml", true)) return DECLARATION;
    if (StartsWith(p, "<!--")) return COMMENT;
    if (StartsWith(p, "<![CDATA[")) return CDATA;
    if (StartsWith(p, "<!")) return OTHER;
    return IsAlpha(At(p + 1)) || At(p + 1) == '_' ? ELEMENT : OTHER;
}

// One character of a text or an attribute value.
size_t MarkupScanner::Char(size_t p, std::string* value) const {
    const unsigned char c = At(p);
    // The lead byte alone sets the length, and the bytes after it are not looked at. After a UTF-8
    // declaration, E2 followed by "<a" is one character of three bytes, and that '<' opens no
    // element. In other encodings each byte is a character.
    const size_t length = m_encoding != UTF8 || c < 0xC2 || c > 0xF4 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (length == 1 && c == '&') return Entity(p, value);
    if (value) value->push_back(static_cast<char>(c));  // only declarations keep values, read byte by byte
    return p + length;
}

// A numeric reference runs to the next semicolon, whatever lies between, when
// the characters just before it are digits back to an "x" or "#".
size_t MarkupScanner::Entity(size_t p, std::string* value) const {
    if (At(p + 1) == '#' && At(p + 2)) {
        const bool hex = At(p + 2) == 'x';
        if (hex && !At(p + 3)) return kStop;
        // The search does not stop at markup: in "&#<b>#5;" the digits are read back from the
        // semicolon to the nearer '#', so the whole run is one reference and <b> is never an
        // element.
        size_t semicolon = p + (hex ? 3 : 2);
        while (At(semicolon) && At(semicolon) != ';') ++semicolon;
        if (!At(semicolon)) return kStop;
        uint32_t code = 0, scale = 1;
        // Works from the last digit to the first, raising the scale each time: "&#65;" gives 5 * 1
        // + 6 * 10 = 65, and "&#x41;" gives 1 * 1 + 4 * 16 = 65. Large numbers wrap around in 32
        // bits. With no digits the code is 0.
        for (size_t k = semicolon - 1; At(k) != (hex ? 'x' : '#'); --k, scale *= hex ? 16 : 10) {
            const unsigned char d = At(k);
            const int digit = d >= '0' && d <= '9' ? d - '0'
                              : hex && (d | 0x20) >= 'a' && (d | 0x20) <= 'f' ? (d | 0x20) - 'a' + 10 : -1;
            if (digit < 0) return kStop;
            code += scale * uint32_t(digit);
        }
        // Only the low byte of the code is kept.
        if (value) value->push_back(static_cast<char>(code));
        return semicolon + 1;
    }
    static const char* const named[][2] = {{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}};
    for (const auto& n : named) {
        if (!StartsWith(p, n[0])) continue;
        if (value) value->append(n[1]);
        return p + std::strlen(n[0]);
    }
    return p + 1;  // an ampersand that starts nothing is dropped from the value
}

// Text inside an element, up to the next '<', which must not end the input.
size_t MarkupScanner::Text(size_t p) const {
    p = SkipSpace(p);
    while (p != kStop && At(p) && At(p) != '<') p = IsSpace(At(p)) ? p + 1 : Char(p, nullptr);
    return p == kStop || !At(p) || !At(p + 1) ? kStop : p;
}

// Reads name, '=' and value, and returns the position after the value. The value is collected only
// when the caller passes a string.
size_t MarkupScanner::Attribute(size_t p, std::string* value) const {
    p = SkipName(SkipSpace(p));
    if (p == kStop) return kStop;
    p = SkipSpace(p);
    if (At(p) != '=') return kStop;
    p = SkipSpace(p + 1);
    const unsigned char quote = At(p);
    if (!quote) return kStop;
    if (quote == '"' || quote == '\'') {
        // Inside quotes '<' and '>' are ordinary characters, so markup there does not count as
        // elements. Without a closing quote the result is the end of the input, not kStop.
        for (++p; p != kStop && At(p) && At(p) != quote;) p = Char(p, value);
        return p == kStop || !At(p) ? p : p + 1;
    }
    // An unquoted value ends at white space, '/' or '>', and a quote within it is an error.
    for (; At(p) && !IsSpace(At(p)) && At(p) != '/' && At(p) != '>'; ++p) {
        if (At(p) == '"' || At(p) == '\'') return kStop;
        if (value) value->push_back(static_cast<char>(At(p)));
    }
    return p;
}

// Callers return kStop straight after this, so the first limit exceeded is the one reported.
void MarkupScanner::Exceed(MarkupLimit limit, size_t at) {
    m_verdict.exceeded = limit;
    m_verdict.offset = at;
}

size_t MarkupScanner::StartTag(size_t p) {
    const size_t start = p, name = SkipSpace(p + 1);
    // The parser keeps the element even when it fails inside it.
    m_verdict.depth = std::max(m_verdict.depth, m_open.size() + 1);
    // The new element is not on the stack yet, hence the + 1. With 256 elements open, the next one
    // has depth 257 and ends the scan.
    if (m_open.size() + 1 > kMaxElementDepth) return Exceed(MarkupLimit::Depth, start), kStop;
    const size_t nameEnd = SkipName(name);
    for (size_t attributes = 0, at = nameEnd;; at = Attribute(at, nullptr)) {
        if (at == kStop) return kStop;
        at = SkipSpace(at);
        // An element closed by "/>" has no content, so it is counted in the depth but never
        // pushed.
        if (At(at) == '/') return At(at + 1) == '>' ? at + 2 : kStop;
        if (At(at) == '>') {
            // Stores the name's offset and length in the text, which EndTag compares against. A
            // failed SkipName has already returned above, so nameEnd is a real position here.
            m_open.emplace_back(name, nameEnd - name);
            return at + 1;
        }
        if (!At(at)) return kStop;
        // Counted before the attribute is parsed, so a malformed one counts too, and the 65th ends
        // the scan without being read.
        m_verdict.attributes = std::max(m_verdict.attributes, ++attributes);
        if (attributes > kMaxElementAttributes) return Exceed(MarkupLimit::Attributes, start), kStop;
    }
}

// "</name" of the innermost open element, white space and '>'.
size_t MarkupScanner::EndTag(size_t p) {
    // Step calls this only with an element open, so back() is valid.
    const std::pair<size_t, size_t> name = m_open.back();
    p += 2;
    for (size_t i = 0; i < name.second; ++i, ++p)
        if (At(p) != At(name.first + i)) return kStop;
    p = SkipSpace(p);
    // Also catches a longer name: "</ab>" against an open "a" matches the 'a' and then finds 'b'
    // instead of '>'.
    if (At(p) != '>') return kStop;
    m_open.pop_back();
    return p + 1;
}

// The first declaration of the document sets how the rest is stepped through.
size_t MarkupScanner::Declaration(size_t p) {
    std::string encoding, value;
    for (p += 5; At(p);) {
        if (At(p) == '>') {
            // A byte order mark has already set UTF8 in Run, and then the declaration changes
            // nothing. Neither does one inside an element.
            if (m_open.empty() && m_encoding == UNKNOWN) {
                // Cuts the value at its first NUL, which a reference such as "&#0;" can put there,
                // so that the comparison sees it as a C string.
                encoding = encoding.c_str();
                // No encoding at all counts as UTF-8, as does any name that merely begins with
                // "utf-8" or "utf8" in either case.
                const bool utf8 = encoding.empty() || StartsWithNoCase(encoding, "utf-8") || StartsWithNoCase(encoding, "utf8");
                m_encoding = utf8 ? UTF8 : LEGACY;
            }
            return p + 1;
        }
        p = SkipSpace(p);
        if (!At(p)) break;
        if (StartsWith(p, "version", true) || StartsWith(p, "standalone", true)) {
            p = Attribute(p, nullptr);
        } else if (StartsWith(p, "encoding", true)) {
            // Cleared so that a repeated encoding attribute replaces the earlier value instead of
            // being appended to it.
            value.clear();
            p = Attribute(p, &value);
            encoding = value;
        } else {
            while (At(p) && At(p) != '>' && !IsSpace(At(p))) ++p;
        }
        if (p == kStop) return kStop;
    }
    return kStop;
}

// <!DOCTYPE ...>, <?pi ...>, "< x" and the like: up to the next '>'.
size_t MarkupScanner::Other(size_t p) const {
    for (++p; At(p) && At(p) != '>';) ++p;
    return At(p) ? p + 1 : p;
}

size_t MarkupScanner::Step(size_t p) {
    if (At(p) != '<') return Text(p);
    // With nothing open, "</" is no end tag. It falls through to Other, which skips to the next
    // '>'.
    if (!m_open.empty() && StartsWith(p, "</")) return EndTag(p);
    switch (Identify(p)) {
    case ELEMENT: return StartTag(p);
    case DECLARATION: return Declaration(p);
    case COMMENT: return SkipPast(p + 4, "-->");
    case CDATA: return SkipPast(p + 9, "]]>");
    default: return Other(p);
    }
}

MarkupVerdict MarkupScanner::Run() {
    // Must come before the first SkipSpace, which steps over the mark only once the encoding is
    // UTF8.
    if (At(0) == 0xEF && At(1) == 0xBB && At(2) == 0xBF) m_encoding = UTF8;
    for (size_t p = SkipSpace(0); p != kStop && At(p);) {
        // At the top the document holds only markup.
        if (m_open.empty() && At(p) != '<') break;
        p = Step(p);
        if (p != kStop) p = SkipSpace(p);
    }
    return m_verdict;
}

bool StartsEntity(const std::string& s, size_t at) {
    static const char* const entities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
    // compare clips at the end of the string, so a cut-off "&am" does not match.
    for (const char* e : entities)
        if (s.compare(at, std::strlen(e), e) == 0) return true;
    return false;
}

}  // namespace

MarkupVerdict ScanMarkup(const char* text, size_t length) { return MarkupScanner(text, length).Run(); }

std::string EscapeXmlText(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        switch (c) {
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        // Keeps text that is already escaped from being escaped twice: "a&b" becomes "a&amp;b",
        // while "a&amp;b" stays. Numeric references are not in the list, so "&#65;" becomes
        // "&amp;#65;".
        case '&': out += StartsEntity(value, i) ? "&" : "&amp;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// Copies the text between references and puts the escaped values in their place. The output is
// terminated only on WB_OK, so after an error it must not be read as a string.
WBRESULT ExpandPass(const char* in, char* out, size_t capacity, const VariableLookup& lookup, bool* found) {
    *found = false;
    size_t used = 0;
    auto emit = [&](const char* bytes, size_t n) {
        if (used + n + 1 > capacity) return false;  // room for the terminator
        std::memcpy(out + used, bytes, n);
        used += n;
        return true;
    };
    const char* p = in;
    for (;;) {
        const char* ref = std::strstr(p, "$(");
        if (!ref) break;
        *found = true;
        if (!emit(p, size_t(ref - p))) return ERR_BUFFER_TOO_SMALL;
        const char* close = std::strchr(ref + 2, ')');
        if (!close) return ERR_INVALID_DATA;
        const std::string name(ref + 2, size_t(close - ref - 2));
        std::string value;
        // The length is tested first, so the lookup never sees an overlong name. An empty name, as
        // in "$()", does reach it.
        if (name.size() > kMaxVariableName || !lookup(name, &value)) return ERR_INVALID_DATA;
        const std::string escaped = EscapeXmlText(value);
        if (!emit(escaped.data(), escaped.size())) return ERR_BUFFER_TOO_SMALL;
        p = close + 1;  // the inserted value is not scanned again in this pass
    }
    if (!emit(p, std::strlen(p))) return ERR_BUFFER_TOO_SMALL;
    out[used] = 0;
    return WB_OK;
}

WBRESULT ExpandText(const char* text, size_t capacity, const VariableLookup& lookup, std::string* result,
                    size_t budget) {
    if (!text || capacity == 0) return ERR_INVALID_DATA;
    // Zero-filled, so the text copied in below is already terminated.
    std::vector<char> a(capacity, 0), b(capacity, 0);
    const size_t length = std::strlen(text);
    if (length + 1 > capacity) return ERR_BUFFER_TOO_SMALL;
    std::memcpy(a.data(), text, length);
    // A text that grows every pass runs into the buffer's end by itself; the
    // passes that do not lengthen it are counted and bounded; and all passes
    // together write no more than the budget, however many there are.
    int stagnant = 0;
    size_t previous = length, written = 0;
    while (stagnant < kMaxExpansionPasses) {
        bool found = false;
        const size_t left = budget - written;
        // When the rest of the budget is smaller than the buffer, it becomes the pass's capacity,
        // plus one for the terminator: with 10 bytes left a pass may write 10 and the NUL. The
        // same error code then means the budget ran out, so it is translated. As no pass writes
        // more than is left, the subtraction above cannot wrap.
        const bool budgetBound = left < capacity - 1;
        const WBRESULT r = ExpandPass(a.data(), b.data(), budgetBound ? left + 1 : capacity, lookup, &found);
        if (r == ERR_BUFFER_TOO_SMALL && budgetBound) return ERR_BUFFER_OVERFLOW;
        if (r != WB_OK) return r;
        a.swap(b);
        const size_t now = std::strlen(a.data());
        written += now;
        // The last pass replaces nothing but still copies the text, and that copy counts against
        // the budget as well.
        if (!found) {
            result->assign(a.data(), now);
            return WB_OK;
        }
        // Growth does not reset the count. A variable "a" whose value is "$(a)" keeps the text
        // "$(a)" at 4 bytes, so after 64 such passes the loop ends with ERR_INVALID_DATA.
        if (now <= previous) ++stagnant;
        previous = now;
    }
    return ERR_INVALID_DATA;
}

bool FindUnresolvedReference(const char* text, const VariableLookup& lookup, UnresolvedReference* out) {
    for (const char* ref = text ? std::strstr(text, "$(") : nullptr; ref; ref = std::strstr(ref + 2, "$(")) {
        // Written for every reference met, resolvable ones included, so `out` means something only
        // when the result is true.
        out->offset = size_t(ref - text);
        const char* close = std::strchr(ref + 2, ')');
        if (!close) {
            out->kind = UnresolvedReference::Unclosed;
            out->name.clear();
            return true;
        }
        out->name.assign(ref + 2, size_t(close - ref - 2));
        std::string value;
        if (out->name.size() > kMaxVariableName) out->kind = UnresolvedReference::TooLong;
        else if (!lookup(out->name, &value)) out->kind = UnresolvedReference::Unknown;
        else continue;
        return true;
    }
    return false;
}

}  // namespace wbscript
