#pragma once
#include <cstddef>

// One text held as UTF-16 (authoritative), as ANSI and as narrow text in a
// chosen code page. Either all three forms exist or none (the empty string).
class CDualString {
public:
    CDualString();
    CDualString(const char* text, unsigned sourceCodePage, unsigned codePage);
    CDualString(const wchar_t* text, unsigned codePage = 65001);
    explicit CDualString(int value);
    CDualString(const CDualString& other);
    ~CDualString();

    CDualString& operator=(const char* text);
    CDualString& operator=(const wchar_t* text);
    CDualString& operator=(const CDualString& other);
    CDualString& operator+=(const char* text);
    CDualString& operator+=(const wchar_t* text);
    CDualString& operator+=(const CDualString& other);

    void AppendNarrow(const char* text, unsigned sourceCodePage, unsigned codePage);
    void AppendWide(const wchar_t* text, unsigned codePage);
    void Append(const CDualString& other);
    bool ChangeCodePage(unsigned codePage);
    void ReplaceAll(const wchar_t* find, const wchar_t* replacement);
    void ReplaceAll(const CDualString& find, const CDualString& replacement);
    void Reset(bool release);

    const wchar_t* Wide() const;
    const char* Ansi() const { return ansi ? ansi : ""; }
    const char* Encoded() const { return encoded ? encoded : ""; }
    bool IsEmpty() const { return wide == nullptr; }
    size_t Length() const;

    char* ansi;
    wchar_t* wide;
    char* encoded;
    unsigned codePage;
};
