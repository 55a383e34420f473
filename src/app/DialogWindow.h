#pragma once
#include <windows.h>

// A modal dialog from a template with our own message loop, so that keys can
// be looked at before the dialog manager sees them.
class CDialogWindow {
public:
    explicit CDialogWindow(int templateId) : m_templateId(templateId) {}
    virtual ~CDialogWindow() = default;
    CDialogWindow(const CDialogWindow&) = delete;
    CDialogWindow& operator=(const CDialogWindow&) = delete;

    INT_PTR DoModal(HINSTANCE instance);
    void EndDialog(INT_PTR result);
    HWND Handle() const { return m_hWnd; }
    HWND Item(int id) const { return GetDlgItem(m_hWnd, id); }

protected:
    virtual BOOL OnInitDialog() { return TRUE; }
    virtual bool OnCommand(int id, int code) { return false; }
    virtual bool PreTranslateMessage(MSG* msg) { return false; }
    // Other messages; true when handled (the result goes in *result).
    virtual bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR* result) { return false; }

    HWND m_hWnd = nullptr;

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    int m_templateId;
    bool m_ended = false;
    INT_PTR m_result = IDCANCEL;
};
