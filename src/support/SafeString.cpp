/*
 * Copies, joins, formats and compares narrow and wide strings, and packs codes into the thread's
 * last error. Copying and joining share one template each for both character types. They cut what
 * does not fit and return false, so a caller that needs the whole text, such as a path, must check
 * the result.
 */
#include "SafeString.h"
#include "ResultCodes.h"
#include <windows.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cctype>
#include <cwctype>

namespace {

template <typename Ch>
size_t Length(const Ch* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// With capacity 4 and "hello", len is 5 and n is 3: dst becomes "hel" and the result is false.
// memmove allows the two to overlap.
template <typename Ch>
bool CopyImpl(Ch* dst, size_t capacity, const Ch* src) {
    if (!dst || !capacity || !src) return false;
    const size_t len = Length(src);
    const size_t n = len < capacity - 1 ? len : capacity - 1;
    std::memmove(dst, src, n * sizeof(Ch));
    dst[n] = 0;
    return n == len;
}

template <typename Ch>
bool ConcatImpl(Ch* dst, size_t capacity, const Ch* src) {
    if (!dst || !capacity || !src) return false;
    // Adding nothing succeeds even when dst is already full.
    if (!*src) return true;
    size_t existing = 0;
    while (existing < capacity && dst[existing]) ++existing;
    // Without a terminator inside the capacity there is no end to append at, so dst stays
    // untouched.
    if (existing >= capacity) return false;
    const size_t len = Length(src);
    // One place is kept for the terminator: capacity 8 with 5 characters leaves room for 2, so
    // "abc" adds "ab" and returns false.
    const size_t room = capacity - existing - 1;
    const size_t n = len < room ? len : room;
    std::memmove(dst + existing, src, n * sizeof(Ch));
    dst[existing + n] = 0;
    return n == len;
}

}  // namespace

bool SafeCopyA(char* dst, size_t capacity, const char* src) { return CopyImpl(dst, capacity, src); }
bool SafeCopyW(wchar_t* dst, size_t capacity, const wchar_t* src) { return CopyImpl(dst, capacity, src); }
bool SafeConcatA(char* dst, size_t capacity, const char* src) { return ConcatImpl(dst, capacity, src); }
bool SafeConcatW(wchar_t* dst, size_t capacity, const wchar_t* src) { return ConcatImpl(dst, capacity, src); }

bool SafeFormatA(char* dst, size_t capacity, const char* format, ...) {
    if (!dst || !capacity || !format || capacity > 0x7FFFFFFF) return false;
    va_list args;
    va_start(args, format);
    const int n = _vsnprintf(dst, capacity - 1, format, args);
    va_end(args);
    // _vsnprintf returns a negative number when the text is longer than the count, and then writes
    // no terminator.
    if (n < 0 || size_t(n) > capacity - 1) {
        dst[capacity - 1] = 0;
        return false;
    }
    dst[n] = 0;
    return true;
}

// Unlike SafeFormatA, this also returns true for text that was cut, so the result does not reveal
// truncation.
bool SafeFormatW(wchar_t* dst, size_t capacity, const wchar_t* format, ...) {
    if (!dst || !capacity || !format) return false;
    if (capacity > 0x7FFFFFFF) return true;
    va_list args;
    va_start(args, format);
    const int n = _vsnwprintf(dst, capacity - 1, format, args);
    va_end(args);
    if (n < 0 || size_t(n) >= capacity - 1) dst[capacity - 1] = 0;
    else dst[n] = 0;
    return true;
}

// A null compares as an empty string.
int CompareNoCaseA(const char* a, const char* b) { return _stricmp(a ? a : "", b ? b : ""); }
int CompareNoCaseW(const wchar_t* a, const wchar_t* b) { return _wcsicmp(a ? a : L"", b ? b : L""); }

// Stops at count or at the terminator, whichever comes first. Bytes outside A to Z stay as they
// are in any locale, so UTF-8 text survives.
char* LowerAsciiInPlace(char* text, size_t count) {
    if (!text || !count) return text;
    for (size_t i = 0; i < count && text[i]; ++i)
        if (text[i] >= 'A' && text[i] <= 'Z') text[i] = char(text[i] - 'A' + 'a');
    return text;
}

wchar_t* LowerAsciiInPlace(wchar_t* text, size_t count) {
    if (!text || !count) return text;
    for (size_t i = 0; i < count && text[i]; ++i)
        if (text[i] >= L'A' && text[i] <= L'Z') text[i] = wchar_t(text[i] - L'A' + L'a');
    return text;
}

// Library 0x0D, function 0x12 and reason 3 give 0x0D012003.
void SetPackedLastError(unsigned library, unsigned function, unsigned reason) {
    SetLastError(PackLastError(library, function, reason));
}

void ClearPackedLastError() { SetLastError(0); }
