/*
 * Judges an action's result and computes a progress percentage from the arguments alone, keeping
 * no state.
 */
#include "RunDecisions.h"
#include <cwchar>

bool IsToleratedFailure(const CActionProgress& progress) {
    if (progress.result == 0) return true;
    const wchar_t* name = progress.actionName.Wide();
    if (wcscmp(name, L"DelRegister") == 0) return progress.result == ERROR_FILE_NOT_FOUND;
    return wcscmp(name, L"AddTrustedSite") == 0 || wcscmp(name, L"DelTrustedSite") == 0;
}

uint32_t ProgressPosition(uint32_t index, uint32_t total) {
    // With a total of 4, index 2 gives 50 and index 3 gives 100.
    if (index + 1 == total) return 100;
    return total ? index * 100 / total : 0;
}
