/*
 * Tests the text handling that comes before XML parsing: the markup scan with its limits, the
 * escaping of text, and the expansion of $(NAME) references. The scan is compared with TinyXML
 * itself, as ParsedTree parses the same text and measures the tree that results, so the expected
 * depths are tied to the parser's real behaviour and not to the XML standard. Expansion works in
 * passes over the whole text, and its tests cover the separate ways it stops: a name that cannot
 * be resolved, an output that does not fit, references that go round in circles, and a budget over
 * the passes together.
 */
#include <gtest/gtest.h>
#include <tinyxml.h>
#include <algorithm>
#include <map>
#include "script/Expansion.h"

using wbscript::EscapeXmlText;
using wbscript::ExpandText;

namespace {

// The lambda captures the map by value, because callers pass temporaries that are gone before a
// stored lookup is used. An unknown name returns false and leaves the value untouched.
wbscript::VariableLookup From(const std::map<std::string, std::string>& vars) {
    return [vars](const std::string& name, std::string* value) {
        auto it = vars.find(name);
        if (it == vars.end()) return false;
        *value = it->second;
        return true;
    };
}

// How deep the parser went, and the most attributes it kept on one element:
// it keeps what it read before an error.
void ParsedTree(const std::string& text, size_t* depth, size_t* attributes) {
    std::string copy = text;
    // TinyXML steps over a UTF-8 lead byte by the length it announces, without looking at the
    // bytes it skips. The extra NULs keep such a step at the end of the text inside the buffer.
    copy.append(4, '\0');
    TiXmlDocument doc;
    doc.Parse(copy.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    *depth = *attributes = 0;
    // Walks the tree without recursion: down to the first child if there is one, else up until a
    // node has a next sibling. Reaching the document again ends the walk. Text and comments sit on
    // a level too, but only elements count for the depth.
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
        while (n != &doc && !n->NextSibling()) n = n->Parent(), --level;
        n = n == &doc ? nullptr : n->NextSibling();
    }
}

// An opening tag is three bytes long, so the element with index k starts at offset 3 * k; the
// limit test relies on this.
std::string Nested(size_t levels) {
    std::string s;
    for (size_t i = 0; i < levels; ++i) s += "<a>";
    for (size_t i = 0; i < levels; ++i) s += "</a>";
    return s;
}

}  // namespace

// The scan counts what the parser reaches, where markup hides in comments,
// values and entities, and where the declared encoding changes the steps.
TEST(ScanMarkup, CountsWhatTheParserReaches) {
    const char utf8[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
    const char gbk[] = "<?xml version=\"1.0\" encoding=\"gbk\"?>";
    // In the UTF-8 case 0xE0 announces three bytes and swallows the "</" after it, so <a> stays
    // open and <b/> lands on level 3. In GBK the same end tag is seen, and <b/> is a sibling on
    // level 2.
    const struct { const char* what; std::string text; size_t depth; } cases[] = {
        {"siblings", "<r><a/><a/><a></a><a x='1'/></r>", 2},
        {"comment", "<r><!-- <a><a><a> --></r>", 1},
        {"CDATA", "<r><![CDATA[<a><a></a>]]><b/></r>", 2},
        {"quoted markup", "<r><a x='</a></r>' y=\"/>\"><b/></a></r>", 3},
        {"processing instruction", "<r><?pi <a> ?><b/></r>", 2},
        {"entity jumps to its semicolon", "<r><a>x&#</a></r>#1;<b/></a></r>", 3},
        {"hex entity too", "<r><a>x&#x</a></r>x1f;<b/></a></r>", 3},
        {"UTF-8 lead byte steps over the end tag", std::string(utf8) + "<r><a>\xE0</a><b/></a></r>", 3},
        {"the same in GBK ends the element", std::string(gbk) + "<r><a>\xE0</a><b/></r>", 2},
        {"blank inside the end tag", "<r><a></a ><b/></r>", 2},
        {"nothing after a mismatched end tag", "<r><a></b><c><c><c/></c></c></a></r>", 2},
        {"embedded NUL after a lead byte", std::string(utf8) + "<r><a>\xE0" + std::string(1, '\0') + "</a><b/></a></r>", 3},
    };
    for (const auto& c : cases) {
        // Pointer and size are passed because one case has a NUL in the middle of the text.
        const wbscript::MarkupVerdict v = wbscript::ScanMarkup(c.text.data(), c.text.size());
        size_t depth = 0, attributes = 0;
        ParsedTree(c.text, &depth, &attributes);
        // The parser is checked against the table first, so a wrong expectation is told apart from
        // a wrong scan.
        EXPECT_EQ(depth, c.depth) << c.what << ": the parser";
        EXPECT_EQ(v.depth, c.depth) << c.what;
        // The scan may count too many attributes but not too few, since an undercount would let an
        // element past the limit.
        EXPECT_GE(v.attributes, attributes) << c.what;
        EXPECT_EQ(v.exceeded, wbscript::MarkupLimit::None) << c.what;
    }
}

TEST(ScanMarkup, RefusesBeyondTheLimits) {
    const size_t limit = wbscript::kMaxElementDepth;
    const std::string deepest = Nested(limit), deeper = Nested(limit + 1);
    EXPECT_EQ(wbscript::ScanMarkup(deepest.data(), deepest.size()).exceeded, wbscript::MarkupLimit::None);
    const wbscript::MarkupVerdict v = wbscript::ScanMarkup(deeper.data(), deeper.size());
    EXPECT_EQ(v.exceeded, wbscript::MarkupLimit::Depth);
    // With limit elements allowed, the one with index limit is the first too deep, and it starts
    // at 3 * limit.
    EXPECT_EQ(v.offset, 3 * limit) << "the first element past the limit";
    const std::string far = Nested(100000);  // as deep as the stack of the main thread cannot go
    EXPECT_EQ(wbscript::ScanMarkup(far.data(), far.size()).exceeded, wbscript::MarkupLimit::Depth);

    // The names are numbered because TinyXML reports a repeated attribute as an error. "<r>" takes
    // three bytes, so the offset of 3 expected below is the start of the element that has too
    // many.
    auto withAttributes = [](size_t n) {
        std::string s = "<r><e";
        for (size_t i = 0; i < n; ++i) s += " a" + std::to_string(i) + "=''";
        return s + "/></r>";
    };
    const std::string most = withAttributes(wbscript::kMaxElementAttributes),
                      more = withAttributes(wbscript::kMaxElementAttributes + 1);
    EXPECT_EQ(wbscript::ScanMarkup(most.data(), most.size()).exceeded, wbscript::MarkupLimit::None);
    const wbscript::MarkupVerdict a = wbscript::ScanMarkup(more.data(), more.size());
    EXPECT_EQ(a.exceeded, wbscript::MarkupLimit::Attributes);
    EXPECT_EQ(a.offset, 3u);
}

TEST(EscapeXmlText, Table) {
    const struct { const char* in; const char* out; } cases[] = {
        {"a<b>c", "a&lt;b&gt;c"},
        {"\"q\" 'a'", "&quot;q&quot; &apos;a&apos;"},
        {"lone & here", "lone &amp; here"},
        {"&amp;&lt;&gt;&quot;&apos;", "&amp;&lt;&gt;&quot;&apos;"},
        {"&am", "&amp;am"},
        {"", ""},
    };
    // Complete entities pass unchanged, while an ampersand that does not begin one is escaped,
    // even in "&am" where the text ends too early.
    for (const auto& c : cases) EXPECT_EQ(EscapeXmlText(c.in), c.out) << c.in;
}

TEST(ExpandText, PassesAndFailures) {
    std::string out;
    // Pass 1 gives "a $(Y)! b" and pass 2 "a y! b": values may contain references themselves.
    EXPECT_EQ(ExpandText("a $(X) b", 64, From({{"X", "$(Y)!"}, {"Y", "y"}}), &out), WB_OK);
    EXPECT_EQ(out, "a y! b");
    EXPECT_EQ(ExpandText("$[src] stays", 64, From({}), &out), WB_OK);
    EXPECT_EQ(out, "$[src] stays");
    EXPECT_EQ(ExpandText("$(X", 64, From({{"X", "1"}}), &out), ERR_INVALID_DATA);
    EXPECT_EQ(ExpandText("$(Z)", 64, From({}), &out), ERR_INVALID_DATA);
    // G grows by one byte a pass until the size limit stops it. The two cycles after it do not
    // keep growing, so the size cannot stop them, and they end with a different error.
    EXPECT_EQ(ExpandText("$(G)", 4096, From({{"G", "x$(G)"}}), &out), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(ExpandText("$(S)", 4096, From({{"S", "$(S)"}}), &out), ERR_INVALID_DATA);
    EXPECT_EQ(ExpandText("$(A)", 4096, From({{"A", "$(B)"}, {"B", "$(A)"}}), &out), ERR_INVALID_DATA);
    // A name of 127 characters is the longest accepted; with 128 it is refused although the
    // variable is defined.
    const std::string n127(127, 'n'), n128(128, 'n');
    EXPECT_EQ(ExpandText(("$(" + n127 + ")").c_str(), 512, From({{n127, "v"}}), &out), WB_OK);
    EXPECT_EQ(ExpandText(("$(" + n128 + ")").c_str(), 512, From({{n128, "v"}}), &out), ERR_INVALID_DATA);
    // The output of a pass, terminator included, must fit.
    EXPECT_EQ(ExpandText("$(X)", 5, From({{"X", "abcd"}}), &out), WB_OK);
    EXPECT_EQ(ExpandText("$(X)", 5, From({{"X", "abcde"}}), &out), ERR_BUFFER_TOO_SMALL);
}

// All passes together write no more than the budget, however small each is.
TEST(ExpandText, BudgetOverAllPasses) {
    std::string out;
    const auto vars = From({{"A", "x$(B)"}, {"B", "y"}});
    // Pass 1 writes "x$(B)", pass 2 "xy", pass 3 finds nothing more in "xy": nine bytes.
    EXPECT_EQ(ExpandText("$(A)", 64, vars, &out, 9), WB_OK);
    EXPECT_EQ(out, "xy");
    // The budget counts 5 + 2 + 2 bytes without terminators. The last pass changes nothing but
    // still counts, so 8 is one too few.
    EXPECT_EQ(ExpandText("$(A)", 64, vars, &out, 8), ERR_BUFFER_OVERFLOW);

    // With the stated budget: a chain of 64 that grows by a byte each pass,
    // in a text of 1.1 MB, writes 65 passes of it.
    std::map<std::string, std::string> chain;
    // V1 is "$(V2)x" and so on up to V64, which is plain "x": 64 passes replace something and the
    // 65th finds nothing left.
    for (int i = 1; i < 64; ++i) chain["V" + std::to_string(i)] = "$(V" + std::to_string(i + 1) + ")x";
    chain["V64"] = "x";
    const std::string text = std::string(1100000, ' ') + "$(V1)";
    // The size limit of twice the text is far from reached, so it is the default budget that
    // refuses about 65 * 1.1 MB. Skipping 100000 spaces brings the total down to about 65 MB,
    // which passes.
    EXPECT_EQ(ExpandText(text.c_str(), 2 * text.size(), From(chain), &out), ERR_BUFFER_OVERFLOW);
    EXPECT_EQ(ExpandText(text.c_str() + 100000, 2 * text.size(), From(chain), &out), WB_OK) << "a million bytes fit";
}
