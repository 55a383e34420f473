// Starts a Windows program, waits for it and prints its full exit code.
// Wine hands a Windows exit code to Linux as an 8-bit status (3010 shows as
// 194), so scripts that report a status read it from this program instead.
// usage: wbrunwait PROGRAM [ARGS...]   prints "exit status N" and exits with N.
#include <windows.h>
#include <cstdio>
#include <cwchar>

namespace {

// The rest of this program's command line after its own name, as given.
wchar_t* SkipOwnName(wchar_t* line) {
    bool quoted = false;
    for (; *line; ++line) {
        if (*line == L'"') quoted = !quoted;
        else if (!quoted && (*line == L' ' || *line == L'\t')) break;
    }
    while (*line == L' ' || *line == L'\t') ++line;
    return line;
}

}  // namespace

int wmain() {
    wchar_t* command = SkipOwnName(GetCommandLineW());
    if (!*command) {
        std::fputs("usage: wbrunwait PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        std::fprintf(stderr, "wbrunwait: cannot start the program (error %lu)\n", GetLastError());
        return 1;
    }
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    std::printf("exit status %lu\n", code);
    std::fflush(stdout);
    return int(code);
}
