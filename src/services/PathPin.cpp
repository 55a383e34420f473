#include "PathPin.h"
#include <cwchar>

namespace {

std::wstring Upper(std::wstring text) {
    if (!text.empty())
        LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, text.c_str(), int(text.size()), &text[0], int(text.size()));
    return text;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

std::vector<std::wstring> FoldersOnPath(const std::wstring& named) {
    std::vector<std::wstring> folders;
    // A folder's own path may end with a separator: it is still not one of its folders.
    std::wstring path = named;
    while (path.size() > 3 && IsSeparator(path.back())) path.pop_back();
    size_t at = 0;
    if (path.size() >= 3 && path[1] == L':' && IsSeparator(path[2])) {
        at = 3;
    } else if (path.size() > 2 && IsSeparator(path[0]) && IsSeparator(path[1]) && path[2] != L'?' && path[2] != L'.') {
        // \\server\share\: the share is the root.
        size_t server = path.find_first_of(L"\\/", 2);
        if (server == std::wstring::npos) return folders;
        size_t share = path.find_first_of(L"\\/", server + 1);
        if (share == std::wstring::npos) return folders;
        at = share + 1;
    } else {
        return folders;
    }
    for (size_t end = path.find_first_of(L"\\/", at); end != std::wstring::npos; end = path.find_first_of(L"\\/", end + 1))
        if (end > at && !IsSeparator(path[end - 1])) folders.push_back(path.substr(0, end));
    return folders;
}

WBRESULT CPinnedFolders::Pin(const std::wstring& path) {
    const std::vector<std::wstring> folders = FoldersOnPath(path);
    if (folders.empty() && !(path.size() >= 3 && path[1] == L':')) return ERR_INVALID_PARAMETER;
    size_t keep = 0;
    while (keep < m_names.size() && keep < folders.size() && m_names[keep] == Upper(folders[keep])) ++keep;
    m_names.resize(keep);
    m_handles.resize(keep);
    for (size_t i = keep; i < folders.size(); ++i) {
        // Traverse access: a handle with only attribute access takes part in
        // no sharing check, and would hold nothing.
        CFileHandle folder(CreateFileW(folders[i].c_str(), FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!folder) {
            const DWORD error = GetLastError();
            Release();
            return error ? error : ERR_GENERAL_FAILURE;
        }
        BY_HANDLE_FILE_INFORMATION info;
        // By the name too: where links are emulated (Wine's Unix links) the
        // handle may show the target's attributes.
        const DWORD named = GetFileAttributesW(folders[i].c_str());
        if (!GetFileInformationByHandle(folder.Get(), &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || named == INVALID_FILE_ATTRIBUTES ||
            (named & FILE_ATTRIBUTE_REPARSE_POINT)) {
            Release();
            return ERROR_CANT_ACCESS_FILE;
        }
        m_names.push_back(Upper(folders[i]));
        m_handles.push_back(std::move(folder));
    }
    return WB_OK;
}

void CPinnedFolders::Release() {
    m_handles.clear();
    m_names.clear();
}
