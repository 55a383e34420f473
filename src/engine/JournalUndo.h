#pragma once
#include <windows.h>
#include <map>
#include <string>
#include <vector>
#include "../services/JournalFormat.h"
#include "../support/ResultCodes.h"

class CRollbackJournal;

// What the run left at a record's places (see CRollbackJournal::Settle).
struct UndoAfter {
    bool recorded = false;
    std::string print;                // one place
    std::vector<std::string> prints;  // a list record's places, in its order
};

// What every undo step shares.
struct UndoContext {
    std::wstring folder;     // the journal's folder
    std::wstring otherUser;  // the SID of the user who ran it, when not this process's
    std::string key;         // the journal's own, which also tags the components it registered
    CRollbackJournal* journal = nullptr;
    // Side files an earlier, interrupted undo made: place (upper case) -> side name, identity.
    std::map<std::wstring, std::pair<std::wstring, std::string>> sides;
};

// Each kind's undo lives beside the others of its family; each answers
// WB_OK when the record needs nothing more (also when it left a place that
// was changed after the run, which it says in the log).
bool IsFileRecord(uint16_t kind);
bool IsRegistryRecord(uint16_t kind);
WBRESULT UndoFileRecord(const wbjournal::Record& r, const UndoAfter& after, UndoContext& context);
WBRESULT UndoRegistryRecord(const wbjournal::Record& r, const UndoAfter& after, const UndoContext& context);
WBRESULT UndoSystemRecord(const wbjournal::Record& r, const UndoContext& context);

// The place a registry record names, with a run by another user's current-user
// keys reached through HKEY_USERS by its SID (*subKey is rewritten to that path).
HKEY RecordRegistryRoot(const wbjournal::Record& r, std::wstring* subKey, const std::wstring& otherUser);
// A file's volume serial number and file index, as bytes; empty when it cannot be opened.
std::string FileIdentityBytes(const std::wstring& path);
// The operations PendingFileRenameOperations holds (source, target pairs) on
// `path` or below it.
std::vector<std::wstring> RestartOperationsOn(const std::wstring& path);

// A record's text field.
std::wstring JournalText(const wbjournal::Record& r, size_t index);
std::wstring JournalText(const std::string& field);
std::string JournalField(const std::wstring& text);
std::wstring UpperPath(std::wstring text);
