#include "SupportLibrary.h"
#include "ObjectNamespace.h"
#include <windows.h>

namespace {

volatile LONG g_lock = 0;
int g_count = 0;

class CSpinLock {
public:
    CSpinLock() {
        while (InterlockedCompareExchange(&g_lock, 1, 0) != 0) Sleep(10);
    }
    ~CSpinLock() { InterlockedCompareExchange(&g_lock, 0, 1); }
};

}  // namespace

WBRESULT InitSupportLibrary() {
    CSpinLock lock;
    if (g_count > 0) {
        ++g_count;
        return WB_OK;
    }
    // The curve sets are only a table of sizes here, so nothing can fail to
    // allocate; the namespace result is not a start-up failure (names fall back).
    GetPrivateNamespaceName(nullptr);
    g_count = 1;
    return WB_OK;
}

int ReleaseSupportLibrary() {
    CSpinLock lock;
    if (g_count == 0) return -1;
    if (--g_count == 0) CloseObjectNamespace();
    return 0;
}

int GetSupportLibraryCount() {
    CSpinLock lock;
    return g_count;
}
