#include "PackageArchive.h"
#include "PackageFormat.h"
#include "../services/FileServices.h"
#include "../support/SafeString.h"
#include <cstdio>
#include <cwchar>

namespace {

// Names are stored in the ANSI code page of the machine that reads them.
bool DecodeAnsi(const std::string& bytes, std::u16string* wide) {
    wide->clear();
    if (bytes.empty()) return true;
    const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), int(bytes.size()), nullptr, 0);
    if (n <= 0) return false;
    wide->resize(size_t(n));
    return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), int(bytes.size()),
                               reinterpret_cast<wchar_t*>(&(*wide)[0]), n) == n;
}

std::wstring ToWide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

struct CFileStream {
    FILE* f = nullptr;
    ~CFileStream() { if (f) fclose(f); }
    bool Close() {
        const bool ok = fclose(f) == 0;
        f = nullptr;
        return ok;
    }
};

}  // namespace

bool LoadPackageResource(HMODULE module, int id, const uint8_t** bytes, uint32_t* length) {
    if (!bytes || !length) return false;
    HRSRC info = FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(kPackageResourceType));
    if (!info) return false;
    HGLOBAL loaded = LoadResource(module, info);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    const DWORD size = SizeofResource(module, info);
    if (!data || size == 0) return false;
    *bytes = static_cast<const uint8_t*>(data);
    *length = size;
    return true;
}

bool LoadPackageResource(int id, const uint8_t** bytes, uint32_t* length) {
    return LoadPackageResource(GetModuleHandleW(nullptr), id, bytes, length);
}

void CPackageArchive::Attach(const uint8_t* bytes, uint32_t length) {
    if (!bytes || length == 0) return;
    m_bytes = bytes;
    m_length = length;
}

bool CPackageArchive::ReadFileList(CPackageEntryList& list) const {
    if (!m_bytes) return false;
    std::vector<wbpkg::RawEntry> raw;
    // A damaged top-level folder keeps what was read before the damage; a
    // refused package, or one with a single unsafe name, yields nothing at all.
    if (wbpkg::ReadEntries(m_bytes, m_length, &raw, nullptr) == wbpkg::ReadStatus::Refused) return false;
    if (!wbpkg::ValidateNames(raw, DecodeAnsi, nullptr)) return false;
    CPackageEntryList entries;
    for (const wbpkg::RawEntry& r : raw) {
        CPackageEntry e;
        std::u16string name, path;
        if (!DecodeAnsi(r.Name(), &name) || !wbpkg::BuildRelativePath(r, DecodeAnsi, &path, nullptr)) return false;
        e.name = ToWide(name);
        e.relativePath = ToWide(path);
        e.size = r.size;
        e.offset = uint32_t(r.offset);
        e.flags = r.flags;
        entries.push_back(std::move(e));
    }
    list.insert(list.end(), entries.begin(), entries.end());
    return true;
}

bool CPackageArchive::ExtractEntry(const CPackageEntry& entry, const wchar_t* destination) const {
    // A path that would not fit is refused rather than cut to another name.
    const std::wstring path = std::wstring(destination ? destination : L"") + entry.relativePath;
    if (path.size() >= MAX_PATH) return false;
    const size_t slash = path.find_last_of(L'\\');
    if (slash != std::wstring::npos && CreateDirectoryPath(path.substr(0, slash + 1).c_str()) != 0) return false;
    if (entry.flags & wbpkg::kFolderFlag) return true;
    return WriteEntryFile(entry, path.c_str());
}

bool CPackageArchive::ExtractTo(const CPackageEntryList& list, const wchar_t* filter, const wchar_t* destination) const {
    if (filter && *filter) {
        for (const CPackageEntry& e : list)
            if (CompareNoCaseW(e.relativePath.c_str(), filter) == 0) return ExtractEntry(e, destination);
        return false;
    }
    for (const CPackageEntry& e : list)
        if (!ExtractEntry(e, destination)) return false;
    return true;
}

bool CPackageArchive::WriteEntryFile(const CPackageEntry& entry, const wchar_t* path) const {
    if (!m_bytes || !path || !*path || (entry.flags & wbpkg::kFolderFlag)) return false;
    if (uint64_t(entry.offset) + entry.size > m_length) return false;
    CFileStream out;
    out.f = _wfopen(path, L"wb");
    if (!out.f) return false;
    if (!wbpkg::WriteChunked(m_bytes + entry.offset, entry.size, out.f)) return false;  // the partial file stays
    return out.Close();
}
