/*
 * Finds a package in a module's resources, turns its entries into wide relative paths and writes
 * them as files below a destination. Attach borrows the bytes and ReadFileList then fills m_info,
 * which decides how ExtractTo works: a stored entry is copied straight from its offset, while
 * compressed data goes through DecodeTo in one pass. ReadFileList therefore has to run after each
 * Attach and before extraction. Both ways build their target paths with EntryPath, which also
 * creates the folders.
 */
#include "PackageArchive.h"
#include "PackageFormat.h"
#include "PackedReader.h"
#include "../services/FileServices.h"
#include "../support/SafeString.h"
#include "../support/NewFile.h"
#include <cwchar>
#include <memory>

namespace {

// Names are stored in the ANSI code page of the machine that reads them.
bool DecodeAnsi(const std::string& bytes, std::u16string* wide) {
    wide->clear();
    // MultiByteToWideChar fails on a length of zero, so an empty name is settled before the call.
    if (bytes.empty()) return true;
    // The first call only measures. MB_ERR_INVALID_CHARS turns an invalid byte into a failure,
    // where the default would put a substitute character into the name.
    const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), int(bytes.size()), nullptr, 0);
    if (n <= 0) return false;
    wide->resize(size_t(n));
    return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), int(bytes.size()),
                               reinterpret_cast<wchar_t*>(&(*wide)[0]), n) == n;
}

// Upper case as the file system compares names, on every language of Windows.
std::u16string FoldAsFileSystem(const std::u16string& name) {
    std::wstring w(name.begin(), name.end());
    // Upper-casing keeps the length, so the text is mapped in place. LCMapStringW rejects a length
    // of zero, hence the test for an empty name; if the mapping fails, only ASCII letters are
    // folded.
    if (!w.empty() && LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, w.data(), int(w.size()), &w[0], int(w.size())) == 0)
        return wbpkg::FoldAscii(name);
    return std::u16string(w.begin(), w.end());
}

std::wstring ToWide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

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
    // A null module name stands for the executable of the process, even when this code runs inside
    // a DLL.
    return LoadPackageResource(GetModuleHandleW(nullptr), id, bytes, length);
}

void CPackageArchive::Attach(const uint8_t* bytes, uint32_t length) {
    if (!bytes || length == 0) return;
    m_bytes = bytes;
    m_length = length;
}

// Entries gather in a local list and are appended only once all are converted, so a failure leaves
// the caller's list as it was. For a compressed package the list must start out empty, because
// DecodeTo expects the offsets to begin at 0.
bool CPackageArchive::ReadFileList(CPackageEntryList& list) {
    if (!m_bytes) return false;
    std::vector<wbpkg::RawEntry> raw;
    // A damaged top-level folder keeps what was read before the damage; a
    // refused package, or one with a single unsafe name, yields nothing at all.
    if (wbpkg::ReadEntries(m_bytes, m_length, &raw, nullptr, &m_info) == wbpkg::ReadStatus::Refused) return false;
    if (!wbpkg::ValidateNames(raw, DecodeAnsi, nullptr, FoldAsFileSystem)) return false;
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

// No separator is added: "C:\out\" and the top-level file "a.txt" give "C:\out\a.txt", while paths
// inside folders bring their own leading backslash.
bool CPackageArchive::EntryPath(const CPackageEntry& entry, const wchar_t* destination, std::wstring* path) const {
    // A path that would not fit is refused rather than cut to another name.
    *path = std::wstring(destination ? destination : L"") + entry.relativePath;
    if (path->size() >= MAX_PATH) return false;
    const size_t slash = path->find_last_of(L'\\');
    // An empty folder's path ends in a backslash, so this step creates the folder itself and
    // ExtractEntry has nothing left to write for it.
    return slash == std::wstring::npos || CreateDirectoryPath(path->substr(0, slash + 1).c_str()) == 0;
}

bool CPackageArchive::ExtractEntry(const CPackageEntry& entry, const wchar_t* destination) const {
    std::wstring path;
    if (!EntryPath(entry, destination, &path)) return false;
    if (entry.flags & wbpkg::kFolderFlag) return true;
    return WriteEntryFile(entry, path.c_str());
}

bool CPackageArchive::ExtractTo(const CPackageEntryList& list, const wchar_t* filter, const wchar_t* destination) const {
    const bool filtered = filter && *filter;
    if (m_info.compressed) {
        std::vector<std::wstring> targets(list.size());
        bool found = false;
        for (size_t i = 0; i < list.size(); ++i) {
            const CPackageEntry& e = list[i];
            // An entry that the filter leaves out keeps an empty target, so DecodeTo passes over
            // its data without creating a file.
            if (filtered && CompareNoCaseW(e.relativePath.c_str(), filter) != 0) continue;
            if (!EntryPath(e, destination, &targets[i])) return false;
            if (e.flags & wbpkg::kFolderFlag) targets[i].clear();
            found = true;
        }
        return (found || !filtered) && DecodeTo(list, targets);
    }
    if (filtered) {
        for (const CPackageEntry& e : list)
            if (CompareNoCaseW(e.relativePath.c_str(), filter) == 0) return ExtractEntry(e, destination);
        return false;
    }
    for (const CPackageEntry& e : list)
        if (!ExtractEntry(e, destination)) return false;
    return true;
}

bool CPackageArchive::DecodeTo(const CPackageEntryList& list, const std::vector<std::wstring>& targets) const {
    wbpkg::PackedReader packed(m_bytes, m_info);
    std::vector<std::unique_ptr<CNewFile>> written;  // each removes its file unless all went well
    uint64_t position = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        const CPackageEntry& e = list[i];
        if (e.flags & wbpkg::kFolderFlag) continue;
        // The list must be the package's own, in the order of its data.
        if (e.offset != position) return false;
        position += e.size;
        if (targets[i].empty()) {
            if (!packed.Read(e.size, wbpkg::DataSink())) return false;
            continue;
        }
        written.emplace_back(new (std::nothrow) CNewFile);
        if (!written.back()) return false;
        CNewFile& out = *written.back();
        if (!out.Create(targets[i].c_str(), true)) return false;
        if (!packed.Read(e.size, [&out](const void* b, size_t n) { return out.Write(b, n); })) return false;
        if (!out.Close()) return false;
    }
    if (!packed.Finish()) return false;
    // Files are kept only after Finish has succeeded. If the third file fails, the two already
    // written and closed go as well.
    for (std::unique_ptr<CNewFile>& file : written) file->Keep();
    return true;
}

bool CPackageArchive::WriteEntryFile(const CPackageEntry& entry, const wchar_t* path) const {
    if (!m_bytes || !path || !*path || (entry.flags & wbpkg::kFolderFlag)) return false;
    if (m_info.compressed) return false;  // its data is only decoded in list order: see ExtractTo
    // The sum is made in 64 bits: offset 0xFFFFFFF0 plus size 0x20 is 0x100000010 and is refused,
    // where 32 bits would wrap to 0x10 and pass.
    if (uint64_t(entry.offset) + entry.size > m_length) return false;
    CNewFile out;
    return out.Create(path, true) && out.Write(m_bytes + entry.offset, entry.size) && out.Keep();
}
