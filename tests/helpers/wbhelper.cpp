// A small program the tests start, hold files with and end.
//   wbhelper sleep SECONDS              run until ended (or the time is up)
//   wbhelper hold FILE EVENT SECONDS    keep FILE open without delete sharing; signal EVENT when it is
//   wbhelper exitcode N                 end at once with status N
//   wbhelper openmutex NAME             0 when the named mutex can be opened, 3 otherwise
//   wbhelper touch FILE MS              write FILE after MS milliseconds, then end
//   wbhelper waitevent EVENT FILE S     wait (at most S seconds) for the named EVENT, then write FILE
//   wbhelper load DLL EVENT SECONDS     keep DLL loaded, it and this program's file open without write or
//                                       delete sharing (as Windows keeps a running image); signal EVENT then
//   wbhelper window EVENT FILE SECONDS  a hidden top-level window; signal EVENT once it exists. Asked to
//                                       close, it takes 300 ms to save (writes FILE) and ends with status 7
#include <windows.h>
#include <cwchar>
#include <cstdlib>

namespace {

bool Touch(const wchar_t* path) {
    HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    WriteFile(f, "done", 4, &written, nullptr);
    CloseHandle(f);
    return true;
}

const wchar_t* g_saveFile = nullptr;

LRESULT CALLBACK SavingWindowProc(HWND w, UINT message, WPARAM wp, LPARAM lp) {
    if (message == WM_CLOSE) {
        Sleep(300);  // a program saving its work
        ExitProcess(Touch(g_saveFile) ? 7 : 2);
    }
    if (message == WM_TIMER) PostQuitMessage(0);
    return DefWindowProcW(w, message, wp, lp);
}

int RunSavingWindow(const wchar_t* eventName, const wchar_t* file, int seconds) {
    g_saveFile = file;
    WNDCLASSW wc = {};
    wc.lpfnWndProc = SavingWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"WbHelperSavingWindow";
    if (!RegisterClassW(&wc)) return 2;
    HWND w = CreateWindowExW(0, wc.lpszClassName, L"wbhelper", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                             wc.hInstance, nullptr);
    if (!w) return 2;
    SetTimer(w, 1, DWORD(seconds) * 1000, nullptr);
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, eventName);
    if (ready) SetEvent(ready);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc >= 3 && !wcscmp(argv[1], L"sleep")) {
        Sleep(DWORD(_wtoi(argv[2])) * 1000);
        return 0;
    }
    if (argc >= 5 && !wcscmp(argv[1], L"hold")) {
        HANDLE f = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (f == INVALID_HANDLE_VALUE) return 2;
        HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
        if (ready) SetEvent(ready);
        Sleep(DWORD(_wtoi(argv[4])) * 1000);
        CloseHandle(f);
        return 0;
    }
    if (argc >= 5 && !wcscmp(argv[1], L"load")) {
        HMODULE dll = LoadLibraryW(argv[2]);
        if (!dll) return 2;
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        HANDLE held[2];
        const wchar_t* paths[2] = {self, argv[2]};
        for (int i = 0; i < 2; ++i) {
            held[i] = CreateFileW(paths[i], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            if (held[i] == INVALID_HANDLE_VALUE) return 2;
        }
        HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
        if (ready) SetEvent(ready);
        Sleep(DWORD(_wtoi(argv[4])) * 1000);
        CloseHandle(held[0]);
        CloseHandle(held[1]);
        FreeLibrary(dll);
        return 0;
    }
    if (argc >= 5 && !wcscmp(argv[1], L"window")) return RunSavingWindow(argv[2], argv[3], _wtoi(argv[4]));
    if (argc >= 3 && !wcscmp(argv[1], L"exitcode")) return _wtoi(argv[2]);
    if (argc >= 3 && !wcscmp(argv[1], L"openmutex")) {
        HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, argv[2]);
        if (!m) return 3;
        CloseHandle(m);
        return 0;
    }
    if (argc >= 4 && !wcscmp(argv[1], L"touch")) {
        Sleep(DWORD(_wtoi(argv[3])));
        return Touch(argv[2]) ? 0 : 2;
    }
    if (argc >= 5 && !wcscmp(argv[1], L"waitevent")) {
        HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, argv[2]);
        if (!go) return 3;
        const DWORD w = WaitForSingleObject(go, DWORD(_wtoi(argv[4])) * 1000);
        CloseHandle(go);
        return w == WAIT_OBJECT_0 && Touch(argv[3]) ? 0 : 2;
    }
    return 1;
}
