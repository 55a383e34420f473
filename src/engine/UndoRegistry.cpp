// The undo of registry values and keys: each put back as the journal kept it,
// unless it was changed after the run.
#include "JournalUndo.h"
#include "JournalTrust.h"
#include "RollbackJournal.h"
#include "../services/RegistryServices.h"
#include "../support/Handles.h"
#include "../support/SetupLog.h"

using wbjournal::Record;

namespace {

// Whether the key or value still holds what the run left; says so when not.
bool StillTheRuns(const UndoAfter& after, const std::string& now, HKEY root, const std::wstring& key,
                  const std::wstring& name) {
    if (StillAsTheRunLeftIt(after.recorded, after.print, now)) return true;
    LogLine("rollback: left as it was changed after the run: registry %u:%ls%ls%ls", RegistryRootIndex(root),
            key.c_str(), name.empty() ? L"" : L" \\ ", name.c_str());
    return false;
}

}  // namespace

bool IsRegistryRecord(uint16_t kind) {
    switch (kind) {
    case JOURNAL_REG_VALUE: case JOURNAL_REG_NO_VALUE: case JOURNAL_REG_KEY: case JOURNAL_REG_NO_KEY: return true;
    default: return false;
    }
}

HKEY RecordRegistryRoot(const Record& r, std::wstring* subKey, const std::wstring& otherUser) {
    HKEY root = RegistryRootFromIndex(wbjournal::FieldNumber(r, 0));
    if (root == HKEY_CURRENT_USER && !otherUser.empty()) {
        root = HKEY_USERS;
        *subKey = otherUser + L"\\" + *subKey;
    }
    return root;
}

WBRESULT UndoRegistryRecord(const Record& r, const UndoAfter& after, const UndoContext& context) {
    std::wstring key = JournalText(r, 2);
    const HKEY root = RecordRegistryRoot(r, &key, context.otherUser);
    const int view = int(wbjournal::FieldNumber(r, 1));
    switch (r.kind) {
    case JOURNAL_REG_VALUE: {
        const std::wstring name = JournalText(r, 3);
        if (!StillTheRuns(after, RegistryValueFingerprint(root, key.c_str(), name.c_str(), view), root, key, name))
            return WB_OK;
        const std::string& data = r.fields.size() > 5 ? r.fields[5] : std::string();
        return WriteRegistryValue(root, key.c_str(), name.c_str(), wbjournal::FieldNumber(r, 4), data.data(),
                                  DWORD(data.size()), view);
    }
    case JOURNAL_REG_NO_VALUE: {
        const std::wstring name = JournalText(r, 3);
        if (!StillTheRuns(after, RegistryValueFingerprint(root, key.c_str(), name.c_str(), view), root, key, name))
            return WB_OK;
        // Directly: the default value has an empty name, which the service refuses.
        CRegKey open;
        LONG deleted = RegOpenKeyExW(root, key.c_str(), 0, RegistryAccessMask(true, view), open.Out());
        if (deleted == ERROR_SUCCESS) deleted = RegDeleteValueW(open.Get(), name.c_str());
        return deleted == ERROR_FILE_NOT_FOUND || deleted == ERROR_SUCCESS ? WB_OK : WBRESULT(deleted);
    }
    case JOURNAL_REG_KEY: {
        const bool tree = wbjournal::FieldNumber(r, 3) != 0;
        if (!StillTheRuns(after, RegistryKeyFingerprint(root, key.c_str(), view, tree), root, key, L"")) return WB_OK;
        return RestoreRegistryKey(root, key.c_str(), view, tree, r.fields.size() > 4 ? r.fields[4] : std::string());
    }
    case JOURNAL_REG_NO_KEY: {
        // The run made this key: its tree goes, unless something else was put there since.
        if (!StillTheRuns(after, RegistryKeyFingerprint(root, key.c_str(), view, true), root, key, L"")) return WB_OK;
        RegValueLocation l;
        l.root = root;
        l.subKey = key.c_str();
        l.use64View = view;
        const WBRESULT deleted = DeleteRegistryKeyTree(&l);
        return deleted == ERROR_FILE_NOT_FOUND ? WB_OK : deleted;
    }
    default: return ERR_INVALID_DATA;
    }
}
