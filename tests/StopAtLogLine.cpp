#include "StopAtLogLine.h"
#include <cstdio>
#include <set>
#include <vector>
#include "TestUtil.h"
#include "support/Handles.h"

namespace wbtest {

namespace {

const BYTE kBreak = 0xCC;
const DWORD kTrapFlag = 0x100;

// The buffer and length of a WriteFile call stopped at its first instruction.
bool WriteArguments(HANDLE process, const CONTEXT& c, ULONG_PTR* buffer, DWORD* size) {
#if defined(__x86_64__) || defined(_M_X64)
    (void)process;
    *buffer = c.Rdx;  // (file, buffer, size, ...) in rcx, rdx, r8
    *size = DWORD(c.R8);
    return true;
#else
    DWORD args[2];  // [esp] return address, then file, buffer, size
    SIZE_T got = 0;
    if (!ReadProcessMemory(process, reinterpret_cast<void*>(c.Esp + 8), args, sizeof args, &got) || got != sizeof args)
        return false;
    *buffer = args[0];
    *size = args[1];
    return true;
#endif
}

ULONG_PTR& InstructionPointer(CONTEXT& c) {
#if defined(__x86_64__) || defined(_M_X64)
    return reinterpret_cast<ULONG_PTR&>(c.Rip);
#else
    return reinterpret_cast<ULONG_PTR&>(c.Eip);
#endif
}

bool WriteCode(HANDLE process, ULONG_PTR at, BYTE value) {
    DWORD was = 0;
    void* where = reinterpret_cast<void*>(at);
    if (!VirtualProtectEx(process, where, 1, PAGE_EXECUTE_READWRITE, &was)) return false;
    SIZE_T put = 0;
    const bool ok = WriteProcessMemory(process, where, &value, 1, &put) && put == 1;
    VirtualProtectEx(process, where, 1, was, &was);
    FlushInstructionCache(process, where, 1);
    return ok;
}

// Where WriteFile's code is: every WriteFile of the program reaches it
// (kernel32's export leads there). System modules have the same base in
// every process of one bitness; the bytes there are checked to be ours.
struct Target {
    HMODULE module = nullptr;
    ULONG_PTR address = 0;
};
Target WriteFileCode() {
    Target t;
    t.module = GetModuleHandleW(L"kernelbase.dll");
    if (!t.module) t.module = GetModuleHandleW(L"kernel32.dll");
    if (t.module) t.address = reinterpret_cast<ULONG_PTR>(GetProcAddress(t.module, "WriteFile"));
    return t;
}

class Follower {
public:
    Follower(HANDLE process, const std::string& marker, unsigned thenWrites)
        : m_process(process), m_pid(GetProcessId(process)), m_marker(marker), m_left(thenWrites) {}
    bool Run(DWORD timeoutMs, std::string* why);

private:
    void PlaceBreak();
    DWORD OnException(const DEBUG_EVENT& e);
    DWORD OnBreak(const DEBUG_EVENT& e);
    void Fail(const char* why) {
        m_failed = true;
        if (m_why.empty()) m_why = why;
    }
    void Drain();

    HANDLE m_process;
    DWORD m_pid;
    std::string m_marker;
    unsigned m_left;          // writes still to pass after the marker's
    bool m_seen = false;      // the marker was written
    Target m_target = WriteFileCode();
    BYTE m_original = 0;
    bool m_placed = false, m_armed = false, m_found = false, m_failed = false;
    // While one thread steps over the restored instruction, the others wait,
    // so that none calls WriteFile unseen.
    DWORD m_stepper = 0;
    std::set<DWORD> m_threads;
    std::vector<CHandle> m_held;
    void HoldOthers(DWORD stepper);
    void Hold(DWORD id);
    void ReleaseOthers();
    std::string m_why;
};

void Follower::PlaceBreak() {
    if (m_placed || !m_target.address) return;
    BYTE theirs[16], ours[16];
    SIZE_T got = 0;
    if (!ReadProcessMemory(m_process, reinterpret_cast<void*>(m_target.address), theirs, sizeof theirs, &got) ||
        got != sizeof theirs)
        return;  // not mapped there yet
    memcpy(ours, reinterpret_cast<void*>(m_target.address), sizeof ours);
    if (memcmp(theirs, ours, sizeof ours) != 0) return Fail("WriteFile is elsewhere in the program than here");
    m_original = theirs[0];
    if (!WriteCode(m_process, m_target.address, kBreak)) return Fail("the breakpoint could not be written");
    m_placed = m_armed = true;
}

void Follower::HoldOthers(DWORD stepper) {
    for (DWORD id : m_threads)
        if (id != stepper) Hold(id);
}

void Follower::Hold(DWORD id) {
    CHandle t(OpenThread(THREAD_SUSPEND_RESUME, FALSE, id));
    if (!t || SuspendThread(t.Get()) == DWORD(-1)) return Fail("a thread could not be held while another stepped");
    m_held.push_back(std::move(t));
}

void Follower::ReleaseOthers() {
    for (CHandle& t : m_held) ResumeThread(t.Get());
    m_held.clear();
}

DWORD Follower::OnBreak(const DEBUG_EVENT& e) {
    CHandle thread(OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT | THREAD_SUSPEND_RESUME, FALSE, e.dwThreadId));
    CONTEXT c = {};
    c.ContextFlags = CONTEXT_FULL;
    if (!thread || !GetThreadContext(thread.Get(), &c)) {
        Fail("the stopped thread's registers could not be read");
        return DBG_CONTINUE;
    }
    // Back to the call's first instruction: whatever happens next, the
    // thread never runs from the middle of one.
    InstructionPointer(c) = m_target.address;
    if (!m_armed) {
        // It hit the breakpoint before another thread lifted it, and waits
        // with the others: it meets the breakpoint again once that is back.
        if (!SetThreadContext(thread.Get(), &c)) Fail("the stopped thread's registers could not be set");
        return DBG_CONTINUE;
    }
    ULONG_PTR buffer = 0;
    DWORD size = 0;
    bool here = false;
    if (WriteArguments(m_process, c, &buffer, &size) && size) {
        if (m_seen) {
            here = m_left-- == 0;
        } else {
            std::string bytes(std::min<DWORD>(size, 4096), '\0');
            SIZE_T got = 0;
            if (ReadProcessMemory(m_process, reinterpret_cast<void*>(buffer), &bytes[0], bytes.size(), &got) &&
                std::string(bytes, 0, got).find(m_marker) != std::string::npos) {
                m_seen = true;
                here = m_left-- == 0;
            }
        }
    }
    if (here) {
        // Held where it stands while it is ended (the end of a process may take a moment).
        SuspendThread(thread.Get());
        SetThreadContext(thread.Get(), &c);
        m_found = true;
        return DBG_CONTINUE;
    }
    // On with the call: its first instruction back for one step, then the breakpoint again.
    c.EFlags |= kTrapFlag;
    if (!SetThreadContext(thread.Get(), &c)) {
        Fail("the stopped thread's registers could not be set");
        return DBG_CONTINUE;
    }
    if (!WriteCode(m_process, m_target.address, m_original)) {
        Fail("the breakpoint could not be lifted");
        return DBG_CONTINUE;
    }
    m_armed = false;
    m_stepper = e.dwThreadId;
    HoldOthers(m_stepper);
    return DBG_CONTINUE;
}

DWORD Follower::OnException(const DEBUG_EVENT& e) {
    const EXCEPTION_RECORD& r = e.u.Exception.ExceptionRecord;
    const ULONG_PTR at = reinterpret_cast<ULONG_PTR>(r.ExceptionAddress);
    if (r.ExceptionCode == EXCEPTION_SINGLE_STEP && e.dwThreadId == m_stepper) {
        m_stepper = 0;
        CHandle thread(OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, e.dwThreadId));
        CONTEXT c = {};
        c.ContextFlags = CONTEXT_CONTROL;
        if (thread && GetThreadContext(thread.Get(), &c) && (c.EFlags & kTrapFlag)) {
            c.EFlags &= ~kTrapFlag;  // one step only
            SetThreadContext(thread.Get(), &c);
        }
        if (!WriteCode(m_process, m_target.address, kBreak)) Fail("the breakpoint could not be written again");
        else m_armed = true;
        ReleaseOthers();
        return DBG_CONTINUE;
    }
    if (r.ExceptionCode == EXCEPTION_BREAKPOINT && m_placed && at == m_target.address) return OnBreak(e);
    if (r.ExceptionCode == EXCEPTION_BREAKPOINT) {
        PlaceBreak();  // the loader's breakpoint: every module the program imports is there now
        if (!m_placed) Fail("no breakpoint could be placed on WriteFile");
        return DBG_CONTINUE;
    }
    if (!e.u.Exception.dwFirstChance) {
        char text[96];
        snprintf(text, sizeof text, "the program failed with exception 0x%08lX", r.ExceptionCode);
        if (m_why.empty()) m_why = text;
    }
    return DBG_EXCEPTION_NOT_HANDLED;
}

// After the end: the events still queued, up to the process's exit.
void Follower::Drain() {
    const DWORD start = GetTickCount();
    DEBUG_EVENT e;
    while (GetTickCount() - start < Scaled(30000)) {
        if (!WaitForDebugEvent(&e, Scaled(5000))) break;
        if (e.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT && e.u.CreateProcessInfo.hFile)
            CloseHandle(e.u.CreateProcessInfo.hFile);
        if (e.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT && e.u.LoadDll.hFile) CloseHandle(e.u.LoadDll.hFile);
        ContinueDebugEvent(e.dwProcessId, e.dwThreadId,
                           e.dwDebugEventCode == EXCEPTION_DEBUG_EVENT ? DBG_EXCEPTION_NOT_HANDLED : DBG_CONTINUE);
        if (e.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT && e.dwProcessId == m_pid) return;
    }
    DebugActiveProcessStop(m_pid);  // no later wait of this thread gets its events
}

bool Follower::Run(DWORD timeoutMs, std::string* why) {
    const DWORD start = GetTickCount(), limit = Scaled(timeoutMs);
    DEBUG_EVENT e;
    for (;;) {
        if (GetTickCount() - start >= limit) {
            Fail(m_stepper   ? "a step over WriteFile's first instruction never ended"
                 : m_placed ? "the program did not write the line within the time limit"
                            : "no breakpoint could be placed within the time limit");
            break;
        }
        if (!WaitForDebugEvent(&e, 200)) continue;
        DWORD answer = DBG_CONTINUE;
        bool exited = false;
        if (e.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT && e.u.CreateProcessInfo.hFile)
            CloseHandle(e.u.CreateProcessInfo.hFile);
        if (e.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT && e.u.LoadDll.hFile) CloseHandle(e.u.LoadDll.hFile);
        if (e.dwProcessId != m_pid) {  // an earlier program's, left over
            ContinueDebugEvent(e.dwProcessId, e.dwThreadId,
                               e.dwDebugEventCode == EXCEPTION_DEBUG_EVENT ? DBG_EXCEPTION_NOT_HANDLED : DBG_CONTINUE);
            continue;
        }
        if (e.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT || e.dwDebugEventCode == CREATE_THREAD_DEBUG_EVENT)
            m_threads.insert(e.dwThreadId);
        if (e.dwDebugEventCode == CREATE_THREAD_DEBUG_EVENT && m_stepper) Hold(e.dwThreadId);  // it waits too
        if (e.dwDebugEventCode == EXIT_THREAD_DEBUG_EVENT) m_threads.erase(e.dwThreadId);
        if (e.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT && e.u.LoadDll.lpBaseOfDll == m_target.module) PlaceBreak();
        if (e.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) answer = OnException(e);
        if (e.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
            exited = true;
            if (m_why.empty())
                m_why = !m_placed ? "the program ended before a breakpoint could be placed"
                        : m_seen  ? "the program ended before the writes after the line"
                                  : "the program ended before it wrote the line";
        }
        // Ended before it goes on: the stopped thread never returns from the call.
        if (m_found || m_failed) TerminateProcess(m_process, 1);
        ContinueDebugEvent(e.dwProcessId, e.dwThreadId, answer);
        if (exited) {
            *why = m_why;
            return m_found;
        }
        if (m_found || m_failed) break;
    }
    TerminateProcess(m_process, 1);
    Drain();
    *why = m_why;
    return m_found;
}

}  // namespace

bool EndWhereItWrites(HANDLE process, const std::string& marker, unsigned thenWrites, DWORD timeoutMs,
                      std::string* why) {
    Follower follower(process, marker, thenWrites);
    return follower.Run(timeoutMs, why);
}

}  // namespace wbtest
