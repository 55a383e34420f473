// Fuzzes the script check: script text in, diagnostics out as UTF-8, in
// bounded time. Also holds the markup scan to its word: the parser never nests elements
// deeper, nor reads more attributes for one element, than the scan counted.
#include "ScriptCheck.h"
#include "script/Expansion.h"
#include <tinyxml.h>
#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

// The deepest element and the most attributes of one, walked without
// recursion. The parser keeps what it read before an error, so this is
// as deep as it went.
void MeasureTree(const TiXmlDocument& doc, size_t* depth, size_t* attributes) {
    size_t level = 1;
    for (const TiXmlNode* n = doc.FirstChild(); n;) {
        if (const TiXmlElement* e = n->ToElement()) {
            *depth = std::max(*depth, level);
            size_t count = 0;
            for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next()) ++count;
            *attributes = std::max(*attributes, count);
        }
        if (n->FirstChild()) {
            n = n->FirstChild();
            ++level;
            continue;
        }
        while (n != &doc && !n->NextSibling()) {
            n = n->Parent();
            --level;
        }
        n = n == &doc ? nullptr : n->NextSibling();
    }
}

void CheckScan(const char* data, size_t size) {
    const wbscript::MarkupVerdict verdict = wbscript::ScanMarkup(data, size);
    if (verdict.exceeded != wbscript::MarkupLimit::None) return;
    std::string copy(data, size);
    copy.append(4, '\0');
    TiXmlDocument doc;
    doc.Parse(copy.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    size_t depth = 0, attributes = 0;
    MeasureTree(doc, &depth, &attributes);
    if (depth > verdict.depth || attributes > verdict.attributes) std::abort();
}

// Well-formed UTF-8 throughout, as the JSON output must be.
bool IsUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        uint32_t code = c & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
            code = code << 6 | (s[i + k] & 0x3F);
        }
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    CheckScan(reinterpret_cast<const char*>(data), size);
    wbcheck::Input in;
    in.script.assign(reinterpret_cast<const char*>(data), size);
    in.haveFiles = true;
    wbcheck::AddPackagePath(&in, "PackageFiles\\bin\\a.txt", false);
    const auto list = wbcheck::CheckScript(in);
    if (!IsUtf8(wbcheck::FormatJson("f", list))) std::abort();
    return 0;
}
