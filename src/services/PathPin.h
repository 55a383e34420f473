#pragma once
#include <windows.h>
#include <string>
#include <vector>
#include "../support/Handles.h"
#include "../support/ResultCodes.h"

// Holds every folder from the volume root down to the one holding a path
// open without delete sharing, each checked to be a folder and no link.
// While it holds them, nobody can rename, delete or replace any of them
// (a rename needs delete access, which the held handles do not share), so an
// operation by path below them reaches the place that was checked, not one
// a junction put there in the meantime. Pinning a path beside the last one
// keeps the folders the two share.
class CPinnedFolders {
public:
    // ERROR_CANT_ACCESS_FILE when a folder on the way is a link (or no folder);
    // another error when one cannot be held (or is no folder).
    WBRESULT Pin(const std::wstring& path);
    void Release();

private:
    std::vector<std::wstring> m_names;  // upper-cased folder paths, root side first
    std::vector<CFileHandle> m_handles;
};

// The folders a full path lies in, from below the volume root down to its
// own folder (for C:\a\b\c.txt: C:\a, C:\a\b); empty for a path that is no
// full local or share path.
std::vector<std::wstring> FoldersOnPath(const std::wstring& path);
