// The registry's part of the rollback journal: the state of a key saved as
// bytes and put back, and the keys a .reg file names.
#include "RegistryServices.h"
#include "JournalFormat.h"
#include "../support/Handles.h"
#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// A saved key holds no more than one journal record can.
constexpr size_t kMaxSavedBytes = wbjournal::kMaxRecordBytes - 4096;
// The longest value name and key name the registry allows, with the terminator.
constexpr DWORD kMaxValueName = 16384;
constexpr DWORD kMaxKeyName = 256;
// The largest .reg file whose key names are read.
constexpr LONGLONG kMaxRegFileBytes = LONGLONG(16) << 20;

// The text's UTF-16 units go over as raw bytes without a terminator, so L"ab" becomes 4 bytes and
// an embedded null survives. Text() is the inverse, and the two must change together.
std::string Bytes(const std::wstring& text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

// The division drops an odd last byte: 5 bytes give 2 characters.
std::wstring Text(const std::string& bytes) {
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
}

// An empty relative path stands for the saved key itself, so no trailing backslash is added.
std::wstring Join(const wchar_t* subKey, const std::wstring& relative) {
    std::wstring path = subKey;
    if (!relative.empty()) path += L"\\" + relative;
    return path;
}

// The values of one open key, appended as "V", name, type, data.
WBRESULT SaveValues(HKEY key, std::vector<std::string>* items, size_t* total) {
    std::vector<wchar_t> name(kMaxValueName);
    std::vector<BYTE> data;
    for (DWORD index = 0;; ++index) {
        DWORD nameLength = kMaxValueName, type = 0, size = 0;
        // Called without a data buffer, this only learns the size of the data; the second call
        // below reads it.
        LONG r = RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &type, nullptr, &size);
        if (r == ERROR_NO_MORE_ITEMS) return WB_OK;
        if (r != ERROR_SUCCESS) return WBRESULT(r);
        // At least one byte, so that a value without data still has a real buffer to pass. `size`
        // stays 0 then, and an empty field is saved.
        data.resize(size ? size : 1);
        // The length is both input and output: the first call left the name's own length here, too
        // small to take the name and its terminator again.
        nameLength = kMaxValueName;
        r = RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &type, data.data(), &size);
        if (r != ERROR_SUCCESS) return WBRESULT(r);  // changed meanwhile: not a state to put back
        *total += nameLength * sizeof(wchar_t) + size + 32;
        // The total runs on over all keys of one save. A value with a 4-character name and 20
        // bytes of data adds 8 + 20 + 32 = 60, the 32 being a flat allowance for its other fields.
        if (*total > kMaxSavedBytes) return ERR_BUFFER_OVERFLOW;
        items->push_back("V");
        items->push_back(Bytes(std::wstring(name.data(), nameLength)));
        items->push_back(wbjournal::NumberField(type));
        items->push_back(std::string(reinterpret_cast<const char*>(data.data()), size));
    }
}

// Deletes the values of one key and leaves its subkeys alone. Index 0 is asked for each time
// because a deletion moves the rest down; a rising index would skip values.
WBRESULT EmptyValues(HKEY key) {
    std::vector<wchar_t> name(kMaxValueName);
    for (;;) {
        DWORD nameLength = kMaxValueName;
        const LONG r = RegEnumValueW(key, 0, name.data(), &nameLength, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) return WB_OK;
        if (r != ERROR_SUCCESS) return WBRESULT(r);
        const LONG d = RegDeleteValueW(key, name.data());
        if (d != ERROR_SUCCESS) return WBRESULT(d);
    }
}

}  // namespace

// A root's position in this table is its number, in both directions, so reordering the entries
// changes what an already stored number means. A number past the table gives null.
HKEY RegistryRootFromIndex(uint32_t index) {
    static const HKEY roots[] = {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_CONFIG};
    return index < 5 ? roots[index] : nullptr;
}

// A root outside the table gives 5, which RegistryRootFromIndex turns into null.
uint32_t RegistryRootIndex(HKEY root) {
    for (uint32_t i = 0; i < 5; ++i)
        if (RegistryRootFromIndex(i) == root) return i;
    return 5;
}

// A missing key is a success with `exists` false and nothing saved. `saved` is filled only at the
// very end, so after an error it is empty even though `exists` may be true: the result has to be
// looked at first.
WBRESULT SaveRegistryKey(HKEY root, const wchar_t* subKey, int use64View, bool tree, bool* exists, std::string* saved) {
    *exists = false;
    saved->clear();
    const REGSAM mask = RegistryAccessMask(false, use64View);
    CRegKey top;
    LONG r = RegOpenKeyExW(root, subKey, 0, mask, top.Out());
    if (r == ERROR_FILE_NOT_FOUND) return WB_OK;
    if (r != ERROR_SUCCESS) return WBRESULT(r);
    *exists = true;
    std::vector<std::string> items;
    size_t total = 0;
    // Keys in the order met, each before its values; a list instead of
    // recursion, however deep the tree.
    std::vector<std::wstring> pending{L""};
    // The last key added is taken first, and subkeys are added only once their parent has been
    // saved. With A and B below the top and X below B, the order is top, B, B\X, A: a parent comes
    // before its children.
    while (!pending.empty()) {
        const std::wstring relative = pending.back();
        pending.pop_back();
        CRegKey key;
        // The top key is open already. A subkey that has vanished since it was listed fails the
        // whole save, rather than leaving a gap in it.
        r = relative.empty() ? ERROR_SUCCESS : RegOpenKeyExW(root, Join(subKey, relative).c_str(), 0, mask, key.Out());
        if (r != ERROR_SUCCESS) return WBRESULT(r);
        const HKEY open = relative.empty() ? top.Get() : key.Get();
        items.push_back("K");
        items.push_back(Bytes(relative));
        total += relative.size() * sizeof(wchar_t) + 16;
        WBRESULT saveResult = SaveValues(open, &items, &total);
        if (saveResult != WB_OK) return saveResult;
        if (!tree) break;
        wchar_t name[kMaxKeyName];
        for (DWORD index = 0;; ++index) {
            DWORD length = kMaxKeyName;
            r = RegEnumKeyExW(open, index, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (r == ERROR_NO_MORE_ITEMS) break;
            if (r != ERROR_SUCCESS) return WBRESULT(r);
            // Paths are kept relative to `subKey`, the form Join() takes here and again on
            // restoring.
            pending.push_back(relative.empty() ? std::wstring(name, length) : relative + L"\\" + std::wstring(name, length));
            total += length * sizeof(wchar_t);
            if (total > kMaxSavedBytes) return ERR_BUFFER_OVERFLOW;
        }
    }
    *saved = wbjournal::ListField(items);
    return WB_OK;
}

// With `tree` the key is deleted with all below it and built anew; without it only the key's
// values are replaced and its subkeys stay.
WBRESULT RestoreRegistryKey(HKEY root, const wchar_t* subKey, int use64View, bool tree, const std::string& saved) {
    // The saved state is read through once before anything is removed: a
    // damaged one leaves the key as it is.
    std::string item;
    wbjournal::ListReader check(saved);
    while (check.Next(&item)) {
    }
    if (check.Failed()) return ERR_INVALID_DATA;
    const REGSAM mask = RegistryAccessMask(true, use64View);
    if (tree) {
        RegValueLocation l;
        l.root = root;
        l.subKey = subKey;
        l.use64View = use64View;
        const WBRESULT r = DeleteRegistryKeyTree(&l);
        // A key that is already gone is what the deletion was to achieve.
        if (r != WB_OK && r != ERROR_FILE_NOT_FOUND) return r;
    }
    CRegKey key;
    wbjournal::ListReader items(saved);
    std::string name, type, data;
    while (items.Next(&item)) {
        if (item == "K" && items.Next(&name)) {
            // The "V" items that follow belong to the key opened here, until the next "K".
            key.Close();
            const LONG r = RegCreateKeyExW(root, Join(subKey, Text(name)).c_str(), 0, nullptr,
                                           REG_OPTION_NON_VOLATILE, mask, nullptr, key.Out(), nullptr);
            if (r != ERROR_SUCCESS) return WBRESULT(r);
            // An existing key is merely opened by the create call, so values added since the save
            // would remain. In the tree case the deletion has already removed them.
            if (!tree) {
                const WBRESULT emptied = EmptyValues(key.Get());
                if (emptied != WB_OK) return emptied;
            }
        } else if (item == "V" && key && items.Next(&name) && items.Next(&type) && items.Next(&data)) {
            // FieldNumber reads from a record, so the type's text is wrapped in one with a single
            // field.
            wbjournal::Record number;
            number.fields.push_back(type);
            const LONG r = RegSetValueExW(key.Get(), Text(name).c_str(), 0, wbjournal::FieldNumber(number, 0),
                                          reinterpret_cast<const BYTE*>(data.data()), DWORD(data.size()));
            if (r != ERROR_SUCCESS) return WBRESULT(r);
        } else {
            return ERR_INVALID_DATA;
        }
    }
    return WB_OK;
}

// Tests each level from the root side down. For Software\A\B with A missing, Software opens and
// Software\A is returned. Only "not found" counts as missing: a level that fails to open for
// another reason is passed over. An empty result means no level was found missing.
std::wstring FirstMissingKey(HKEY root, const wchar_t* subKey, int use64View) {
    const REGSAM mask = RegistryAccessMask(false, use64View);
    const std::wstring path = subKey ? subKey : L"";
    for (size_t end = 0; end <= path.size(); ++end) {
        if (end < path.size() && path[end] != L'\\') continue;
        const std::wstring level = path.substr(0, end);
        // A leading or doubled backslash yields no level of its own.
        if (level.empty() || level.back() == L'\\') continue;
        CRegKey key;
        if (RegOpenKeyExW(root, level.c_str(), 0, mask, key.Out()) == ERROR_FILE_NOT_FOUND) return level;
    }
    return L"";
}

// False means that the list can't be relied on, and `keys` may then hold the names read before the
// failure. An empty file gives true and no keys.
bool RegFileKeyNames(const wchar_t* path, std::vector<RegFileKey>* keys) {
    keys->clear();
    CFileHandle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
    LARGE_INTEGER size;
    // The size limit also keeps the later casts to DWORD and int from losing anything.
    if (!file || !GetFileSizeEx(file.Get(), &size) || size.QuadPart > kMaxRegFileBytes) return false;
    std::string bytes(size_t(size.QuadPart), '\0');
    DWORD read = 0;
    if (!bytes.empty() && (!ReadFile(file.Get(), &bytes[0], DWORD(bytes.size()), &read, nullptr) || read != bytes.size()))
        return false;
    std::wstring text;
    const auto* b = reinterpret_cast<const BYTE*>(bytes.data());
    // A file starting with "[" in UTF-16 has the bytes 5B 00, which the second test recognizes.
    const bool utf16 = (bytes.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) ||
                       (bytes.size() >= 2 && b[0] != 0 && b[1] == 0);  // UTF-16 without its mark
    if (utf16) {
        text = Text(bytes);
        if (!text.empty() && text[0] == 0xFEFF) text.erase(0, 1);
    } else {
        const bool utf8 = bytes.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF;
        const char* start = bytes.data() + (utf8 ? 3 : 0);
        const int count = int(bytes.size() - (utf8 ? 3 : 0));
        const UINT codePage = utf8 ? CP_UTF8 : CP_ACP;
        // Without a UTF-8 mark the bytes are read in the system's ANSI code page. The first call
        // only counts the units, and an empty text skips both calls, since a length of 0 is an
        // error to them.
        const int units = count ? MultiByteToWideChar(codePage, 0, start, count, nullptr, 0) : 0;
        text.resize(size_t(units));
        if (units) MultiByteToWideChar(codePage, 0, start, count, &text[0], units);
    }
    static const struct { const wchar_t* name; HKEY key; } roots[] = {
        {L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},   {L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {L"HKEY_USERS", HKEY_USERS},
        {L"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
    };
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find(L'\n', at);
        if (end == std::wstring::npos) end = text.size();
        size_t first = at, last = end;
        at = end + 1;
        while (first < last && (text[first] == L' ' || text[first] == L'\t')) ++first;
        while (last > first && (text[last - 1] == L'\r' || text[last - 1] == L' ' || text[last - 1] == L'\t')) --last;
        // Only lines wholly in brackets name a key; value lines and comments are passed over.
        if (last - first < 2 || text[first] != L'[' || text[last - 1] != L']') continue;
        std::wstring name = text.substr(first + 1, last - first - 2);
        RegFileKey key;
        // [-HKEY_CURRENT_USER\Software\X] asks for a deletion: it gives `removed` true, the
        // current user's root and the subkey Software\X.
        if (!name.empty() && name[0] == L'-') {
            key.removed = true;
            name.erase(0, 1);
        }
        const size_t slash = name.find(L'\\');
        // Without a backslash `slash` is npos and the whole name is taken as the root; the check
        // below then refuses it.
        const std::wstring rootName = name.substr(0, slash);
        key.root = nullptr;
        for (const auto& r : roots)
            if (_wcsicmp(rootName.c_str(), r.name) == 0) key.root = r.key;
        // A whole hive, or a root the editor does not know, has no state to save.
        if (!key.root || slash == std::wstring::npos || slash + 1 >= name.size()) return false;
        key.subKey = name.substr(slash + 1);
        // Names are kept in file order, and one that appears twice is listed twice.
        keys->push_back(key);
    }
    return true;
}
