/*
 * Helpers for tests that drive a dialog through its window handle: they press buttons, read texts,
 * pixels and progress, find a second dialog box of the same process, and check that the texts fit
 * their controls. They keep no state between calls and assert nothing; results go back to the
 * test, and SaveScreenshot writes a bitmap file.
 */
#include "DialogFixture.h"
#include <commctrl.h>
#include <algorithm>

namespace wbtest {

std::wstring Text(HWND w) {
    // Starts empty, so a failed read gives an empty string; longer texts are cut to 511
    // characters.
    wchar_t buffer[512] = L"";
    GetWindowTextW(w, buffer, 512);
    return buffer;
}

COLORREF WindowPixel(HWND window, int x, int y) {
    HDC dc = GetDC(window);
    const COLORREF c = GetPixel(dc, x, y);
    ReleaseDC(window, dc);
    return c;
}

// Posted, not sent: the call returns at once, even if the handler opens a modal box that the test
// must then find.
void Click(HWND dialog, int id) {
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

namespace {
struct BoxSearch {
    DWORD pid;
    HWND skip, found;
};

BOOL CALLBACK FindBox(HWND w, LPARAM l) {
    auto* s = reinterpret_cast<BoxSearch*>(l);
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    wchar_t name[16] = L"";
    GetClassNameW(w, name, 16);
    // #32770 is the system's dialog class, message boxes included, so the setup dialog can match
    // as well and is skipped by handle. TRUE goes on to the next window, FALSE ends the search.
    if (owner != s->pid || w == s->skip || wcscmp(name, L"#32770") != 0 || !IsWindowVisible(w)) return TRUE;
    s->found = w;
    return FALSE;
}

}  // namespace

HWND BoxOf(DWORD pid, HWND setupDialog) {
    BoxSearch s = {pid, setupDialog, nullptr};
    EnumWindows(FindBox, reinterpret_cast<LPARAM>(&s));
    // Still null when no window matched.
    return s.found;
}

std::wstring BoxText(HWND box) {
    std::wstring all;
    for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        wchar_t name[16] = L"";
        GetClassNameW(c, name, 16);
        if (!_wcsicmp(name, L"Static")) all += Text(c);
    }
    return all;
}

int ProgressOf(HWND dialog) { return int(SendMessageW(GetDlgItem(dialog, 1008), PBM_GETPOS, 0, 0)); }
// Also false when the control doesn't exist or the dialog itself is hidden, since IsWindowVisible
// takes the parents into account.
bool Shown(HWND dialog, int id) { return IsWindowVisible(GetDlgItem(dialog, id)) != FALSE; }

std::wstring ClippedTexts(HWND dialog, UINT dpi) {
    // 8 points in pixels at the given dpi: 8 * 96 / 72 rounds to 11, and 144 dpi gives 16. The
    // minus sign asks for character height without internal leading.
    HFONT font = CreateFontW(-MulDiv(8, int(dpi), 72), 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"Tahoma");
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    RECT client;
    GetClientRect(dialog, &client);
    std::wstring clipped;
    for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        const std::wstring text = Text(c);
        if (!IsWindowVisible(c) || text.empty()) continue;
        wchar_t name[32] = L"";
        GetClassNameW(c, name, 32);
        const bool button = !_wcsicmp(name, L"Button");
        if (!button && _wcsicmp(name, L"Static") != 0) continue;
        // A path-ellipsis line shortens what does not fit: only its height must.
        const bool shortened = !button && (GetWindowLongW(c, GWL_STYLE) & SS_PATHELLIPSIS);
        RECT box;
        GetWindowRect(c, &box);
        // Into the dialog's client coordinates, so that the box can be compared with the client
        // rectangle below.
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&box), 2);
        const int width = box.right - box.left, height = box.bottom - box.top;
        // For wrapped text the width is the wrapping limit and DrawTextW works out the height; a
        // single word wider than that widens the rectangle, which shows up as clipped.
        RECT need = {0, 0, button ? 0 : width, 0};
        DrawTextW(dc, text.c_str(), -1, &need,
                  DT_CALCRECT | (button ? DT_SINGLELINE : shortened ? DT_SINGLELINE | DT_NOPREFIX : DT_WORDBREAK | DT_NOPREFIX));
        if (shortened) need.right = std::min<LONG>(need.right, width);
        // A button's frame and focus rectangle take a few pixels on each side.
        const int frame = button ? 4 * GetSystemMetrics(SM_CXEDGE) : 0;
        // The control must hold its text and also lie wholly inside the client area. With 2-pixel
        // edges the frame is 8, so a 60-pixel caption needs a button 68 wide.
        const bool fits = need.right + frame <= width && need.bottom <= height && box.left >= 0 && box.top >= 0 &&
                          box.right <= client.right && box.bottom <= client.bottom;
        if (!fits)
            clipped += L"[" + text + L": needs " + std::to_wstring(need.right + frame) + L"x" +
                       std::to_wstring(need.bottom) + L", has " + std::to_wstring(width) + L"x" +
                       std::to_wstring(height) + L"] ";
    }
    // The font has to leave the device context before it can be deleted.
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    DeleteObject(font);
    return clipped;
}

void SaveScreenshot(HWND window, const std::wstring& name) {
    wchar_t folder[MAX_PATH] = L"";
    // Does nothing unless the variable names a folder.
    if (!GetEnvironmentVariableW(L"WB_SCREENSHOTS", folder, MAX_PATH)) return;
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    RECT r;
    GetClientRect(window, &r);
    // Screen coordinates, because the copy is taken from the screen: whatever covers the window is
    // in the picture too.
    MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&r), 2);
    const int w = r.right - r.left, h = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info = {};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), w, h, 1, 24, BI_RGB};
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    // GDI may batch the copy; it must be finished before the bits are read directly.
    GdiFlush();
    // Bitmap rows are padded to a multiple of 4 bytes: 101 pixels take 303 bytes, stored as 304.
    const DWORD stride = DWORD((w * 3 + 3) & ~3), size = stride * DWORD(h);
    BITMAPFILEHEADER file = {0x4D42, DWORD(sizeof file + sizeof info.bmiHeader + size), 0, 0,
                             DWORD(sizeof file + sizeof info.bmiHeader)};
    CHandle out(CreateFileW((std::wstring(folder) + L"\\" + name + L".bmp").c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    if (out.Valid() && bits) {
        WriteFile(out.Get(), &file, sizeof file, &written, nullptr);
        WriteFile(out.Get(), &info.bmiHeader, sizeof info.bmiHeader, &written, nullptr);
        WriteFile(out.Get(), bits, size, &written, nullptr);
    }
    // The pixel memory belongs to the bitmap, so this cleanup comes after the last write.
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
}

}  // namespace wbtest
