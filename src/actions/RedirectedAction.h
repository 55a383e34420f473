#pragma once
#include "../script/SetupAction.h"
#include "../support/SystemInfo.h"

// Actions on files, the registry, processes and shortcuts: while one exists, this thread's WOW64
// file-system redirection is off, so System32 names the native folder.
class CRedirectedAction : public CSetupAction {
public:
    explicit CRedirectedAction(CScriptNode* node) : CSetupAction(node) {}

protected:
    static bool Is64BitOnly(const CDualString& os) { return wcscmp(os.Wide(), L"os64") == 0; }
    // True when an element marked "os64" meets 32-bit Windows and is skipped.
    static bool SkippedHere(const CDualString& os) { return Is64BitOnly(os) && !IsNative64BitOs(); }

private:
    CWow64RedirectionOff m_redirection;
};

// Appends one blank and a fragment to a description.
inline void AppendFragment(CDualString& text, const wchar_t* fragment) {
    text += L" ";
    text += fragment;
}
