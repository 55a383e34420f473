// The program's own guards of function-local statics (StaticGuards.cpp),
// linked into this test program in place of the standard library's.
#include <gtest/gtest.h>
#include <windows.h>
#include <atomic>

namespace {

std::atomic<int> g_slowMade{0};
struct Slow {
    Slow() {
        Sleep(50);  // long enough for every racer to arrive while it is made
        ++g_slowMade;
    }
    int value = 7;
};
int UseSlow() {
    static Slow slow;
    return slow.value;
}

// An initialiser that uses another static: each has its own guard.
int UseInner() {
    static const int inner = 5 + int(GetCurrentThreadId() & 0);
    return inner;
}
struct Outer {
    Outer() : inner(UseInner()) {}
    int inner;
};
int UseOuter() {
    static Outer outer;
    return outer.inner;
}

DWORD WINAPI Racer(void* start) {
    WaitForSingleObject(static_cast<HANDLE>(start), INFINITE);
    return UseSlow() == 7 && UseOuter() == 5 ? 0 : 1;
}

}  // namespace

TEST(StaticGuards, AStaticIsMadeOnceWhileThreadsRaceForIt) {
    HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(start, nullptr);
    HANDLE threads[8];
    for (HANDLE& t : threads) {
        t = CreateThread(nullptr, 0, Racer, start, 0, nullptr);
        ASSERT_NE(t, nullptr);
    }
    SetEvent(start);
    ASSERT_EQ(WaitForMultipleObjects(8, threads, TRUE, 60000), WAIT_OBJECT_0);
    for (HANDLE t : threads) {
        DWORD code = 1;
        EXPECT_TRUE(GetExitCodeThread(t, &code));
        EXPECT_EQ(code, 0u);
        CloseHandle(t);
    }
    CloseHandle(start);
    EXPECT_EQ(g_slowMade.load(), 1);
}
