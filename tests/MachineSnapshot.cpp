/*
 * Records the state of a machine as text entries in a Snapshot, so that two of them, taken before
 * and after some action, can be compared with Differences. The Add functions write into the map
 * passed to them, under keys whose prefix tells the kind, such as file:, cert: or task:. Registry
 * walks share a cache of earlier readings that has no lock, so they must run on one thread at a
 * time. RemoveCertificate stands apart: it changes a store instead of recording it.
 */
#include "MachineSnapshot.h"
#include <cstring>
#include <mstask.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <wincrypt.h>
#include "services/ComIds.h"
#include "support/ComPtr.h"
#include "support/Handles.h"
#include "TestUtil.h"

namespace wbtest {

namespace {

std::string NarrowText(const std::wstring& w) {
    std::string out;
    for (wchar_t c : w) out += c < 128 ? char(c) : '?';
    return out;
}

std::string Hash(const BYTE* data, size_t size) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a: enough to tell two contents apart here
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    char text[24];
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// The size comes from the directory listing and is part of the text, so a change of size shows
// even for a file that cannot be read. The hash covers the bytes actually read, which may be fewer
// if the file shrank since the listing.
std::string FileContent(const std::wstring& path, ULONGLONG size) {
    CFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file.Valid()) return std::to_string(size) + " bytes, unreadable";
    std::string bytes(size_t(size), '\0');
    DWORD read = 0;
    if (size && !ReadFile(file.Get(), &bytes[0], DWORD(size), &read, nullptr)) read = 0;
    return std::to_string(size) + " bytes, " + Hash(reinterpret_cast<const BYTE*>(bytes.data()), read);
}

// A shortcut by what it points at: its bytes also carry the target's file
// times, which change whenever the target is put in place again.
std::string LinkMeaning(const std::wstring& path) {
    // Declared first so that it is destroyed last, after link and file are gone.
    CComInit com;
    CComPtr<IShellLinkW> link;
    CComPtr<IPersistFile> file;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.OutVoid())) ||
        FAILED(link->QueryInterface(IID_IPersistFile, file.OutVoid())) || FAILED(file->Load(path.c_str(), STGM_READ)))
        return "shortcut, unreadable";
    // The buffers start empty, so a property that cannot be got adds empty text. The link is
    // loaded but not resolved, so its target need not exist.
    wchar_t target[MAX_PATH] = L"", args[1024] = L"", icon[MAX_PATH] = L"", folder[MAX_PATH] = L"";
    int index = 0;
    link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH);
    link->GetArguments(args, 1024);
    link->GetIconLocation(icon, MAX_PATH, &index);
    link->GetWorkingDirectory(folder, MAX_PATH);
    return "shortcut to " + NarrowText(target) + " " + NarrowText(args) + ", icon " + NarrowText(icon) + "," +
           std::to_string(index) + ", in " + NarrowText(folder);
}

}  // namespace

namespace {

// One key as last read in full: its values ("type:hash" by name) and the
// names of its subkeys, with the last-write time and counts it had then.
struct KeyReading {
    ULONGLONG written = 0;
    DWORD subkeys = 0, values = 0;
    std::vector<std::pair<std::wstring, std::string>> valueLines;
    std::vector<std::wstring> children;
};

ULONGLONG Number(const FILETIME& t) { return (ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

void ReadKey(HKEY key, const std::wstring& path, KeyReading* r) {
    for (DWORD i = 0;; ++i) {
        wchar_t name[1024];
        DWORD nameLength = 1024, type = 0;
        BYTE data[8192];
        DWORD dataLength = sizeof data;
        const LONG e = RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data, &dataLength);
        if (e == ERROR_MORE_DATA) continue;  // a value too large to compare here
        if (e != 0) break;
        r->valueLines.emplace_back(name, std::to_string(type) + ":" + Hash(data, dataLength));
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameLength = 256;
        if (RegEnumKeyExW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != 0) break;
        // The match is on the whole path, so it works for a walk that starts at SOFTWARE, and a
        // key named Classes deeper down is still read.
        const std::wstring child = path + L"\\" + name;
        // Classes is large and not touched by these products; the 32-bit view is taken on its own.
        if (_wcsicmp(child.c_str(), L"SOFTWARE\\Classes") == 0 || _wcsicmp(child.c_str(), L"SOFTWARE\\Wow6432Node") == 0)
            continue;
        r->children.push_back(name);
    }
}

// A walk of HKLM\SOFTWARE makes some 20,000 registry calls, most of them for
// values; a key whose last-write time and counts are those of its last full
// reading is taken from that reading. Setting or deleting a value, or adding
// or deleting a subkey, sets the key's last-write time (RegQueryInfoKey).
// Only readings of keys last written two seconds or more before are kept:
// the clock moves in ticks, so a key written again within the tick of its
// reading could show the same time with other contents.
std::map<std::wstring, KeyReading>& Readings() {
    static std::map<std::wstring, KeyReading> readings;
    return readings;
}

const ULONGLONG kSettledAfter = 2 * 10000000ull;  // two seconds in 100 ns units

}  // namespace

// Writes an entry for the key itself, ending in a backslash, then its values, then its subtree by
// recursion. The key's own entry makes its creation or deletion show even if it has no values. A
// key that cannot be opened adds nothing, and its subtree is not walked.
void AddRegistryTree(HKEY root, const std::wstring& path, REGSAM view, const std::wstring& tag, Snapshot* out) {
    CRegKey key;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, key.Out()) != 0) return;
    (*out)[tag + path + L"\\"] = "";
    FILETIME written = {}, now = {};
    DWORD subkeys = 0, values = 0;
    // Time and counts are taken before the key is read. If the key changes during the reading, the
    // stored time is the older one, and the next walk finds a mismatch and reads again.
    const bool known = RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                                        nullptr, nullptr, nullptr, &written) == 0;
    GetSystemTimeAsFileTime(&now);
    // The view belongs in the id because one path can name different keys in the 32-bit and 64-bit
    // views.
    const std::wstring id = std::to_wstring(reinterpret_cast<ULONG_PTR>(root)) + L"|" + std::to_wstring(view) + L"|" + path;
    auto& readings = Readings();
    auto it = readings.find(id);
    KeyReading fresh;
    const KeyReading* reading = &fresh;
    if (known && it != readings.end() && it->second.written == Number(written) && it->second.subkeys == subkeys &&
        it->second.values == values) {
        reading = &it->second;
    } else {
        ReadKey(key.Get(), path, &fresh);
        fresh.written = Number(written);
        fresh.subkeys = subkeys;
        fresh.values = values;
        if (it != readings.end()) readings.erase(it);
        // A key written one second ago is 10,000,000 units old, less than kSettledAfter, so its
        // reading serves this call from fresh and is not stored. When it is stored, the move
        // empties fresh, and reading has to point at the map's copy.
        if (known && Number(now) > Number(written) + kSettledAfter) reading = &(readings[id] = std::move(fresh));
    }
    for (const auto& v : reading->valueLines) (*out)[tag + path + L"|" + v.first] = v.second;
    // The recursion adds to and erases from the same map while reading may point into it. That
    // works because std::map keeps its other elements in place and a child's id differs from its
    // parent's.
    for (const auto& child : reading->children) AddRegistryTree(root, path + L"\\" + child, view, tag, out);
}

void AddMachineSoftware(Snapshot* out) {
    AddRegistryTree(HKEY_LOCAL_MACHINE, L"SOFTWARE", KEY_WOW64_32KEY, L"32:", out);
    AddRegistryTree(HKEY_LOCAL_MACHINE, L"SOFTWARE", KEY_WOW64_64KEY, L"64:", out);
}

// Stores the type and the raw data instead of a hash: a REG_DWORD gives 4: and its four bytes. The
// first query fetches the size, the second the data. A missing key or value adds no entry, so its
// later creation shows as an addition.
void AddRegistryValue(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& tag,
                      Snapshot* out) {
    CRegKey key;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.Out()) != 0) return;
    DWORD size = 0, type = 0;
    if (RegQueryValueExW(key.Get(), name, nullptr, &type, nullptr, &size) != 0) return;
    std::string data(size, '\0');
    if (RegQueryValueExW(key.Get(), name, nullptr, &type, reinterpret_cast<BYTE*>(&data[0]), &size) != 0) return;
    (*out)[tag + path + L"|" + name] = std::to_string(type) + ":" + data;
}

void AddPendingRenames(Snapshot* out) {
    const std::vector<std::wstring> items = PendingRenames();
    // Items are taken in pairs, and a last one without a partner is left out: with 5 items, i
    // takes 0 and 2.
    for (size_t i = 0; i + 1 < items.size(); i += 2) (*out)[L"pending:" + items[i] + L" -> " + items[i + 1]] = "";
}

// The folder passed in gets no entry of its own, and a missing one adds nothing. Subfolders end in
// a backslash, which keeps them apart from files.
void AddFileTree(const std::wstring& folder, Snapshot* out) {
    WIN32_FIND_DATAW data;
    CFindHandle find(FindFirstFileW((folder + L"\\*").c_str(), &data));
    if (!find.Valid()) return;
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = folder + L"\\" + name;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            (*out)[L"file:" + path + L"\\"] = "";
            AddFileTree(path, out);
        } else {
            const ULONGLONG size = (ULONGLONG(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
            const bool link = name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, L".lnk") == 0;
            (*out)[L"file:" + path] = link ? LinkMeaning(path) : FileContent(path, size);
        }
    } while (FindNextFileW(find.Get(), &data));
}

void AddCertificateStore(DWORD location, const wchar_t* storeName, Snapshot* out) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, storeName);
    if (!store) return;
    const CERT_CONTEXT* cert = nullptr;
    // The enumeration frees the context passed to it, so the loop needs no release, and a skipped
    // certificate must still be handed on.
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        BYTE hash[20];
        DWORD size = sizeof hash;
        if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size)) continue;
        wchar_t text[41];
        // Two digits and a terminator are written at a time, and the next write covers the
        // terminator: 40 digits and the last terminator fill the 41 characters.
        for (int i = 0; i < 20; ++i) swprintf(text + 2 * i, 3, L"%02X", hash[i]);
        const wchar_t* where = location == CERT_SYSTEM_STORE_LOCAL_MACHINE ? L"cert:machine\\" : L"cert:user\\";
        (*out)[where + std::wstring(storeName) + L"\\" + text] = "";
    }
    CertCloseStore(store, 0);
}

void RemoveCertificate(DWORD location, const wchar_t* storeName, const void* der, size_t size) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location | CERT_STORE_OPEN_EXISTING_FLAG, storeName);
    if (!store) return;
    for (const CERT_CONTEXT* c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
        if (c->cbCertEncoded != size || memcmp(c->pbCertEncoded, der, size) != 0) continue;
        CertDeleteCertificateFromStore(c);  // frees the context and ends this walk
        // Null starts the enumeration at the first certificate again, since the deleted context
        // cannot be passed on; further copies are found that way too.
        c = nullptr;
    }
    // Committed, so that a store opened next sees the deletion (Wine's user store needs it).
    CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
}

// An empty list can also mean that the scheduler could not be reached.
std::vector<std::wstring> ListedTasks() {
    std::vector<std::wstring> names;
    CComInit com;
    CComPtr<ITaskScheduler> scheduler;
    if (FAILED(CoCreateInstance(kClsidTaskScheduler, nullptr, CLSCTX_INPROC_SERVER, kIidTaskScheduler,
                                scheduler.OutVoid())))
        return names;
    CComPtr<IEnumWorkItems> items;
    if (FAILED(scheduler->Enum(items.Out()))) return names;
    LPWSTR* batch = nullptr;
    ULONG fetched = 0;
    // The name is copied into names before it is freed. The caller owns both the string and the
    // array that holds it, hence two frees.
    while (items->Next(1, &batch, &fetched) == S_OK && fetched) {
        names.push_back(batch[0]);
        CoTaskMemFree(batch[0]);
        CoTaskMemFree(batch);
    }
    return names;
}

void AddScheduledTasks(Snapshot* out) {
    for (const auto& name : ListedTasks()) (*out)[L"task:" + name] = "";
}

void AddProcessCount(const wchar_t* imageName, Snapshot* out) {
    CFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Process32FirstW(snapshot.Get(), &entry); more; more = Process32NextW(snapshot.Get(), &entry))
        if (_wcsicmp(entry.szExeFile, imageName) == 0) ++count;
    // A count of zero makes no entry: a first process shows as added, while going from one to two
    // shows as changed.
    if (count) (*out)[std::wstring(L"process:") + imageName] = std::to_string(count) + " running";
}

// The pass over after finds additions and changed values, the pass over before finds removals;
// equal snapshots give an empty string. A change prints the key without its values, so 1 running
// becoming 2 running gives one ~ line.
std::string Differences(const Snapshot& before, const Snapshot& after) {
    std::string out;
    for (const auto& kv : after) {
        const auto was = before.find(kv.first);
        if (was == before.end()) out += "  + " + NarrowText(kv.first) + (kv.second.empty() ? "" : " = " + kv.second) + "\n";
        else if (was->second != kv.second) out += "  ~ " + NarrowText(kv.first) + "\n";
    }
    for (const auto& kv : before)
        if (!after.count(kv.first)) out += "  - " + NarrowText(kv.first) + "\n";
    return out;
}

}  // namespace wbtest
