/*
 * Finds an existing folder for temporary files: the system's temp path, then its long form, Temp
 * in the Windows folder, the common application data, and last the Windows folder itself.
 */
#include "SetupEngine.h"
#include "../support/SafeString.h"
#include <shlobj.h>
#include <shlwapi.h>

BOOL ResolveTempFolder(CDualString& out) {
    out.Reset(true);
    wchar_t a[520] = L"", b[520] = L"", longForm[520] = L"";
    GetTempPathW(520, a);
    if (a[0] && PathFileExistsW(a)) {
        out = a;
        return TRUE;
    }
    GetLongPathNameW(a, longForm, 520);
    a[0] = 0;
    SafeCopyW(a, 520, longForm);
    if (a[0] && PathFileExistsW(a)) {
        out = a;
        return TRUE;
    }
    a[0] = 0;
    GetWindowsDirectoryW(a, 520);
    if (a[0] && PathFileExistsW(a)) {
        // Taken before Temp is appended to a, so b keeps the bare Windows folder for the last
        // resort.
        SafeFormatW(b, 520, L"%ls\\", a);
        SafeConcatW(a, 520, L"\\Temp\\");
        if (PathFileExistsW(a)) {
            out = a;
            return TRUE;
        }
    }
    a[0] = 0;
    if (SHGetSpecialFolderPathW(nullptr, a, CSIDL_COMMON_APPDATA, FALSE)) {
        SafeConcatW(a, 520, L"\\");
        if (PathFileExistsW(a)) {
            out = a;
            return TRUE;
        }
    }
    if (b[0]) {
        out = b;
        return TRUE;
    }
    return FALSE;
}
