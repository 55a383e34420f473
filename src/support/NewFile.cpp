/*
 * Writes a file in pieces through Win32 calls and deletes it on destruction unless Keep succeeded;
 * a non-empty m_path marks it for removal.
 */
#include "NewFile.h"

namespace {

// The most one system call writes.
constexpr size_t kWritePiece = size_t(1) << 20;

}  // namespace

CNewFile::~CNewFile() {
    // The file was opened without sharing, so it must be closed before DeleteFileW can succeed.
    m_handle.Close();
    if (!m_path.empty()) DeleteFileW(m_path.c_str());
}

bool CNewFile::Create(const wchar_t* path, bool replace) {
    m_handle.Reset(CreateFileW(path, GENERIC_WRITE, 0, nullptr, replace ? CREATE_ALWAYS : CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    // Set only on success; otherwise a failed CREATE_NEW would lead the destructor to delete the
    // existing file.
    if (m_handle) m_path = path;
    return bool(m_handle);
}

bool CNewFile::Write(const void* bytes, size_t count) {
    const char* p = static_cast<const char*>(bytes);
    while (count) {
        const DWORD piece = DWORD(count < kWritePiece ? count : kWritePiece);
        DWORD written = 0;
        if (!WriteFile(m_handle.Get(), p, piece, &written, nullptr) || written != piece) return false;
        p += piece;
        count -= piece;
    }
    return true;
}

bool CNewFile::Close() { return !m_handle || CloseHandle(m_handle.Detach()) != FALSE; }

bool CNewFile::Keep() {
    if (!Close()) return false;
    m_path.clear();
    return true;
}
