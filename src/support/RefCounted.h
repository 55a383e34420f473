#pragma once
#include <windows.h>

// Shared base of the script objects, actions and run records: an interlocked
// count; the last Release deletes through the virtual destructor.
class CRefCounted {
public:
    CRefCounted() : m_refs(1) {}
    virtual ~CRefCounted() = default;
    CRefCounted(const CRefCounted&) = delete;
    CRefCounted& operator=(const CRefCounted&) = delete;
    long AddRef() { return InterlockedIncrement(&m_refs); }
    long Release() {
        const long left = InterlockedDecrement(&m_refs);
        if (left == 0) delete this;
        return left;
    }
private:
    volatile long m_refs;
};
