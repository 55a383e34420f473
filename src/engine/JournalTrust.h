#pragma once
#include <windows.h>
#include <string>
#include <vector>
#include "JournalLocation.h"
#include "../services/JournalFormat.h"

// The decisions of an elevated undo: whether a journal is followed at all,
// whether a side file may be used, and whether a place still holds what the
// run left there. Each is a small function with its table of cases.

// What recovery does with a journal its product's entry names.
enum JournalTrust {
    JOURNAL_REPLAY,  // shown to be this program's: undone
    JOURNAL_LEAVE,   // not shown to be ours, or changed since: left as it is, and reported
    JOURNAL_FORGET,  // nothing there any more: the entry goes
};
// `signedRecords`: the entry holds the key its records are signed with
// (their tags are checked as they are read).
JournalTrust DecideJournalTrust(const JournalFolderFacts& folder, bool protectedWhenMade, bool signedRecords,
                                const wchar_t** why);

// Whether the paths a record names are what a run could have written: full
// local or share paths without "." or ".." parts, device prefixes or
// streams; task names without folders; backups inside the journal's folder.
bool IsPlainFullPath(const std::wstring& path);
bool IsPlainTaskName(const std::wstring& name);
bool IsJournalBackup(const std::wstring& backup, const std::wstring& folder);
bool RecordNamesPlainPaths(const wbjournal::Record& record, const std::wstring& folder);

// Putting a kept file back.
enum RestoreStep {
    RESTORE_MOVE_BACK,       // the backup goes back to its place
    RESTORE_SCHEDULE_SIDE,   // the side file this undo made goes to its place at the restart
    RESTORE_NOTHING,         // already back, or never kept
};
struct RestoreFacts {
    bool backupExists = false;
    bool sideRecorded = false;  // the journal says this undo made the side file
    bool sideExists = false;
    bool sideIsTheBackup = false;  // its volume and file index are the backup's
    bool restartSafe = false;      // no ordinary user can redirect a restart operation on the place
};
RestoreStep DecideRestore(const RestoreFacts& facts);
// A backup whose place is in use: beside it until the restart, only where
// the rename keeps its identity (same volume) and nobody can redirect the
// restart's rename; otherwise it stays in the journal for the next start.
bool MayRestoreThroughSide(bool sameVolume, bool restartSafe);

// What the run left at a place, to tell a later change from the run's own.
// Empty for a file or value that is not there. Files: size and times;
// values: type and data; keys: their saved state (a checksum).
std::string FileFingerprint(const std::wstring& path);
// The same for many files at once, each folder read once (a folder copy's
// thousands of files cost a directory listing each, not a look-up each).
std::vector<std::string> FileFingerprints(const std::vector<std::wstring>& paths);
std::string RegistryValueFingerprint(HKEY root, const wchar_t* subKey, const wchar_t* name, int use64View);
std::string RegistryKeyFingerprint(HKEY root, const wchar_t* subKey, int use64View, bool tree);
// A place whose contents the restart decides (work left for it there).
constexpr char kUnknownPlace[] = "?";
// Whether an undo step may act on a place: yes without a fingerprint (the
// run was stopped while it changed it, or the restart changes it), or when
// the place still holds it.
bool StillAsTheRunLeftIt(bool recorded, const std::string& after, const std::string& now);
