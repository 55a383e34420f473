#pragma once
// The $(name) expansion of the script text. Pure byte work: builds natively
// too, for fuzzing.
#include <cstddef>
#include <functional>
#include <string>
#include "../support/ResultCodes.h"

namespace wbscript {

constexpr size_t kMaxVariableName = 127;
// Passes over a text whose references never run out without growing it (a
// variable naming itself, two naming each other) are bounded: real scripts
// nest a few levels.
constexpr int kMaxExpansionPasses = 64;

// Escapes a value for XML text; an ampersand that already starts one of the
// five entities stays as it is.
std::string EscapeXmlText(const std::string& value);

typedef std::function<bool(const std::string& name, std::string* value)> VariableLookup;

// One pass: replaces every reference in `in` (NUL-terminated) with the escaped
// value, writing to `out` of `capacity` bytes including the terminator.
// `found` tells whether the pass met any reference.
WBRESULT ExpandPass(const char* in, char* out, size_t capacity, const VariableLookup& lookup, bool* found);

// Passes until none finds a reference, within two buffers of `capacity` bytes
// each. The final text is left in `result`.
WBRESULT ExpandText(const char* text, size_t capacity, const VariableLookup& lookup, std::string* result);

}  // namespace wbscript
