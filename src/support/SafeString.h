#pragma once
#include <cstddef>

// Bounded string helpers: capacities count characters including the terminator.
// Every fixed-size buffer in the program goes through these, so nothing overruns.
bool SafeCopyA(char* dst, size_t capacity, const char* src);
bool SafeCopyW(wchar_t* dst, size_t capacity, const wchar_t* src);
bool SafeConcatA(char* dst, size_t capacity, const char* src);
bool SafeConcatW(wchar_t* dst, size_t capacity, const wchar_t* src);
bool SafeFormatA(char* dst, size_t capacity, const char* format, ...);
bool SafeFormatW(wchar_t* dst, size_t capacity, const wchar_t* format, ...);

int CompareNoCaseA(const char* a, const char* b);
int CompareNoCaseW(const wchar_t* a, const wchar_t* b);
char* LowerAsciiInPlace(char* text, size_t count);
wchar_t* LowerAsciiInPlace(wchar_t* text, size_t count);

void SetPackedLastError(unsigned library, unsigned function, unsigned reason);
void ClearPackedLastError();
