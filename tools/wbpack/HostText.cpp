/*
 * Converts text between UTF-8 and UTF-16, joins and splits paths, streams file contents in blocks,
 * and replaces a file through a temporary one beside it. ReadWholeFile is StreamFile with a sink
 * that appends. An AtomicFile is used in the order Open, Write, Commit: the bytes go to the
 * temporary file, and Commit renames it onto the target once it has closed without error. Results
 * come back as bool, with a text in err where there is one.
 */
#include "HostFs.h"
#include <vector>

namespace host {

std::u16string Utf8ToUtf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        // The lead byte gives the length: E2 82 AC matches 1110xxxx and becomes 0x20AC. A byte
        // that fits no pattern, or a sequence cut off by the end of the text, yields U+FFFD and
        // moves on by one byte.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) cp = c;
        else if ((c >> 5) == 6 && i + 1 < s.size()) { cp = (c & 0x1F) << 6 | (s[i + 1] & 0x3F); len = 2; }
        else if ((c >> 4) == 14 && i + 2 < s.size()) { cp = (c & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F); len = 3; }
        else if ((c >> 3) == 30 && i + 3 < s.size()) {
            cp = (c & 0x07) << 18 | (s[i + 1] & 0x3F) << 12 | (s[i + 2] & 0x3F) << 6 | (s[i + 3] & 0x3F);
            len = 4;
        }
        i += len;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 here, whose upper ten bits give D83D and whose lower ten give
            // DE00.
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    return out;
}

std::string Utf16ToUtf8(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t cp = s[i];
        // A surrogate without its partner falls through to the three-byte form, which Utf8ToUtf16
        // turns back into the same unit.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | cp >> 6));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | cp >> 12));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | cp >> 18));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    const char last = folder.back();
    return (last == '/' || last == '\\') ? folder + name : folder + "/" + name;
}

std::string ParentOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    // A slash at position 0 is kept, so "/x" gives "/" and not an empty path; a bare name gives
    // ".".
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

bool StreamFile(const std::string& path, const std::function<bool(const void*, size_t)>& sink, std::string* err) {
    std::FILE* f = OpenStream(path, false);
    if (!f) return (*err = "cannot open " + path, false);
    std::vector<char> buffer(1 << 16);
    size_t n;
    bool ok = true;
    while (ok && (n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) ok = sink(buffer.data(), n);
    // fread returns 0 at the end and on an error alike; ferror tells them apart. When the sink
    // stops the loop, err is left as it was.
    if (std::ferror(f)) {
        ok = false;
        *err = "cannot read " + path;
    }
    std::fclose(f);
    return ok;
}

bool ReadWholeFile(const std::string& path, std::string* out, std::string* err) {
    out->clear();
    return StreamFile(path, [out](const void* b, size_t n) {
        out->append(static_cast<const char*>(b), n);
        return true;
    }, err);
}

bool CopyFileRange(std::FILE* in, uint64_t offset, uint64_t size, const std::function<bool(const void*, size_t)>& sink) {
#ifdef _WIN32
    if (_fseeki64(in, int64_t(offset), SEEK_SET) != 0) return false;
#else
    if (fseeko(in, off_t(offset), SEEK_SET) != 0) return false;
#endif
    // Because the buffer is shared, calls must not overlap, neither from two threads nor from
    // inside a sink.
    static std::vector<char> buffer(1 << 20);  // one buffer for every file of a run
    while (size) {
        const size_t want = size < buffer.size() ? size_t(size) : buffer.size();
        if (std::fread(buffer.data(), 1, want, in) != want || !sink(buffer.data(), want)) return false;
        size -= want;
    }
    return true;
}

AtomicFile::~AtomicFile() {
    if (m_file) std::fclose(static_cast<std::FILE*>(m_file));
    // A name still held here means Commit did not succeed. The file is closed first, since Windows
    // does not normally delete an open one.
    if (!m_temp.empty()) DeleteFilePath(m_temp);
}

bool AtomicFile::Open(const std::string& target, std::string* err) {
    m_target = target;
    m_file = CreateTemporaryFile(target, &m_temp, err);
    return m_file != nullptr;
}

bool AtomicFile::Write(const void* bytes, size_t count) {
    if (!m_file || !m_ok) return false;
    // A failure sticks: later writes are refused and Commit reports it.
    m_ok = std::fwrite(bytes, 1, count, static_cast<std::FILE*>(m_file)) == count;
    return m_ok;
}

bool AtomicFile::Commit(std::string* err) {
    if (!m_file) return (*err = "nothing to write", false);
    // Closing flushes buffered bytes, so a full disk may show up only here.
    const bool closed = std::fclose(static_cast<std::FILE*>(m_file)) == 0;
    m_file = nullptr;
    if (!m_ok || !closed) return (*err = "cannot write " + m_target, false);
    if (!RenamePath(m_temp, m_target, err)) return false;
    // Clearing the name keeps the destructor from deleting.
    m_temp.clear();
    return true;
}

std::FILE* CreateTemporaryFile(const std::string& target, std::string* path, std::string* err) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        *path = target + ".wbtmp-" + RandomSuffix();
        if (std::FILE* f = OpenStream(*path, true)) return f;
        if (Exists(*path)) continue;  // taken: another random name
        break;
    }
    *err = "cannot create " + *path;
    // With no name left, AtomicFile's destructor has nothing to delete.
    path->clear();
    return nullptr;
}

void RemoveCreated(const std::vector<std::string>& created) {
    // Expects parents listed before their children: going backwards empties the inner folders
    // first.
    for (auto it = created.rbegin(); it != created.rend(); ++it) RemoveEmptyFolder(*it);
}

std::string WithoutTrailingSeparators(const std::string& path) {
    std::string out = path;
    // Roots keep their separator: "/" and "C:\" stay, while "a//" becomes "a".
    while (out.size() > 1 && (out.back() == '/' || out.back() == '\\') && !(out.size() == 3 && out[1] == ':'))
        out.pop_back();
    return out;
}

}  // namespace host
