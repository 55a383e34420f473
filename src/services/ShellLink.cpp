/*
 * Writes a .lnk file through the COM shell link object, in a folder made on demand.
 * CreateShellLink builds the whole path in one buffer, folder first, then name and extension, and
 * WriteLink sets the properties and saves. The order counts: the folder exists and the journal has
 * accepted the path before COM writes anything.
 */
#include "ShellServices.h"
#include "ChangeJournal.h"
#include "../support/SystemInfo.h"
#include "ComIds.h"
#include "FileServices.h"
#include "../support/ComPtr.h"
#include "../support/SafeString.h"
#include <shlobj.h>
#include <shlwapi.h>
#include <cwchar>

namespace {


// folder\subFolder\, without doubled separators when a part is empty.
bool LinkFolder(const wchar_t* folder, const wchar_t* subFolder, wchar_t* out, size_t capacity) {
    // A step that fails does not stop the others; ok carries the failure to the return. "C:\A" and
    // "B" give C:\A\B\, and so does "C:\A\", since a separator is added only where none stands.
    bool ok = SafeCopyW(out, capacity, folder);
    auto separate = [&] {
        const size_t len = wcslen(out);
        if (len && out[len - 1] != L'\\') ok = SafeConcatW(out, capacity, L"\\") && ok;
    };
    if (subFolder && *subFolder) {
        separate();
        ok = SafeConcatW(out, capacity, subFolder) && ok;
    }
    // A trailing separator: the last part is a folder even when it holds a dot.
    separate();
    return ok;
}

HRESULT WriteLink(const wchar_t* linkPath, const wchar_t* target, const wchar_t* icon, int iconIndex,
                  const wchar_t* arguments) {
    CWow64RedirectionOn redirection;  // the shell loads its DLLs
    CComPtr<IShellLinkW> link;
    HRESULT hr = CoCreateInstance(kClsidShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.OutVoid());
    if (FAILED(hr)) return hr;
    // The working folder is the target's own folder; a bare name is its own.
    wchar_t workDir[MAX_PATH];
    SafeCopyW(workDir, MAX_PATH, target);
    if (wchar_t* slash = wcsrchr(workDir, L'\\')) *slash = 0;
    // The first refusal returns before Save, so no link with half its properties reaches the disk.
    // Without an icon, iconIndex counts within the target itself.
    if (FAILED(hr = link->SetPath(target)) || FAILED(hr = link->SetWorkingDirectory(workDir)) ||
        FAILED(hr = link->SetShowCmd(SW_SHOW)) ||
        FAILED(hr = link->SetIconLocation(icon && *icon ? icon : target, iconIndex)))
        return hr;
    if (arguments && *arguments && FAILED(hr = link->SetArguments(arguments))) return hr;
    CComPtr<IPersistFile> file;
    if (FAILED(hr = link.As(IID_IPersistFile, file))) return hr;
    wchar_t path[500];
    SafeCopyW(path, 500, linkPath);
    hr = file->Save(path, TRUE);
    return SUCCEEDED(hr) ? S_OK : hr;
}

}  // namespace

WBRESULT CreateShellLink(const wchar_t* folder, const wchar_t* subFolder, const wchar_t* name, const wchar_t* target,
                         const wchar_t* icon, int iconIndex, const wchar_t* arguments) {
    if (!folder || !*folder || !name || !*name || !target || !*target) return ERR_INVALID_PARAMETER;
    // A cut path would name another file: too long is refused.
    wchar_t linkPath[MAX_PATH];
    if (!LinkFolder(folder, subFolder, linkPath, MAX_PATH)) return ERR_BUFFER_TOO_SMALL;
    WBRESULT r = CreateDirectoryPath(linkPath);
    if (r != WB_OK) return r;
    if (!SafeConcatW(linkPath, MAX_PATH, name)) return ERR_BUFFER_TOO_SMALL;
    // The name "Tool 1.2" has the extension ".2", so it becomes "Tool 1.2.lnk".
    if (CompareNoCaseW(PathFindExtensionW(linkPath), L".lnk") != 0 && !SafeConcatW(linkPath, MAX_PATH, L".lnk"))
        return ERR_BUFFER_TOO_SMALL;
    // A refusal by the journal ends here, with no link written.
    r = JournalFileWrite(linkPath);
    if (r != WB_OK) return r;
    // Lives longer than the interface pointers inside WriteLink, which must be released before
    // CoUninitialize.
    CComInit com;
    if (!com.Ok()) return WBRESULT(com.Result());
    const HRESULT hr = WriteLink(linkPath, target, icon, iconIndex, arguments);
    return SUCCEEDED(hr) ? WB_OK : WBRESULT(hr);
}
