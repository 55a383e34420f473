#pragma once
#include <windows.h>

// Shared base of the script objects, actions and run records: an interlocked
// count starting at 0; a Release that reaches 0 deletes through the virtual
// destructor. Owners in this program delete these objects directly.
class CRefCounted {
public:
    CRefCounted() : m_refs(0) {}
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
