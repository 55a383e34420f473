/*
 * Makes the keys and HMAC tags of the journal through Windows CNG functions looked up at run time,
 * and compares tags. Tag and FileTag both go through Compute, which runs one HMAC and lets a
 * callback feed it; Api holds the function table and provider handle they share. Where that table
 * cannot be filled, its null `hmac` makes NewKey return an empty key and Compute return false.
 */
#include "JournalMac.h"
#include "../support/SystemInfo.h"
#include <windows.h>

namespace journalmac {

namespace {

// Handles are plain void* here and the result is an NTSTATUS: a negative value means failure,
// hence the `< 0` and `>= 0` tests below.
typedef LONG(WINAPI* OpenAlgorithmFn)(void**, const wchar_t*, const wchar_t*, ULONG);
typedef LONG(WINAPI* GetPropertyFn)(void*, const wchar_t*, UCHAR*, ULONG, ULONG*, ULONG);
typedef LONG(WINAPI* CreateHashFn)(void*, void**, UCHAR*, ULONG, UCHAR*, ULONG, ULONG);
typedef LONG(WINAPI* HashDataFn)(void*, UCHAR*, ULONG, ULONG);
typedef LONG(WINAPI* FinishHashFn)(void*, UCHAR*, ULONG, ULONG);
typedef LONG(WINAPI* DestroyHashFn)(void*);
typedef LONG(WINAPI* GenRandomFn)(void*, UCHAR*, ULONG, ULONG);

constexpr ULONG kHmacFlag = 0x00000008;          // BCRYPT_ALG_HANDLE_HMAC_FLAG
constexpr ULONG kSystemPreferredRng = 0x00000002;  // BCRYPT_USE_SYSTEM_PREFERRED_RNG

// The CNG functions, looked up once: bcrypt.dll exists from Windows Vista on.
struct Cng {
    OpenAlgorithmFn open = nullptr;
    GetPropertyFn property = nullptr;
    CreateHashFn create = nullptr;
    HashDataFn data = nullptr;
    FinishHashFn finish = nullptr;
    DestroyHashFn destroy = nullptr;
    GenRandomFn random = nullptr;
    void* hmac = nullptr;
    ULONG objectBytes = 0;
};

template <typename Fn>
Fn Proc(const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetSystemProc(L"bcrypt.dll", name)));
}

const Cng& Api() {
    static const Cng api = [] {
        Cng c;
        c.open = Proc<OpenAlgorithmFn>("BCryptOpenAlgorithmProvider");
        c.property = Proc<GetPropertyFn>("BCryptGetProperty");
        c.create = Proc<CreateHashFn>("BCryptCreateHash");
        c.data = Proc<HashDataFn>("BCryptHashData");
        c.finish = Proc<FinishHashFn>("BCryptFinishHash");
        c.destroy = Proc<DestroyHashFn>("BCryptDestroyHash");
        c.random = Proc<GenRandomFn>("BCryptGenRandom");
        // All or nothing: one missing function gives an empty table, so a non-null `hmac` vouches
        // for every pointer in it.
        if (!c.open || !c.property || !c.create || !c.data || !c.finish || !c.destroy || !c.random) return Cng();
        ULONG size = 0;
        if (c.open(&c.hmac, L"SHA256", nullptr, kHmacFlag) < 0 ||
            c.property(c.hmac, L"ObjectLength", reinterpret_cast<UCHAR*>(&c.objectBytes), sizeof c.objectBytes, &size,
                       0) < 0)
            return Cng();
        return c;
    }();
    return api;
}

// Called inside Compute, which has already tested the table, so `data` is not checked for null
// here.
bool Feed(void* hash, const std::string& bytes) {
    return bytes.empty() ||
           Api().data(hash, reinterpret_cast<UCHAR*>(const_cast<char*>(bytes.data())), ULONG(bytes.size()), 0) >= 0;
}

}  // namespace

std::string NewKey() {
    const Cng& api = Api();
    if (!api.hmac) return std::string();
    std::string key(kKeyBytes, '\0');
    if (api.random(nullptr, reinterpret_cast<UCHAR*>(&key[0]), ULONG(key.size()), kSystemPreferredRng) < 0)
        return std::string();
    return key;
}

namespace {

// One HMAC under way; the feed decides what goes in.
template <typename FeedAll>
bool Compute(const std::string& key, std::string* tag, FeedAll feed) {
    const Cng& api = Api();
    if (!api.hmac || key.empty()) return false;
    // CNG works inside this buffer until the hash is destroyed, so it has to outlive `hash`; the
    // destroy therefore runs before the return, also when the feed or the finish failed.
    std::string object(api.objectBytes, '\0');
    void* hash = nullptr;
    if (api.create(api.hmac, &hash, reinterpret_cast<UCHAR*>(&object[0]), ULONG(object.size()),
                   reinterpret_cast<UCHAR*>(const_cast<char*>(key.data())), ULONG(key.size()), 0) < 0)
        return false;
    tag->assign(kTagBytes, '\0');
    const bool ok = feed(hash) && api.finish(hash, reinterpret_cast<UCHAR*>(&(*tag)[0]), ULONG(kTagBytes), 0) >= 0;
    api.destroy(hash);
    return ok;
}

}  // namespace

bool Tag(const std::string& key, const std::string& previous, const std::string& bytes, std::string* tag) {
    return Compute(key, tag, [&](void* hash) { return Feed(hash, previous) && Feed(hash, bytes); });
}

bool FileTag(const std::string& key, HANDLE file, std::string* tag) {
    return Compute(key, tag, [file](void* hash) {
        LARGE_INTEGER zero = {};
        if (!SetFilePointerEx(file, zero, nullptr, FILE_BEGIN)) return false;
        std::string chunk(1u << 20, '\0');
        // A file of 2.5 MiB typically takes reads of 1, 1 and 0.5 MiB; the next one succeeds with
        // 0 bytes, which marks the end. The handle's position is left there.
        for (;;) {
            DWORD read = 0;
            if (!ReadFile(file, &chunk[0], DWORD(chunk.size()), &read, nullptr)) return false;
            if (read == 0) return true;
            if (!Feed(hash, chunk.substr(0, read))) return false;
        }
    });
}

bool SameTag(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    // Differences are gathered over the full length instead of stopping at the first, so the time
    // does not tell how many leading bytes match.
    unsigned char differ = 0;
    for (size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

}  // namespace journalmac
