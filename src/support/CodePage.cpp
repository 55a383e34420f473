/*
 * Converts text between UTF-16 and a code page in two passes, one for the size and one into a
 * fresh block, which reaches the caller only on success.
 */
#include "CodePage.h"
#include "Buffer.h"
#include <windows.h>

bool WideToNarrow(const wchar_t* wide, unsigned codePage, char** out) {
    if (!out) return false;
    *out = nullptr;
    if (!wide || !*wide) return false;
    // With -1 the count includes the terminator; it is taken off here, so empty results fail the
    // next test, and added back for the block.
    const int len = WideCharToMultiByte(codePage, 0, wide, -1, nullptr, 0, nullptr, nullptr) - 1;
    if (len <= 0) return false;
    char* block = nullptr;
    if (AllocBufferT(&block, nullptr, size_t(len) + 1) != WB_OK) return false;
    if (WideCharToMultiByte(codePage, 0, wide, -1, block, len + 1, nullptr, nullptr) <= 0) {
        FreeBufferT(&block);
        return false;
    }
    *out = block;
    return true;
}

bool NarrowToWide(const char* narrow, unsigned codePage, wchar_t** out) {
    if (!out) return false;
    *out = nullptr;
    if (!narrow || !*narrow) return false;
    const int count = MultiByteToWideChar(codePage, 0, narrow, -1, nullptr, 0);
    if (count <= 0) return false;
    wchar_t* block = nullptr;
    // count already includes the terminator.
    if (AllocBufferT(&block, nullptr, (size_t(count) + 1) * sizeof(wchar_t)) != WB_OK) return false;
    if (MultiByteToWideChar(codePage, 0, narrow, -1, block, count) <= 0) {
        FreeBufferT(&block);
        return false;
    }
    *out = block;
    return true;
}
