// rand_s is declared only with this, before any C runtime header.
#define _CRT_RAND_S
#include "HostFs.h"
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <cstdio>
#include <cstdlib>

namespace host {

namespace {

// wchar_t has 16 bits on Windows, so UTF-16 units, surrogates included, are copied one for one.
std::wstring W(const std::string& utf8) {
    const std::u16string s = Utf8ToUtf16(utf8);
    return std::wstring(s.begin(), s.end());
}
std::string U(const wchar_t* wide) {
    std::u16string s;
    for (; *wide; ++wide) s.push_back(char16_t(*wide));
    return Utf16ToUtf8(s);
}
// Reads the thread's last error, so it must run before another system call can replace it.
std::string LastError(const std::string& what) { return what + ": error " + std::to_string(GetLastError()); }

// A C stream that owns `h` from here on, closed with it in every case.
std::FILE* StreamOfHandle(HANDLE h, int access, const char* mode) {
    // Ownership moves from the handle to the descriptor and then to the stream. Each failure
    // therefore closes only the current owner: the handle here, or the descriptor below, which
    // closes the handle with it.
    const int fd = _open_osfhandle(intptr_t(h), access | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, mode);
    if (!f) _close(fd);
    return f;
}

}  // namespace

bool ListDirectory(const std::string& path, std::vector<DirItem>* items, std::string* err) {
    items->clear();
    WIN32_FIND_DATAW data;
    // The search needs a pattern, so "*" is added to list everything in the folder.
    HANDLE find = FindFirstFileW(W(JoinPath(path, "*")).c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return (*err = LastError(path), false);
    do {
        const std::string name = U(data.cFileName);
        if (name == "." || name == "..") continue;
        DirItem item;
        item.name = name;
        // Links and junctions are reparse points. They are listed as neither folder nor regular
        // file, even when they carry the directory attribute.
        const bool link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        item.folder = !link && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        item.regular = !link && !item.folder;
        // The size comes in two 32-bit halves: a high half of 1 and a low half of 0 mean
        // 4294967296 bytes. The cast comes before the shift because the shift would not fit in 32
        // bits.
        item.size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        items->push_back(item);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return true;
}

std::FILE* OpenStream(const std::string& path, bool write) {
    if (!write) return _wfopen(W(path).c_str(), L"rb");
    // CREATE_NEW fails on any existing name; a link is opened as itself, never followed.
    HANDLE h = CreateFileW(W(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // The share mode of 0 above keeps others from opening the file until the stream is closed.
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return StreamOfHandle(h, _O_WRONLY, "wb");
}

std::string RandomSuffix() {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 2; ++i) {
        unsigned int v = 0;
        // rand_s draws on the system's secure source.
        if (rand_s(&v) != 0) v = GetTickCount() ^ (GetCurrentProcessId() << 16) ^ unsigned(i);
        // The lowest four bits come first, so 0x1234ABCD gives "dcba4321". Two rounds make 16
        // characters.
        for (int k = 0; k < 8; ++k, v >>= 4) out.push_back(hex[v & 15]);
    }
    return out;
}

// The path is filled in before each attempt, so after a failure it names a folder that this call
// did not make.
bool CreateTemporaryFolder(const std::string& target, std::string* path, std::string* err) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        *path = target + ".wbtmp-" + RandomSuffix();
        if (CreateDirectoryW(W(*path).c_str(), nullptr)) return true;
        // Another suffix helps only when the name is taken. Other errors, such as a missing parent
        // folder, would come back with each new name.
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    *err = LastError("cannot create a temporary folder beside " + target);
    return false;
}

void RemoveEmptyFolder(const std::string& path) { RemoveDirectoryW(W(path).c_str()); }

std::FILE* ScratchFile(const std::string& target) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string path = target + ".wbtmp-" + RandomSuffix();
        // The system deletes the file when its handle closes, even if the process ends early, so
        // no separate removal is needed. Both access rights are requested because the stream is
        // opened for reading and writing.
        HANDLE h = CreateFileW(W(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            // CreateFileW reports a name in use as ERROR_FILE_EXISTS under CREATE_NEW; either code
            // leads to another suffix.
            if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) continue;
            return nullptr;
        }
        return StreamOfHandle(h, _O_RDWR, "w+b");
    }
    return nullptr;
}

MappedFile::~MappedFile() {
    if (m_data) UnmapViewOfFile(m_data);
    // The handle is checked separately from the view, because it can be set even though mapping
    // the view failed.
    if (m_handle) CloseHandle(m_handle);
}

bool MappedFile::Open(const std::string& path, std::string* err) {
    // Other programs may read the file while this handle is open, but an open for writing is
    // refused.
    HANDLE file = CreateFileW(W(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return (*err = "cannot open " + path, false);
    LARGE_INTEGER size;
    bool ok = GetFileSizeEx(file, &size) != FALSE;
    // An empty file cannot be mapped, so it opens successfully with null data and size 0.
    if (ok && size.QuadPart > 0) {
        m_handle = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        m_data = m_handle ? MapViewOfFile(m_handle, FILE_MAP_READ, 0, 0, 0) : nullptr;
        ok = m_data != nullptr;
        if (ok) m_size = uint64_t(size.QuadPart);
    }
    // The mapping object keeps the file open for itself, so this handle is no longer needed.
    CloseHandle(file);
    return ok ? true : (*err = "cannot read " + path, false);
}

void DeleteFilePath(const std::string& path) {
    // Windows refuses to delete a read-only file, so the attribute is cleared first.
    SetFileAttributesW(W(path).c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(W(path).c_str());
}

bool IsDirectory(const std::string& path) {
    const DWORD a = GetFileAttributesW(W(path).c_str());
    // A link to a folder has the directory attribute of its own, so it counts as a folder even if
    // its target is gone.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool Exists(const std::string& path) { return GetFileAttributesW(W(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool MakeDirectories(const std::string& path, std::string* err, std::vector<std::string>* created) {
    std::string partial;
    // The extra step past the end handles the last name like the earlier ones, and both kinds of
    // slash separate names.
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            // "C:" is a drive, not a folder that can be made, so for "C:/a/b" the first folder
            // tried is "C:/a".
            const bool drive = partial.size() == 2 && partial[1] == ':';
            if (!partial.empty() && !drive && !IsDirectory(partial)) {
                if (CreateDirectoryW(W(partial).c_str(), nullptr)) {
                    // Folders that were already there, or that another process made in the
                    // meantime, are not recorded, so RemoveCreated is not handed them.
                    if (created) created->push_back(partial);
                } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
                    return (*err = LastError(partial), false);
                }
            }
        }
        if (i < path.size()) partial.push_back(path[i]);
    }
    return true;
}

bool RenamePath(const std::string& from, const std::string& to, std::string* err) {
    // An existing file is replaced. Without the flag that allows copying, a move to another volume
    // fails.
    if (MoveFileExW(W(from).c_str(), W(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    *err = LastError("cannot rename to " + to);
    return false;
}

void RemoveTree(const std::string& path) {
    const DWORD a = GetFileAttributesW(W(path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return;
    // Only a real folder is entered. A link or junction to a folder is removed below by itself,
    // and what it points to keeps its content.
    if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
        std::vector<DirItem> items;
        std::string err;
        // Failures inside the folder are not reported; they show only in that the folder is not
        // empty and so stays.
        if (ListDirectory(path, &items, &err))
            for (const DirItem& item : items) RemoveTree(JoinPath(path, item.name));
        RemoveDirectoryW(W(path).c_str());
    } else if (a & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveDirectoryW(W(path).c_str());
    } else {
        SetFileAttributesW(W(path).c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(W(path).c_str());
    }
}

// The backslash is already a separator on Windows, so nothing is converted.
std::string HostRelative(const std::string& backslashed) { return backslashed; }

std::u16string UpcaseForOrder(const std::u16string& name) {
    // File-system casing (not linguistic): the same on every language of Windows.
    std::wstring w(name.begin(), name.end());
    // Upper casing keeps the number of units, so input and output can share one buffer. An empty
    // name is skipped because the call treats length 0 as an error, and CharUpperBuffW steps in if
    // the mapping fails.
    if (!w.empty() && LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, w.data(), int(w.size()), &w[0], int(w.size())) == 0)
        CharUpperBuffW(&w[0], DWORD(w.size()));
    return std::u16string(w.begin(), w.end());
}

bool EncodeName(const std::u16string& name, int codePage, std::string* out) {
    out->clear();
    if (codePage == 0) {
        for (char16_t c : name) {
            if (c >= 0x80) return false;
            out->push_back(char(c));
        }
        return true;
    }
    // A length of 0 is an error for the conversion call, so an empty name succeeds here with empty
    // output.
    if (name.empty()) return true;
    const std::wstring w(name.begin(), name.end());
    BOOL lossy = FALSE;
    // For UTF-8 the call accepts neither the best-fit flag nor the pointer that reports lost
    // characters, so both are left out.
    const bool utf = codePage == 65001;
    // This first call only measures the bytes needed. Turning best fit off makes a character
    // without an exact match count as lost instead of becoming a similar one.
    const int n = WideCharToMultiByte(UINT(codePage), utf ? 0 : WC_NO_BEST_FIT_CHARS, w.data(), int(w.size()), nullptr,
                                      0, nullptr, utf ? nullptr : &lossy);
    // A replaced character would give a different name when decoded, so such a name is refused.
    if (n <= 0 || lossy) return false;
    out->resize(size_t(n));
    WideCharToMultiByte(UINT(codePage), utf ? 0 : WC_NO_BEST_FIT_CHARS, w.data(), int(w.size()), &(*out)[0], n,
                        nullptr, utf ? nullptr : &lossy);
    return !lossy;
}

bool DecodeName(const std::string& bytes, int codePage, std::u16string* out) {
    out->clear();
    if (codePage == 0) {
        for (char c : bytes) {
            if (static_cast<unsigned char>(c) >= 0x80) return false;
            out->push_back(char16_t(c));
        }
        return true;
    }
    if (bytes.empty()) return true;
    // The flag makes invalid bytes an error instead of letting them be replaced or dropped. The
    // result counts UTF-16 units, which sizes the buffer for the second call.
    const int n = MultiByteToWideChar(UINT(codePage), MB_ERR_INVALID_CHARS, bytes.data(), int(bytes.size()), nullptr, 0);
    if (n <= 0) return false;
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(UINT(codePage), MB_ERR_INVALID_CHARS, bytes.data(), int(bytes.size()), &w[0], n);
    out->assign(w.begin(), w.end());
    return true;
}

}  // namespace host
