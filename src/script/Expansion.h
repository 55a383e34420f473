#pragma once
// The byte work on the script text before and during its reading: the limits
// that bound the reader, the check of the markup against them before the XML
// parser sees it, and the $(name) expansion. Pure byte code: builds natively
// too, for wbpack and for fuzzing.
#include <cstddef>
#include <functional>
#include <string>
#include "../support/ResultCodes.h"

namespace wbscript {

// The largest script the program reads, and wbpack checks: no real script
// comes near it, and everything below is bounded by it.
constexpr size_t kMaxScriptBytes = 4u << 20;
// The XML parser descends one level of recursion per level of elements, and
// the program's main thread has 1 MB of stack on Windows.
constexpr size_t kMaxElementDepth = 256;
// The parser compares each attribute with every earlier one of its element.
constexpr size_t kMaxElementAttributes = 64;
// What all the passes of one script's expansion may write together. Real
// scripts write a few times their size.
constexpr size_t kMaxExpansionBytes = 64u << 20;

constexpr size_t kMaxVariableName = 127;
// Passes over a text whose references never run out without growing it (a
// variable naming itself, two naming each other) are bounded: real scripts
// nest a few levels.
constexpr int kMaxExpansionPasses = 64;

enum class MarkupLimit { None, Depth, Attributes };

struct MarkupVerdict {
    MarkupLimit exceeded = MarkupLimit::None;
    size_t offset = 0;      // where the element over the limit starts
    size_t depth = 0;       // the deepest nesting the parser would reach (counted up to one past the limit)
    size_t attributes = 0;  // the most attributes it would read for one element (likewise)
};

// Follows the parser over `length` bytes (and the NULs after them) as far as
// it would go, without its recursion, and says whether an element lies deeper
// than kMaxElementDepth or has more than kMaxElementAttributes attributes.
// Never counts less than the parser would reach; stops where the parser stops.
MarkupVerdict ScanMarkup(const char* text, size_t length);

// Escapes a value for XML text; an ampersand that already starts one of the
// five entities stays as it is.
std::string EscapeXmlText(const std::string& value);

typedef std::function<bool(const std::string& name, std::string* value)> VariableLookup;

// One pass: replaces every reference in `in` (NUL-terminated) with the escaped
// value, writing to `out` of `capacity` bytes including the terminator.
// `found` tells whether the pass met any reference.
WBRESULT ExpandPass(const char* in, char* out, size_t capacity, const VariableLookup& lookup, bool* found);

// Passes until none finds a reference, within two buffers of `capacity` bytes
// each (ERR_BUFFER_TOO_SMALL when a pass does not fit) and `budget` bytes
// written by all passes together (ERR_BUFFER_OVERFLOW beyond). The final text
// is left in `result`.
WBRESULT ExpandText(const char* text, size_t capacity, const VariableLookup& lookup, std::string* result,
                    size_t budget = kMaxExpansionBytes);

// A reference that no pass can replace: where it starts in the text, and why.
struct UnresolvedReference {
    enum Kind { Unclosed, TooLong, Unknown } kind = Unknown;
    size_t offset = 0;
    std::string name;
};

// The first reference of `text` that names nothing, is not closed or names
// too long a name; false when there is none. Says why an expansion failed.
bool FindUnresolvedReference(const char* text, const VariableLookup& lookup, UnresolvedReference* out);

}  // namespace wbscript
