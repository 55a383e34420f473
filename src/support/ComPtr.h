#pragma once
#include <objbase.h>

// Owns one COM interface pointer: released when the owner goes.
template <typename T>
class CComPtr {
public:
    CComPtr() = default;
    ~CComPtr() { Reset(); }
    CComPtr(const CComPtr&) = delete;
    CComPtr& operator=(const CComPtr&) = delete;
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    T** Out() { Reset(); return &m_p; }
    void** OutVoid() { return reinterpret_cast<void**>(Out()); }
    void Reset() {
        if (m_p) m_p->Release();
        m_p = nullptr;
    }
    // Asks this object for another of its interfaces.
    template <typename U>
    HRESULT As(REFIID iid, CComPtr<U>& other) const {
        return m_p ? m_p->QueryInterface(iid, other.OutVoid()) : E_POINTER;
    }
private:
    T* m_p = nullptr;
};

// One COM initialisation of the calling thread, paired with its
// uninitialisation; a thread already in another apartment model is left as it is.
class CComInit {
public:
    CComInit() : m_hr(CoInitialize(nullptr)) {}
    ~CComInit() { if (SUCCEEDED(m_hr)) CoUninitialize(); }
    CComInit(const CComInit&) = delete;
    CComInit& operator=(const CComInit&) = delete;
    HRESULT Result() const { return m_hr; }
    // Usable: initialised here, or already initialised as another model.
    bool Ok() const { return SUCCEEDED(m_hr) || m_hr == RPC_E_CHANGED_MODE; }
private:
    HRESULT m_hr;
};
