/*
 * Writes the files of an opened package to disk and tracks a state for each. Open builds the file
 * table with its key index and resets the decoder. Prepare then makes the folders, puts place
 * holders for deferred files and writes the rest, after which WriteTo or WriteInPlace serves a
 * Pending file by key. These all go through Write, which copies from a stored archive or runs one
 * forward decoder. m_next and m_position keep the decoder's place between calls, so asking for one
 * file can change the state of others.
 */
#include "PackagedFiles.h"
#include "../support/Handles.h"
#include "../support/NewFile.h"
#include "../support/SafeString.h"
#include "../support/SetupLog.h"
#include <algorithm>

namespace {

// The fallback covers a failure that set no error code, which would otherwise be returned as 0.
WBRESULT LastErrorOr(WBRESULT fallback) {
    const DWORD e = GetLastError();
    return e ? WBRESULT(e) : fallback;
}

WBRESULT MakeParentFolder(const std::wstring& path) {
    const size_t slash = path.find_last_of(L'\\');
    return slash == std::wstring::npos ? WB_OK : CreateDirectoryPath(path.substr(0, slash + 1).c_str());
}

}  // namespace

void CPackagedFiles::Open(const CPackageArchive& archive, const CPackageEntryList& list,
                          const std::wstring& workFolder) {
    m_archive = archive;
    m_list = list;
    m_folder = workFolder;
    m_files.clear();
    for (size_t i = 0; i < m_list.size(); ++i) {
        const CPackageEntry& e = m_list[i];
        if (e.flags & wbpkg::kFolderFlag) continue;
        const std::wstring path = SingleBackslashes(m_folder + e.relativePath);
        // Folders are skipped, so positions here differ from those in m_list: for a list of
        // folder, a, b, file a is m_files[0] with entry 1.
        m_files.push_back({i, path, SourcePathKey(path.c_str()), State::Unwritten});
    }
    // A compressed package's list gives its files in the order of their data
    // (the reader sees to it), which is the order they are decoded in.
    m_byKey.resize(m_files.size());
    // Indices are sorted rather than the files, because DecodeThrough needs m_files to stay in
    // data order.
    for (size_t i = 0; i < m_files.size(); ++i) m_byKey[i] = i;
    std::sort(m_byKey.begin(), m_byKey.end(), [this](size_t a, size_t b) { return m_files[a].key < m_files[b].key; });
    m_reader.reset();
    m_next = 0;
    m_position = 0;
    m_verified = !m_archive.Info().compressed;
    m_passedOver = 0;
}

// The pointer stays good until the next Open, as nothing else resizes m_files; callers subtract
// m_files.data() from it to get the index.
CPackagedFiles::File* CPackagedFiles::Find(const std::wstring& key) {
    auto at = std::lower_bound(m_byKey.begin(), m_byKey.end(), key,
                               [this](size_t index, const std::wstring& k) { return m_files[index].key < k; });
    return at != m_byKey.end() && m_files[*at].key == key ? &m_files[*at] : nullptr;
}

WBRESULT CPackagedFiles::WriteOne(const wchar_t* relativePath) {
    for (size_t i = 0; i < m_files.size(); ++i) {
        if (CompareNoCaseW(m_list[m_files[i].entry].relativePath.c_str(), relativePath) != 0) continue;
        if (m_files[i].state == State::Written) return WB_OK;
        const WBRESULT r = MakeParentFolder(m_files[i].path);
        return r == WB_OK ? Write(i, nullptr) : r;
    }
    return ERR_NOT_FOUND;
}

std::vector<std::wstring> CPackagedFiles::WorkPaths() const {
    std::vector<std::wstring> paths;
    paths.reserve(m_files.size());
    for (const File& f : m_files) paths.push_back(f.path);
    return paths;
}

WBRESULT CPackagedFiles::Prepare(const std::vector<std::wstring>& deferred) {
    for (const CPackageEntry& e : m_list) {
        if (!(e.flags & wbpkg::kFolderFlag)) continue;
        const std::wstring folder = SingleBackslashes(m_folder + e.relativePath);
        if (folder.size() >= MAX_PATH) return ERR_INVALID_DATA;
        const WBRESULT r = CreateDirectoryPath((folder.back() == L'\\' ? folder : folder + L"\\").c_str());
        if (r != WB_OK) return r;
    }
    // Must come before the loop below, which writes whatever is still Unwritten. A path the
    // package lacks, one named twice, or a file WriteOne has already written is passed by without
    // error.
    for (const std::wstring& path : deferred) {
        File* f = Find(SourcePathKey(path.c_str()));
        if (!f || f->state != State::Unwritten) continue;
        CNewFile holder;
        WBRESULT r = MakeParentFolder(f->path);
        if (r == WB_OK && !holder.Create(f->path.c_str(), true)) r = LastErrorOr(ERR_GENERAL_FAILURE);
        if (r == WB_OK && !holder.Keep()) r = LastErrorOr(ERR_GENERAL_FAILURE);
        if (r != WB_OK) return r;
        f->state = State::Pending;
    }
    // With compressed files a, b, c and only b deferred, a is written first; asking for c then
    // decodes through b, which is written to its own place and counted in m_passedOver. b is then
    // Written, no longer Pending. Had c been the deferred one, the decoder would stop after b.
    for (size_t i = 0; i < m_files.size(); ++i) {
        if (m_files[i].state != State::Unwritten) continue;
        WBRESULT r = MakeParentFolder(m_files[i].path);
        if (r == WB_OK) r = Write(i, nullptr);
        if (r != WB_OK) return r;
    }
    return WB_OK;
}

// The answer can turn from true to false without a call for this key, when a compressed package
// decodes past the file on the way to another.
bool CPackagedFiles::IsPending(const std::wstring& key) {
    const File* f = Find(key);
    return f && f->state == State::Pending;
}

WBRESULT CPackagedFiles::WriteTo(const std::wstring& key, const wchar_t* target) {
    File* f = Find(key);
    // A null target is refused here because Write takes it to mean the file's own place.
    if (!f || f->state != State::Pending || !target) return ERR_INVALID_PARAMETER;
    const WBRESULT r = Write(size_t(f - m_files.data()), target);
    // On failure the place holder and the Pending state both stay.
    if (r != WB_OK) return r;
    // Gone from the work folder, as a moved file would be: a repeated
    // element finds it at its target.
    DeleteFileW(f->path.c_str());
    f->state = State::Placed;
    return WB_OK;
}

WBRESULT CPackagedFiles::WriteInPlace(const std::wstring& key) {
    File* f = Find(key);
    if (!f || f->state != State::Pending) return ERR_INVALID_PARAMETER;
    return Write(size_t(f - m_files.data()), nullptr);
}

WBRESULT CPackagedFiles::Write(size_t index, const wchar_t* target) {
    File& f = m_files[index];
    const WBRESULT r = m_archive.Info().compressed ? DecodeThrough(index, target) : WriteStored(f, target);
    // With a target the state is left alone: WriteTo sets Placed once the place holder has been
    // dealt with.
    if (r == WB_OK && !target) f.state = State::Written;
    return r;
}

WBRESULT CPackagedFiles::WriteStored(const File& file, const wchar_t* target) const {
    const CPackageEntry& e = m_list[file.entry];
    if (uint64_t(e.offset) + e.size > m_archive.Length()) return ERR_INVALID_DATA;
    CNewFile out;
    if (!out.Create(target ? target : file.path.c_str(), !target)) return LastErrorOr(ERR_GENERAL_FAILURE);
    if (!out.Write(m_archive.Bytes() + e.offset, e.size) || !out.Keep()) return LastErrorOr(ERR_GENERAL_FAILURE);
    return WB_OK;
}

// Every file the decoder passes that still has to be read is written into
// its own place; what is there already, or placed, is skipped.
WBRESULT CPackagedFiles::DecodeThrough(size_t index, const wchar_t* target) {
    // After a failure, or for a file the decoder has passed without writing
    // it (a target that could not be written whole), it starts again.
    if (!m_reader || !m_reader->Problem().empty() || index < m_next) Rewind();
    for (; m_next <= index && m_next < m_files.size(); ++m_next) {
        File& f = m_files[m_next];
        const CPackageEntry& e = m_list[f.entry];
        // The list must be the package's own, in the order of its data.
        if (e.offset != m_position) return ERR_INVALID_DATA;
        m_position += e.size;
        const bool wanted = m_next == index;
        // A passed file that may still be needed is written now, since reaching it later would
        // mean decoding again from the start.
        const bool keep = wanted || f.state == State::Pending || f.state == State::Unwritten;
        if (!keep) {
            // The bytes are dropped but must still be decoded to reach the data after them.
            if (!m_reader->Read(e.size, wbpkg::DataSink())) return ERR_INVALID_DATA;
            continue;
        }
        const wchar_t* path = wanted && target ? target : f.path.c_str();
        CNewFile out;
        // This compares pointers, not text: the flag is true only when the file goes to its own
        // place.
        if (!out.Create(path, path == f.path.c_str())) return LastErrorOr(ERR_GENERAL_FAILURE);
        DWORD writeError = 0;
        const auto sink = [&out, &writeError](const void* b, size_t n) {
            if (out.Write(b, n)) return true;
            // Taken at once, before later calls can change the last error, and never 0, so a
            // failed write is told apart from bad package data below.
            writeError = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
            return false;
        };
        if (!m_reader->Read(e.size, sink)) return writeError ? WBRESULT(writeError) : ERR_INVALID_DATA;
        // The last file ends the stream: its check decides before the file is kept.
        if (m_next + 1 == m_files.size() && !m_reader->Finish()) {
            LogLine("the package's data fails its check: %hs", m_reader->Problem().c_str());
            return ERR_INVALID_DATA;
        }
        if (!out.Keep()) return LastErrorOr(ERR_GENERAL_FAILURE);
        if (!wanted) {
            if (f.state == State::Pending) ++m_passedOver;
            f.state = State::Written;
        }
    }
    // The last file is reached only as the wanted one, so Finish has succeeded by now and Verify
    // has nothing left to read.
    if (m_next == m_files.size()) m_verified = true;
    return WB_OK;
}

// File states are kept, so a second pass skips what is already Written or Placed.
void CPackagedFiles::Rewind() {
    m_reader.reset(new wbpkg::PackedReader(m_archive.Bytes(), m_archive.Info()));
    m_next = 0;
    m_position = 0;
}

WBRESULT CPackagedFiles::Verify() {
    if (m_verified) return WB_OK;
    if (!m_reader || !m_reader->Problem().empty()) Rewind();
    // Goes on from where the decoder stopped and writes nothing: a file no element asked for stays
    // Pending.
    for (; m_next < m_files.size(); ++m_next) {
        const CPackageEntry& e = m_list[m_files[m_next].entry];
        if (e.offset != m_position || !m_reader->Read(e.size, wbpkg::DataSink())) break;
        m_position += e.size;
    }
    // Leaving the loop early already means failure, so Finish is asked only when every file was
    // read.
    if (m_next < m_files.size() || !m_reader->Finish()) {
        LogLine("the package's data fails its check: %hs", m_reader->Problem().c_str());
        return ERR_INVALID_DATA;
    }
    m_verified = true;
    return WB_OK;
}
