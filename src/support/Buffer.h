/*
 * Declares the heap-block and bounded-copy functions, with templates that spare callers the void**
 * cast and a class that ties a block's life to a scope.
 */
#pragma once
#include <cstddef>
#include <cstdint>
#include "ResultCodes.h"

// Heap blocks and bounded byte copies. Pure byte code: builds on every platform.
WBRESULT AllocBuffer(void** out, const void* source, size_t size);
void FreeBuffer(void** owner);

// size is in bytes, not in elements of T, and no constructor runs, so T has to be plain data.
template <typename T>
inline WBRESULT AllocBufferT(T** out, const void* source, size_t size) {
    return AllocBuffer(reinterpret_cast<void**>(out), source, size);
}
template <typename T>
inline void FreeBufferT(T** owner) {
    FreeBuffer(reinterpret_cast<void**>(owner));
}

WBRESULT CopyBytes(void* dst, size_t dstSize, const void* src, size_t srcSize);
bool CopyBytesChecked(void* dst, size_t dstSize, const void* src, size_t srcSize);
bool CopyWideChars(void* dst, size_t dstCount, const void* src, size_t srcCount);
bool MoveBytes(void* dst, size_t dstSize, const void* src, size_t srcSize);
WBRESULT CopyBytesTerminated(const void* src, uint32_t srcSize, void* dst, uint32_t* lengthInOut);
WBRESULT CopyOut(void* dst, uint32_t* lengthInOut, const void* src, uint32_t srcCount, uint32_t elementSize);
void SecureFill(void* buffer, int value, size_t size);

// Owns one block from AllocBuffer; frees it on every path.
class CHeapBlock {
public:
    CHeapBlock() = default;
    // Takes ownership: p must come from AllocBuffer, as the destructor hands it to FreeBuffer.
    explicit CHeapBlock(void* p) : m_p(p) {}
    ~CHeapBlock() { FreeBuffer(&m_p); }
    // Two owners would free the same block twice.
    CHeapBlock(const CHeapBlock&) = delete;
    CHeapBlock& operator=(const CHeapBlock&) = delete;
    // Frees the held block first, so reuse does not leak; pointers taken from Get() earlier are
    // then dead.
    void** Out() { FreeBuffer(&m_p); return &m_p; }
    void* Get() const { return m_p; }
    template <typename T> T* As() const { return static_cast<T*>(m_p); }
    void* Detach() { void* p = m_p; m_p = nullptr; return p; }
private:
    void* m_p = nullptr;
};
