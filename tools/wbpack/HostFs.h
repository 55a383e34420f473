#pragma once
// What wbpack needs from the system it runs on: folders, files written through
// a temporary name, and name conversion to and from a Windows code page.
// Paths are UTF-8 on every system.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace host {

struct DirItem {
    std::string name;  // UTF-8
    bool folder = false;
    bool regular = false;  // false for links, devices and the like
    uint64_t size = 0;
};

// The two things the shared file code needs from the system. Writing creates
// a new file: it fails when anything exists at `path`, a link included, so
// output never lands where a link planted in its place points.
std::FILE* OpenStream(const std::string& path, bool write);
void DeleteFilePath(const std::string& path);

bool ListDirectory(const std::string& path, std::vector<DirItem>* items, std::string* err);
bool ReadWholeFile(const std::string& path, std::string* out, std::string* err);
// Hands a file's content to `sink` in chunks.
bool StreamFile(const std::string& path, const std::function<bool(const void*, size_t)>& sink, std::string* err);
bool IsDirectory(const std::string& path);
bool Exists(const std::string& path);
// Makes `path` and its missing parents; `created` (when given) receives the
// folders this call made, outermost first, so a failure can take them back.
bool MakeDirectories(const std::string& path, std::string* err, std::vector<std::string>* created = nullptr);
// Removes the folders a MakeDirectories call made, innermost first, where empty.
void RemoveCreated(const std::vector<std::string>& created);
bool RenamePath(const std::string& from, const std::string& to, std::string* err);
// Removes what is at `path`; a link is removed as a link, never followed.
void RemoveTree(const std::string& path);
void RemoveEmptyFolder(const std::string& path);
std::string JoinPath(const std::string& folder, const std::string& name);
// Turns a relative path with backslashes into this system's form.
std::string HostRelative(const std::string& backslashed);
std::string ParentOf(const std::string& path);
// The path without trailing separators ("out/" is "out"; a root stays a root).
std::string WithoutTrailingSeparators(const std::string& path);

// A file written under a temporary name beside its target and renamed at the
// end, so a failure never leaves a half-written output.
class AtomicFile {
public:
    ~AtomicFile();
    bool Open(const std::string& target, std::string* err);
    bool Write(const void* bytes, size_t count);
    bool Commit(std::string* err);
private:
    std::string m_target, m_temp;
    void* m_file = nullptr;
    bool m_ok = true;
};

// A file mapped read-only: its pages are read only where they are touched,
// so a large package costs no memory for the parts that are not looked at.
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    bool Open(const std::string& path, std::string* err);
    const uint8_t* Data() const { return static_cast<const uint8_t*>(m_data); }
    uint64_t Size() const { return m_size; }
private:
    void* m_data = nullptr;
    uint64_t m_size = 0;
    void* m_handle = nullptr;
};

// Hands `size` bytes at `offset` of a file to `sink` through a bounded buffer.
bool CopyFileRange(std::FILE* in, uint64_t offset, uint64_t size, const std::function<bool(const void*, size_t)>& sink);

// Temporary output beside `target` ("target.wbtmp-" and a random part), made
// by one call that fails when the name exists: no other process can prepare
// it in advance, whether as a folder or as a link.
bool CreateTemporaryFolder(const std::string& target, std::string* path, std::string* err);
std::FILE* CreateTemporaryFile(const std::string& target, std::string* path, std::string* err);
// A new temporary file beside `target` that is gone once closed (or when the
// process ends): scratch space on the output's volume rather than in memory.
std::FILE* ScratchFile(const std::string& target);
// A random suffix for temporary names, from the system's secure source.
std::string RandomSuffix();

// UTF-16 upper case as the file system orders names.
std::u16string UpcaseForOrder(const std::u16string& name);
// Code page 0 means plain ASCII only.
bool EncodeName(const std::u16string& name, int codePage, std::string* out);
bool DecodeName(const std::string& bytes, int codePage, std::u16string* out);

std::u16string Utf8ToUtf16(const std::string& s);
std::string Utf16ToUtf8(const std::u16string& s);

}  // namespace host
