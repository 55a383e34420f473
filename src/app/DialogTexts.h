#pragma once
#include <string>

// The dialog's own texts, for a script that leaves one out: in the script's
// language (its string tag: "zh_cn", "zh_tw", "en_us"), English for any other.
// "{product}" in a text stands for the product's name. Empty for a key the
// dialog does not know.
std::wstring BuiltinDialogText(const char* key, const char* languageTag);

// The keys of the built-in texts, in order; null past the last.
const char* BuiltinDialogTextKey(size_t index);

// A built-in text with the product's name put in.
std::wstring FillProductName(const wchar_t* text, const wchar_t* productName);
// Every mark in text replaced by value (a value holding the mark is not read again).
void ReplaceMark(std::wstring& text, const wchar_t* mark, const std::wstring& value);
