/*
 * Wraps the given elements in a small XML script, writes it to the fixture's temporary folder,
 * parses it back and has the registry turn each element into an action. Load has to succeed before
 * Next yields anything; each further Next moves one element along the same list. RunElement chains
 * the whole path for the first element.
 */
#include "ActionFixture.h"

namespace wbtest {

std::string Narrow(const std::wstring& w) {
    // WideCharToMultiByte fails on a length of zero, so empty input is answered here.
    if (w.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

std::string Attr(const char* name, const std::wstring& value) {
    std::string out = std::string(" ") + name + "=\"";
    // Going byte by byte is sound in UTF-8: the bytes of a multi-byte character are all 0x80 or
    // above, so none matches a case. a&b becomes a&amp;b.
    for (char c : Narrow(value)) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

WBRESULT ActionFixture::Load(const std::string& elements) {
    // Dropped first, so that after a failed Load both are null and Next returns null, not elements
    // of the previous script.
    descriptions.reset();
    list.reset();
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Config><ActionDescString>"
        "<KillProcess>End $[pname]</KillProcess><StartProcess>Start $[src]</StartProcess>"
        "<CreateShortcut>Link $[path]</CreateShortcut><AddTrustedSite>Trust $[url]</AddTrustedSite>"
        "<DelTrustedSite>Distrust $[url]</DelTrustedSite>"
        "<SetAppTaskScheduler>Task $[name] $[type]</SetAppTaskScheduler>"
        "<RegCertFile>Add $[src] to $[store]</RegCertFile><UnRegCert>Clean $[store] of $[src]</UnRegCert>"
        "</ActionDescString><Action name=\"Insall\">" +
        elements + "</Action></Config>";
    const std::wstring path = dir / L"SetupScript.xml";
    if (!WriteFileBytes(path, text)) return ERR_OPEN_FAILED;
    WBRESULT r = script.Load(Narrow(path).c_str());
    if (r != WB_OK) return r;
    script.m_nLanguage = 1;
    if (!script.DefineBuiltinVariables(Narrow(dir.Path() + L"\\").c_str())) return ERR_INVALID_DATA;
    if ((r = script.ExpandVariables()) != WB_OK) return r;
    m_next = 0;
    descriptions.reset(script.FindSection("ActionDescString", nullptr));
    list.reset(script.FindSection("Action", "Insall"));
    return descriptions && list ? WB_OK : ERR_NOT_FOUND;
}

std::unique_ptr<CSetupAction> ActionFixture::Next() {
    if (!list) return nullptr;
    // m_next only tells the first call from later ones; the list itself keeps the position.
    CScriptNode* node = m_next++ == 0 ? list->GetFirstChild() : list->GetNextChild();
    return std::unique_ptr<CSetupAction>(node ? registry.CreateAction(node) : nullptr);
}

WBRESULT ActionFixture::DescribeAndExecute(CSetupAction* action, std::wstring* description) {
    if (!action) return ERR_NOT_FOUND;
    CDualString text;
    WBRESULT r = action->Describe(descriptions.get(), nullptr, text);
    // The text is handed out even when Describe fails; Execute runs only after it succeeds.
    if (description) *description = text.Wide();
    return r == WB_OK ? action->Execute(nullptr) : r;
}

WBRESULT ActionFixture::RunElement(const std::string& element, std::wstring* description) {
    const WBRESULT r = Load(element);
    if (r != WB_OK) return r;
    auto action = Next();
    return DescribeAndExecute(action.get(), description);
}

}  // namespace wbtest
