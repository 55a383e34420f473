#pragma once

// Conversions between UTF-16 and narrow text; the caller frees *out with FreeBuffer.
bool WideToNarrow(const wchar_t* wide, unsigned codePage, char** out);
bool NarrowToWide(const char* narrow, unsigned codePage, wchar_t** out);
