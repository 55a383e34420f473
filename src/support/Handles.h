/*
 * Ties the release of Win32 resources to scope. CUniqueHandle is a move-only owner, and its traits
 * class supplies the handle type, the value that means none and the matching close call.
 * CMutexLock differs in that it holds ownership of a mutex, not of the handle.
 */
#pragma once
#include <windows.h>

// Small owners for Win32 handles so that every path releases what it took.
template <typename Traits>
class CUniqueHandle {
public:
    typedef typename Traits::Type Type;
    CUniqueHandle() : m_h(Traits::Invalid()) {}
    explicit CUniqueHandle(Type h) : m_h(h) {}
    ~CUniqueHandle() { Close(); }
    CUniqueHandle(const CUniqueHandle&) = delete;
    CUniqueHandle& operator=(const CUniqueHandle&) = delete;
    // Detach leaves the source at the none value, so just one of the two owners closes the handle.
    CUniqueHandle(CUniqueHandle&& o) noexcept : m_h(o.Detach()) {}
    CUniqueHandle& operator=(CUniqueHandle&& o) noexcept {
        if (this != &o) { Close(); m_h = o.Detach(); }
        return *this;
    }
    Type Get() const { return m_h; }
    bool Valid() const { return m_h != Traits::Invalid(); }
    explicit operator bool() const { return Valid(); }
    void Reset(Type h = Traits::Invalid()) { Close(); m_h = h; }
    // The caller takes over the handle and must close it.
    Type Detach() { Type h = m_h; m_h = Traits::Invalid(); return h; }
    // For calls that return a handle through a pointer; whatever was held is closed first, since
    // the call would overwrite it.
    Type* Out() { Close(); return &m_h; }
    // Going back to the none value makes a second Close, or the destructor after it, do nothing.
    void Close() {
        if (Valid()) Traits::Close(m_h);
        m_h = Traits::Invalid();
    }
private:
    Type m_h;
};

struct KernelHandleTraits {   // null means none (processes, threads, mutexes, mappings)
    typedef HANDLE Type;
    static Type Invalid() { return nullptr; }
    static void Close(Type h) { CloseHandle(h); }
};
// CloseHandle serves here too, but CreateFile reports failure as INVALID_HANDLE_VALUE, which a
// CHandle would count as a valid handle and try to close.
struct FileHandleTraits {     // INVALID_HANDLE_VALUE means none (CreateFile)
    typedef HANDLE Type;
    static Type Invalid() { return INVALID_HANDLE_VALUE; }
    static void Close(Type h) { CloseHandle(h); }
};
struct FindHandleTraits {
    typedef HANDLE Type;
    static Type Invalid() { return INVALID_HANDLE_VALUE; }
    static void Close(Type h) { FindClose(h); }
};
struct ModuleTraits {
    typedef HMODULE Type;
    static Type Invalid() { return nullptr; }
    static void Close(Type h) { FreeLibrary(h); }
};
struct RegKeyTraits {
    typedef HKEY Type;
    static Type Invalid() { return nullptr; }
    static void Close(Type h) { RegCloseKey(h); }
};
struct MapViewTraits {
    typedef void* Type;
    static Type Invalid() { return nullptr; }
    static void Close(Type h) { UnmapViewOfFile(h); }
};
struct LocalMemTraits {
    typedef HLOCAL Type;
    static Type Invalid() { return nullptr; }
    static void Close(Type h) { LocalFree(h); }
};

typedef CUniqueHandle<KernelHandleTraits> CHandle;
typedef CUniqueHandle<FileHandleTraits> CFileHandle;
typedef CUniqueHandle<FindHandleTraits> CFindHandle;
typedef CUniqueHandle<ModuleTraits> CModule;
typedef CUniqueHandle<RegKeyTraits> CRegKey;
typedef CUniqueHandle<MapViewTraits> CMapView;
typedef CUniqueHandle<LocalMemTraits> CLocalMem;

// Holds a mutex for a scope (the guard of the per-process namespace block).
class CMutexLock {
public:
    // A null mutex makes the lock do nothing. The handle is not closed here, so its owner must be
    // declared before the lock and thus outlive it.
    explicit CMutexLock(HANDLE mutex) : m_mutex(mutex) {
        if (m_mutex) WaitForSingleObject(m_mutex, INFINITE);
    }
    ~CMutexLock() { if (m_mutex) ReleaseMutex(m_mutex); }
    CMutexLock(const CMutexLock&) = delete;
    CMutexLock& operator=(const CMutexLock&) = delete;
private:
    HANDLE m_mutex;
};
