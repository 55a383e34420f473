#include "HostFs.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <dirent.h>
#include <iconv.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

namespace {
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

std::FILE* OpenStream(const std::string& path, bool write) { return std::fopen(path.c_str(), write ? "wb" : "rb"); }

MappedFile::~MappedFile() {
    (void)m_handle;  // the mapping object of Windows; POSIX needs none
    if (m_data) munmap(m_data, size_t(m_size));
}

bool MappedFile::Open(const std::string& path, std::string* err) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return (*err = "cannot open " + path, false);
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok && st.st_size > 0) {
        void* p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        ok = p != MAP_FAILED;
        if (ok) {
            m_data = p;
            m_size = uint64_t(st.st_size);
        }
    }
    close(fd);
    return ok ? true : (*err = "cannot read " + path, false);
}

void DeleteFilePath(const std::string& path) { unlink(path.c_str()); }

bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool MakeDirectories(const std::string& path, std::string* err) {
    std::string partial;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (!partial.empty() && !IsDirectory(partial) && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
                return (*err = Errno(partial), false);
        }
        if (i < path.size()) partial.push_back(path[i]);
    }
    return true;
}

bool RenamePath(const std::string& from, const std::string& to, std::string* err) {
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

std::u16string UpcaseForOrder(const std::u16string& name) {
    std::u16string out = name;
    for (char16_t& c : out) {
        if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
        else if (c >= 0x80 && (c < 0xD800 || c >= 0xE000)) c = char16_t(std::towupper(wint_t(c)));
    }
    return out;
}

namespace {

bool Convert(const char* to, const char* from, const std::string& in, std::string* out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == iconv_t(-1)) return false;
    out->assign(in.size() * 4 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = &(*out)[0];
    size_t dstLeft = out->size();
    const size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (r == size_t(-1) || srcLeft) return false;
    out->resize(out->size() - dstLeft);
    return true;
}

std::string CodePageName(int codePage) { return codePage == 65001 ? "UTF-8" : "CP" + std::to_string(codePage); }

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
    std::string utf8;
    if (!Convert("UTF-8", CodePageName(codePage).c_str(), bytes, &utf8)) return false;
    *out = Utf8ToUtf16(utf8);
    return true;
}

}  // namespace host
