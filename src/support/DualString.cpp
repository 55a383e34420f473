/*
 * Keeps one text in three heap buffers: UTF-16, narrow text in code page 0 and narrow text in a
 * chosen code page. Narrow input is converted to UTF-16 first, and appended text of either kind
 * ends up in AppendWide, which joins it to the current text and derives both narrow forms anew.
 * Constructors clear the members before appending, while assignments release the old buffers
 * first.
 */
#include "DualString.h"
#include "Buffer.h"
#include "CodePage.h"
#include "SafeString.h"
#include <cstdio>
#include <cwchar>
#include <string>

CDualString::CDualString() { Reset(false); }

CDualString::CDualString(const char* text, unsigned sourceCodePage, unsigned cp) {
    Reset(false);
    AppendNarrow(text, sourceCodePage, cp);
}

CDualString::CDualString(const wchar_t* text, unsigned cp) {
    Reset(false);
    AppendWide(text, cp);
}

CDualString::CDualString(int value) {
    Reset(false);
    // The longest value, -2147483648, takes 12 bytes with its terminator.
    char buffer[16];
    SafeFormatA(buffer, sizeof buffer, "%d", value);
    AppendNarrow(buffer, 0, 65001);
}

CDualString::CDualString(const CDualString& other) {
    Reset(false);
    Append(other);
}

CDualString::~CDualString() { Reset(true); }

CDualString& CDualString::operator=(const char* text) {
    Reset(true);
    AppendNarrow(text, 0, 65001);
    return *this;
}

CDualString& CDualString::operator=(const wchar_t* text) {
    Reset(true);
    AppendWide(text, 65001);
    return *this;
}

CDualString& CDualString::operator=(const CDualString& other) {
    // Without this test, Reset would release the text before Append could read it.
    if (this == &other) return *this;
    Reset(true);
    Append(other);
    return *this;
}

CDualString& CDualString::operator+=(const char* text) {
    AppendNarrow(text, 0, 65001);
    return *this;
}

CDualString& CDualString::operator+=(const wchar_t* text) {
    AppendWide(text, 65001);
    return *this;
}

CDualString& CDualString::operator+=(const CDualString& other) {
    Append(other);
    return *this;
}

// Pass false only from a constructor, where the pointers are still uninitialized and must not be
// freed.
void CDualString::Reset(bool release) {
    if (release) {
        FreeBufferT(&ansi);
        FreeBufferT(&wide);
        FreeBufferT(&encoded);
    }
    ansi = nullptr;
    wide = nullptr;
    encoded = nullptr;
    codePage = 65001;
}

const wchar_t* CDualString::Wide() const { return wide ? wide : L""; }

size_t CDualString::Length() const { return wide ? wcslen(wide) : 0; }

// The code page applies to the whole joined text, not just the new part. Null or empty text
// changes nothing, not even the code page. Appending "cde" to "ab" allocates 2 + 3 + 1 = 6
// characters.
void CDualString::AppendWide(const wchar_t* text, unsigned cp) {
    if (!text || !*text) return;
    const size_t total = Length() + wcslen(text) + 1;
    wchar_t* joined = nullptr;
    if (AllocBufferT(&joined, nullptr, total * sizeof(wchar_t)) != WB_OK) return;
    if (wide) SafeCopyW(joined, total, wide);
    SafeConcatW(joined, total, text);
    // The old buffers go only after the join, so text may point into the current wide buffer.
    Reset(true);
    wide = joined;
    // A failed conversion empties the string rather than leaving it half-built.
    if (!WideToNarrow(wide, 0, &ansi) || !WideToNarrow(wide, cp, &encoded)) {
        Reset(true);
        return;
    }
    codePage = cp;
}

void CDualString::AppendNarrow(const char* text, unsigned sourceCodePage, unsigned cp) {
    if (!text || !*text) return;
    wchar_t* converted = nullptr;
    if (!NarrowToWide(text, sourceCodePage, &converted)) return;
    AppendWide(converted, cp);
    FreeBufferT(&converted);
}

void CDualString::Append(const CDualString& other) {
    if (&other == this) {
        CDualString copy(*this);
        AppendWide(copy.Wide(), copy.codePage);
        return;
    }
    AppendWide(other.Wide(), other.codePage);
}

// Converts into a separate buffer first, so a failure leaves the old encoding and code page in
// place. An empty string gives false.
bool CDualString::ChangeCodePage(unsigned cp) {
    if (!wide) return false;
    if (cp == codePage) return true;
    char* converted = nullptr;
    if (!WideToNarrow(wide, cp, &converted)) return false;
    FreeBufferT(&encoded);
    encoded = converted;
    codePage = cp;
    return true;
}

// Matches are taken from left to right without overlap: replacing "aa" with "b" in "aaa" gives
// "ba".
void CDualString::ReplaceAll(const wchar_t* find, const wchar_t* replacement) {
    if (!find || !*find || !wide) return;
    if (!replacement) replacement = L"";
    const std::wstring source(wide);
    const size_t findLen = wcslen(find);
    std::wstring result;
    size_t pos = 0;
    for (;;) {
        const size_t hit = source.find(find, pos);
        if (hit == std::wstring::npos) break;
        result.append(source, pos, hit - pos);
        result.append(replacement);
        pos = hit + findLen;  // never rescan what was inserted
    }
    result.append(source, pos, std::wstring::npos);
    // Reset puts the code page back to 65001, so it is saved here. If the result is empty,
    // AppendWide does nothing and 65001 stays.
    const unsigned cp = codePage;
    Reset(true);
    AppendWide(result.c_str(), cp);
}

void CDualString::ReplaceAll(const CDualString& find, const CDualString& replacement) {
    ReplaceAll(find.Wide(), replacement.Wide());
}
