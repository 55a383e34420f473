#pragma once
#include "../package/PackageArchive.h"
#include "../package/PackedReader.h"
#include "../services/FileServices.h"
#include <memory>
#include <string>
#include <vector>

// The package's files as a run needs them. What the run reads from the work
// folder is written there; a file that one File element alone uses stays in
// the package, an empty file holding its place, until that element writes it
// straight to its destination. A stored package's files are read in place, in
// any order. A compressed package is decoded once, forward: a file passed on
// the way to another is written into the work folder, and is moved from there
// when its element comes. Its check is verified when the stream ends, or by
// Verify at the end of the run.
class CPackagedFiles : public IPackagedSources {
public:
    // workFolder ends with a backslash; nothing is written yet.
    void Open(const CPackageArchive& archive, const CPackageEntryList& list, const std::wstring& workFolder);
    // Writes one file (relative path, as the list has it) into the work folder.
    WBRESULT WriteOne(const wchar_t* relativePath);
    // The work-folder paths of every file of the package.
    std::vector<std::wstring> WorkPaths() const;
    // Makes every folder, writes every file not named in `deferred` (work
    // paths) into the work folder, and an empty place holder for the others.
    WBRESULT Prepare(const std::vector<std::wstring>& deferred);
    // Reads what is left of a compressed stream and checks it.
    WBRESULT Verify();
    // Files written into the work folder only because the decoding passed them.
    unsigned PassedOver() const { return m_passedOver; }

    bool IsPending(const std::wstring& key) override;
    WBRESULT WriteTo(const std::wstring& key, const wchar_t* target) override;
    WBRESULT WriteInPlace(const std::wstring& key) override;

private:
    enum class State { Unwritten, Pending, Written, Placed };
    struct File {
        size_t entry;      // index into m_list
        std::wstring path;  // in the work folder
        std::wstring key;   // SourcePathKey of path
        State state;
    };
    File* Find(const std::wstring& key);
    // Writes file `index` (of m_files) to `target`, or into its own place
    // when target is null; a compressed package decodes up to it.
    WBRESULT Write(size_t index, const wchar_t* target);
    WBRESULT DecodeThrough(size_t index, const wchar_t* target);
    WBRESULT WriteStored(const File& file, const wchar_t* target) const;
    // The decoder anew, at the start of the stream.
    void Rewind();

    CPackageArchive m_archive;
    CPackageEntryList m_list;
    std::wstring m_folder;
    std::vector<File> m_files;       // in the list's order: a compressed package's data order
    std::vector<size_t> m_byKey;     // indices into m_files, sorted by key
    std::unique_ptr<wbpkg::PackedReader> m_reader;
    size_t m_next = 0;        // the next file the decoder reaches
    uint64_t m_position = 0;  // and where its data starts
    bool m_verified = true;  // nothing read yet
    unsigned m_passedOver = 0;
};
