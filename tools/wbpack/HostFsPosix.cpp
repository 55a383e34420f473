/*
 * Provides the host functions on POSIX systems: system calls for files and folders, and iconv for
 * names in a Windows code page. Output files are created exclusively, so an existing name makes
 * creation fail instead of being overwritten. Names are converted by way of UTF-8. DecodeName
 * first tries the whole name at once and, if iconv refuses it, goes through it character by
 * character with a table of extra sequences.
 */
#include "HostFs.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <wctype.h>
#include <dirent.h>
#include <iconv.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <ctime>
#include <unistd.h>

namespace host {

namespace {
// Reads errno, so it must be called before anything else can change that value.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }
}

bool ListDirectory(const std::string& path, std::vector<DirItem>* items, std::string* err) {
    items->clear();
    DIR* d = opendir(path.c_str());
    if (!d) return (*err = Errno(path), false);
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        DirItem item;
        item.name = name;
        // lstat describes a link itself, so a link is listed as neither folder nor regular file.
        // If the call fails, the item is still listed, with both flags false and size 0.
        if (lstat(JoinPath(path, name).c_str(), &st) == 0) {
            item.folder = S_ISDIR(st.st_mode);
            item.regular = S_ISREG(st.st_mode);
            item.size = uint64_t(st.st_size);
        }
        items->push_back(item);
    }
    closedir(d);
    return true;
}

std::FILE* OpenStream(const std::string& path, bool write) {
    if (!write) return std::fopen(path.c_str(), "rb");
    // O_EXCL fails on any existing name, a link included, wherever it points.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    std::FILE* f = fdopen(fd, "wb");
    // fdopen takes over the descriptor only when it succeeds; otherwise it must be closed here.
    if (!f) close(fd);
    return f;
}

std::string RandomSuffix() {
    uint8_t bytes[8] = {};
    // A short read counts as failure too, so the suffix is never built from partly filled bytes.
    if (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
        // Without the kernel's source the name is only less unpredictable;
        // the exclusive creation still refuses any name that exists.
        const uint64_t mix = uint64_t(getpid()) << 32 ^ uint64_t(time(nullptr)) ^ uint64_t(uintptr_t(bytes));
        std::memcpy(bytes, &mix, sizeof bytes);
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        // The high half comes first, so 0xA7 gives "a7" and the eight bytes give 16 characters.
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

bool CreateTemporaryFolder(const std::string& target, std::string* path, std::string* err) {
    std::string name = target + ".wbtmp-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer. The caller's
    // path is set only after success.
    if (!mkdtemp(&name[0])) return (*err = Errno("cannot create a temporary folder beside " + target), false);
    // mkdtemp makes it private; the result gets the rights any new folder gets.
    const mode_t mask = umask(0);
    // The mask can be read only by setting it, so the old one is put back at once. With a mask of
    // 022 the folder ends up with mode 0755.
    umask(mask);
    chmod(name.c_str(), 0777 & ~mask);
    *path = name;
    return true;
}

void RemoveEmptyFolder(const std::string& path) { rmdir(path.c_str()); }

std::FILE* ScratchFile(const std::string& target) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string path = target + ".wbtmp-" + RandomSuffix();
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Only a name already in use is worth another try with a new suffix; other errors end
            // the search.
            if (errno == EEXIST) continue;
            return nullptr;
        }
        unlink(path.c_str());  // an open file outlives its name here
        std::FILE* f = fdopen(fd, "w+b");
        if (!f) close(fd);
        return f;
    }
    return nullptr;
}

MappedFile::~MappedFile() {
    (void)m_handle;  // the mapping object of Windows; POSIX needs none
    // The pointer is null when nothing was mapped, which includes an empty file.
    if (m_data) munmap(m_data, size_t(m_size));
}

bool MappedFile::Open(const std::string& path, std::string* err) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return (*err = "cannot open " + path, false);
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // mmap refuses a length of zero, so an empty file opens successfully with null data and size
    // 0.
    if (ok && st.st_size > 0) {
        void* p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        ok = p != MAP_FAILED;
        if (ok) {
            m_data = p;
            m_size = uint64_t(st.st_size);
        }
    }
    // The mapping stays valid without the descriptor, so it can be closed on success as well as on
    // failure.
    close(fd);
    return ok ? true : (*err = "cannot read " + path, false);
}

void DeleteFilePath(const std::string& path) { unlink(path.c_str()); }

bool IsDirectory(const std::string& path) {
    struct stat st;
    // stat follows links, so a link to a folder counts as a folder and MakeDirectories accepts it
    // as a parent.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a link whose target is gone still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

bool MakeDirectories(const std::string& path, std::string* err, std::vector<std::string>* created) {
    std::string partial;
    // Running one step past the end treats the last name like one that ends at a slash: "a/b"
    // makes "a", then "a/b". For "/a" the first partial path is empty and is skipped.
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (!partial.empty() && !IsDirectory(partial)) {
                if (mkdir(partial.c_str(), 0755) == 0) {
                    // Only folders made by this call are recorded. One that another process made
                    // after the check gives EEXIST, which is accepted but not recorded.
                    if (created) created->push_back(partial);
                } else if (errno != EEXIST) {
                    return (*err = Errno(partial), false);
                }
            }
        }
        if (i < path.size()) partial.push_back(path[i]);
    }
    return true;
}

bool RenamePath(const std::string& from, const std::string& to, std::string* err) {
    // An existing file at the new name is replaced in one step.
    if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    *err = Errno("cannot rename to " + to);
    return false;
}

void RemoveTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        std::vector<DirItem> items;
        std::string err;
        // The listing is complete before the first removal, so nothing is deleted while the folder
        // is still being read. Failures are not reported; the folder itself goes only if it has
        // become empty.
        if (ListDirectory(path, &items, &err))
            for (const DirItem& item : items) RemoveTree(JoinPath(path, item.name));
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

std::string HostRelative(const std::string& backslashed) {
    std::string out = backslashed;
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

namespace {

// Unicode's simple upper case, whatever locale the caller runs in.
locale_t Utf8Locale() {
    // Created on first use and kept for the life of the process.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return utf8;
}

}  // namespace

std::u16string UpcaseForOrder(const std::u16string& name) {
    std::u16string out = name;
    for (char16_t& c : out) {
        // ASCII letters need no locale: 0x61 minus 32 is 0x41. Surrogates, 0xD800 to 0xDFFF, stay
        // unchanged because half a pair is not a character.
        if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
        else if (c >= 0x80 && (c < 0xD800 || c >= 0xE000)) c = char16_t(towupper_l(wint_t(c), Utf8Locale()));
    }
    return out;
}

namespace {

bool Convert(const char* to, const char* from, const std::string& in, std::string* out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == iconv_t(-1)) return false;
    // Allows four output bytes for each input byte, plus 16 so that even empty input has a buffer.
    // The buffer does not grow; if it were too small, iconv would fail.
    out->assign(in.size() * 4 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = &(*out)[0];
    size_t dstLeft = out->size();
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    // Some code pages hold a character back for a combining mark that may follow.
    if (r != size_t(-1) && !srcLeft) r = iconv(cd, nullptr, nullptr, &dst, &dstLeft);
    iconv_close(cd);
    // Invalid input and a sequence cut off at the end both fail. The output then still has its
    // full working size and must not be used.
    if (r == size_t(-1) || srcLeft) return false;
    out->resize(out->size() - dstLeft);
    return true;
}

std::string CodePageName(int codePage) { return codePage == 65001 ? "UTF-8" : "CP" + std::to_string(codePage); }

// Maps the byte sequences from first to last onto consecutive UTF-16 units. If first is 0x10 and
// unit is 0x100, sequence 0x13 gives 0x103.
struct CodePageRun {
    uint16_t codePage, first, last, unit;
};
const CodePageRun kWindowsExtras[] = {
#include "CodePageExtras.inc"
};

bool WindowsExtra(int codePage, uint16_t sequence, char16_t* unit) {
    for (const CodePageRun& r : kWindowsExtras) {
        if (r.codePage == codePage && sequence >= r.first && sequence <= r.last) {
            *unit = char16_t(r.unit + (sequence - r.first));
            return true;
        }
    }
    return false;
}

bool DecodeWhole(const std::string& bytes, int codePage, std::u16string* out) {
    std::string utf8;
    if (!Convert("UTF-8", CodePageName(codePage).c_str(), bytes, &utf8)) return false;
    *out = Utf8ToUtf16(utf8);
    return true;
}

// One character at a time, taking the sequences that Windows converts and
// iconv refuses from their table: the same names pass on both systems.
bool DecodeLikeWindows(const std::string& bytes, int codePage, std::u16string* out) {
    out->clear();
    // Going through unsigned char avoids sign extension, which could turn byte 0x81 into 0xFF81
    // and miss the table.
    const auto byte = [&bytes](size_t i) { return uint16_t(static_cast<unsigned char>(bytes[i])); };
    for (size_t i = 0; i < bytes.size();) {
        char16_t unit = 0;
        std::u16string piece;
        // The table is asked before iconv, and for a pair before a single byte, so a listed pair
        // is not split. iconv is then tried with one byte before two: a lead byte alone is
        // incomplete and fails, which leads on to the pair.
        if (i + 1 < bytes.size() && WindowsExtra(codePage, uint16_t(byte(i) << 8 | byte(i + 1)), &unit)) {
            out->push_back(unit);
            i += 2;
        } else if (WindowsExtra(codePage, byte(i), &unit)) {
            out->push_back(unit);
            i += 1;
        } else if (DecodeWhole(bytes.substr(i, 1), codePage, &piece)) {
            out->append(piece);
            i += 1;
        } else if (i + 1 < bytes.size() && DecodeWhole(bytes.substr(i, 2), codePage, &piece)) {
            out->append(piece);
            i += 2;
        } else {
            // The output may already hold the characters before the bad one, so it counts only on
            // success.
            return false;
        }
    }
    return true;
}

}  // namespace

bool EncodeName(const std::u16string& name, int codePage, std::string* out) {
    if (codePage == 0) {
        out->clear();
        for (char16_t c : name) {
            if (c >= 0x80) return false;
            out->push_back(char(c));
        }
        return true;
    }
    return Convert(CodePageName(codePage).c_str(), "UTF-8", Utf16ToUtf8(name), out);
}

bool DecodeName(const std::string& bytes, int codePage, std::u16string* out) {
    if (codePage == 0) {
        out->clear();
        for (char c : bytes) {
            if (static_cast<unsigned char>(c) >= 0x80) return false;
            out->push_back(char16_t(c));
        }
        return true;
    }
    // The character-by-character pass opens a converter for each attempt, so it runs only for
    // names that iconv refuses as a whole.
    return DecodeWhole(bytes, codePage, out) || DecodeLikeWindows(bytes, codePage, out);
}

}  // namespace host
