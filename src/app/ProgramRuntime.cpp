// The little the program needs of the C++ runtime (with StaticGuards.cpp),
// without the exception and threading runtimes that the library's own copies
// bring: the program is
// built without exceptions, and failures travel as result codes. What is left
// to fail here (the heap exhausted inside a standard container, a length past
// its maximum) ends the process at once with the status an uncaught exception
// ended it with before (3, as abort does).
#include <windows.h>
#include <bits/functexcept.h>
#include <cstdlib>
#include <new>

namespace {

[[noreturn]] void Fatal() {
    TerminateProcess(GetCurrentProcess(), 3);
    __builtin_unreachable();
}

void* Allocate(std::size_t size) { return std::malloc(size ? size : 1); }

void* AllocateOrEnd(std::size_t size) {
    void* p = Allocate(size);
    if (!p) Fatal();
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return AllocateOrEnd(size); }
void* operator new[](std::size_t size) { return AllocateOrEnd(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

// The standard library's error paths, all of them, so that none of its own
// (throwing) copies is linked.
namespace std {
void __throw_bad_exception() { Fatal(); }
void __throw_bad_alloc() { Fatal(); }
void __throw_bad_array_new_length() { Fatal(); }
void __throw_bad_cast() { Fatal(); }
void __throw_bad_typeid() { Fatal(); }
void __throw_logic_error(const char*) { Fatal(); }
void __throw_domain_error(const char*) { Fatal(); }
void __throw_invalid_argument(const char*) { Fatal(); }
void __throw_length_error(const char*) { Fatal(); }
void __throw_out_of_range(const char*) { Fatal(); }
void __throw_out_of_range_fmt(const char*, ...) { Fatal(); }
void __throw_runtime_error(const char*) { Fatal(); }
void __throw_range_error(const char*) { Fatal(); }
void __throw_overflow_error(const char*) { Fatal(); }
void __throw_underflow_error(const char*) { Fatal(); }
void __throw_bad_function_call() { Fatal(); }
}  // namespace std

extern "C" {
void __cxa_throw_bad_array_new_length() { Fatal(); }
void __cxa_pure_virtual() { Fatal(); }
void __cxa_deleted_virtual() { Fatal(); }
}
