#include <gtest/gtest.h>
#include <map>
#include "script/Expansion.h"

using wbscript::EscapeXmlText;
using wbscript::ExpandText;

namespace {

wbscript::VariableLookup From(const std::map<std::string, std::string>& vars) {
    return [vars](const std::string& name, std::string* value) {
        auto it = vars.find(name);
        if (it == vars.end()) return false;
        *value = it->second;
        return true;
    };
}

}  // namespace

TEST(EscapeXmlText, Table) {
    const struct { const char* in; const char* out; } cases[] = {
        {"a<b>c", "a&lt;b&gt;c"},
        {"\"q\" 'a'", "&quot;q&quot; &apos;a&apos;"},
        {"lone & here", "lone &amp; here"},
        {"&amp;&lt;&gt;&quot;&apos;", "&amp;&lt;&gt;&quot;&apos;"},
        {"&am", "&amp;am"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeXmlText(c.in), c.out) << c.in;
}

TEST(ExpandText, PassesAndFailures) {
    std::string out;
    EXPECT_EQ(ExpandText("a $(X) b", 64, From({{"X", "$(Y)!"}, {"Y", "y"}}), &out), WB_OK);
    EXPECT_EQ(out, "a y! b");
    EXPECT_EQ(ExpandText("$[src] stays", 64, From({}), &out), WB_OK);
    EXPECT_EQ(out, "$[src] stays");
    EXPECT_EQ(ExpandText("$(X", 64, From({{"X", "1"}}), &out), ERR_INVALID_DATA);
    EXPECT_EQ(ExpandText("$(Z)", 64, From({}), &out), ERR_INVALID_DATA);
    EXPECT_EQ(ExpandText("$(G)", 4096, From({{"G", "x$(G)"}}), &out), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(ExpandText("$(S)", 4096, From({{"S", "$(S)"}}), &out), ERR_INVALID_DATA);
    EXPECT_EQ(ExpandText("$(A)", 4096, From({{"A", "$(B)"}, {"B", "$(A)"}}), &out), ERR_INVALID_DATA);
    const std::string n127(127, 'n'), n128(128, 'n');
    EXPECT_EQ(ExpandText(("$(" + n127 + ")").c_str(), 512, From({{n127, "v"}}), &out), WB_OK);
    EXPECT_EQ(ExpandText(("$(" + n128 + ")").c_str(), 512, From({{n128, "v"}}), &out), ERR_INVALID_DATA);
    // The output of a pass, terminator included, must fit.
    EXPECT_EQ(ExpandText("$(X)", 5, From({{"X", "abcd"}}), &out), WB_OK);
    EXPECT_EQ(ExpandText("$(X)", 5, From({{"X", "abcde"}}), &out), ERR_BUFFER_TOO_SMALL);
}
