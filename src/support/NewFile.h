#pragma once
#include "Handles.h"
#include <string>

// A file being written straight with the system's calls, in the pieces it is
// given (a decoder's buffer, or a stored file's bytes in memory a megabyte at
// a time): no copy through a C library buffer, no handle another process
// shares. Removed again unless it is kept.
class CNewFile {
public:
    CNewFile() = default;
    CNewFile(const CNewFile&) = delete;
    CNewFile& operator=(const CNewFile&) = delete;
    ~CNewFile();
    // A target must not exist unless replace is asked for.
    bool Create(const wchar_t* path, bool replace);
    bool Write(const void* bytes, size_t count);
    // Closes the file; it is still removed unless kept.
    bool Close();
    // Closes the file and keeps it: false (and it is removed) when it cannot be closed.
    bool Keep();

private:
    CFileHandle m_handle;
    std::wstring m_path;
};
