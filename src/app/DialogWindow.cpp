/*
 * Runs a modal dialog on its own message loop. DoModal creates the window, DialogProc ties it to
 * the object at WM_INITDIALOG and passes later messages to the virtual handlers, and EndDialog
 * stores the result and stops the loop.
 */
#include "DialogWindow.h"

INT_PTR CDialogWindow::DoModal(HINSTANCE instance) {
    m_ended = false;
    if (!CreateDialogParamW(instance, MAKEINTRESOURCEW(m_templateId), nullptr, DialogProc,
                            reinterpret_cast<LPARAM>(this)))
        return -1;
    MSG msg;
    while (!m_ended) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1) break;  // the quit message ends the dialog too
        if (PreTranslateMessage(&msg) || IsDialogMessageW(m_hWnd, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // Destroyed here and not in EndDialog, so a handler that calls EndDialog can still use the
    // window until it returns.
    if (m_hWnd) DestroyWindow(m_hWnd);
    m_hWnd = nullptr;
    return m_result;
}

void CDialogWindow::EndDialog(INT_PTR result) {
    m_result = result;
    m_ended = true;
    if (m_hWnd) PostMessageW(m_hWnd, WM_NULL, 0, 0);  // wake the loop
}

INT_PTR CALLBACK CDialogWindow::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    CDialogWindow* self;
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<CDialogWindow*>(lParam);
        SetWindowLongPtrW(window, DWLP_USER, lParam);
        self->m_hWnd = window;
        return self->OnInitDialog();
    }
    self = reinterpret_cast<CDialogWindow*>(GetWindowLongPtrW(window, DWLP_USER));
    // Some messages, WM_SETFONT for one, come before WM_INITDIALOG, when no object is stored yet.
    if (!self) return FALSE;
    if (message == WM_COMMAND && self->OnCommand(LOWORD(wParam), HIWORD(wParam))) return TRUE;
    INT_PTR result = 0;
    if (self->OnMessage(message, wParam, lParam, &result)) {
        // A dialog procedure's return value mostly says just "handled"; the message's own result
        // travels in this slot.
        SetWindowLongPtrW(window, DWLP_MSGRESULT, result);
        return TRUE;
    }
    return FALSE;
}
