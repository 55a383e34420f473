/*
 * Allocates heap blocks and copies bytes within given bounds. The copies differ in what a failure
 * leaves behind: CopyBytes clears the destination, MoveBytes leaves it alone, and
 * CopyBytesTerminated and CopyOut report the length needed. They go through memmove, so source and
 * destination may overlap.
 */
#include "Buffer.h"
#include <cstdlib>
#include <cstring>

WBRESULT AllocBuffer(void** out, const void* source, size_t size) {
    if (!out) return ERR_INVALID_PARAMETER;
    // Size 0 still takes one byte, so success means a non-null block.
    void* p = std::malloc(size ? size : 1);
    *out = p;
    if (!p) return ERR_OUT_OF_MEMORY;
    if (source) std::memcpy(p, source, size);
    else std::memset(p, 0, size ? size : 1);
    return WB_OK;
}

void FreeBuffer(void** owner) {
    if (!owner || !*owner) return;
    std::free(*owner);
    *owner = nullptr;
}

WBRESULT CopyBytes(void* dst, size_t dstSize, const void* src, size_t srcSize) {
    // Copying nothing succeeds before any pointer is checked, and the destination keeps its bytes.
    if (srcSize == 0) return WB_OK;
    if (!dst) return ERR_INVALID_PARAMETER;
    if (src && dstSize >= srcSize) {
        std::memmove(dst, src, srcSize);
        return WB_OK;
    }
    // A caller that ignores the result finds zeros here, not stale data.
    std::memset(dst, 0, dstSize);
    return src ? ERR_BUFFER_OVERFLOW : ERR_INVALID_DATA;
}

bool CopyBytesChecked(void* dst, size_t dstSize, const void* src, size_t srcSize) {
    return CopyBytes(dst, dstSize, src, srcSize) == WB_OK;
}

bool CopyWideChars(void* dst, size_t dstCount, const void* src, size_t srcCount) {
    return CopyBytesChecked(dst, dstCount * 2, src, srcCount * 2);
}

bool MoveBytes(void* dst, size_t dstSize, const void* src, size_t srcSize) {
    if (srcSize == 0) return true;
    if (!dst || !src || dstSize < srcSize) return false;
    std::memmove(dst, src, srcSize);
    return true;
}

WBRESULT CopyBytesTerminated(const void* src, uint32_t srcSize, void* dst, uint32_t* lengthInOut) {
    if (!lengthInOut) return ERR_INVALID_PARAMETER;
    // Lengths include the terminator, going in and coming out: 5 bytes need 6.
    const uint32_t required = srcSize + 1;
    if (!dst) {
        *lengthInOut = required;
        return WB_OK;
    }
    if (*lengthInOut < required) {
        *lengthInOut = required;
        return ERR_BUFFER_TOO_SMALL;
    }
    if (srcSize) std::memmove(dst, src, srcSize);
    static_cast<uint8_t*>(dst)[srcSize] = 0;
    *lengthInOut = required;
    return WB_OK;
}

WBRESULT CopyOut(void* dst, uint32_t* lengthInOut, const void* src, uint32_t srcCount, uint32_t elementSize) {
    if (!lengthInOut) return ERR_INVALID_PARAMETER;
    // Lengths count elements, not bytes. A null dst is a query and succeeds with the count.
    if (dst && *lengthInOut < srcCount) {
        *lengthInOut = srcCount;
        return ERR_BUFFER_TOO_SMALL;
    }
    if (dst && src && srcCount) std::memmove(dst, src, size_t(srcCount) * elementSize);
    *lengthInOut = srcCount;
    return WB_OK;
}

void SecureFill(void* buffer, int value, size_t size) {
    if (!buffer || size == 0) return;
    // Volatile keeps the writes even when the buffer is never read again, as just before it is
    // freed.
    volatile uint8_t* p = static_cast<volatile uint8_t*>(buffer);
    do {
        for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(value);
    } while (p[0] != static_cast<uint8_t>(value));
}
