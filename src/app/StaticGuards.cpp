// The guards of function-local statics for the program, on Win32 primitives:
// the standard library's own bring its threading runtime along.
#include <windows.h>

extern "C" {

// The guard of a function-local static: its first byte is set once the object
// is made, its second while one thread makes it (the others wait), and its
// second word names that thread. A guard of its own for each object, so that
// one initialiser may use another static; a thread that comes back to the
// object it is making would wait for itself forever, and ends instead.
int __cxa_guard_acquire(long long* guard) {
    char* made = reinterpret_cast<char*>(guard);
    DWORD* maker = reinterpret_cast<DWORD*>(guard) + 1;
    const DWORD self = GetCurrentThreadId();
    for (;;) {
        if (__atomic_load_n(made, __ATOMIC_ACQUIRE)) return 0;
        char idle = 0;
        if (__atomic_compare_exchange_n(made + 1, &idle, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            if (!__atomic_load_n(made, __ATOMIC_ACQUIRE)) {
                __atomic_store_n(maker, self, __ATOMIC_RELAXED);
                return 1;
            }
            __atomic_store_n(made + 1, 0, __ATOMIC_RELEASE);
            return 0;
        }
        if (__atomic_load_n(maker, __ATOMIC_RELAXED) == self) TerminateProcess(GetCurrentProcess(), 3);
        Sleep(1);
    }
}
void __cxa_guard_release(long long* guard) {
    char* made = reinterpret_cast<char*>(guard);
    __atomic_store_n(reinterpret_cast<DWORD*>(guard) + 1, 0, __ATOMIC_RELAXED);
    __atomic_store_n(made, 1, __ATOMIC_RELEASE);
    __atomic_store_n(made + 1, 0, __ATOMIC_RELEASE);
}
void __cxa_guard_abort(long long* guard) {
    __atomic_store_n(reinterpret_cast<DWORD*>(guard) + 1, 0, __ATOMIC_RELAXED);
    __atomic_store_n(reinterpret_cast<char*>(guard) + 1, 0, __ATOMIC_RELEASE);
}
}
