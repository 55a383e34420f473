#pragma once
#include <windows.h>
#include <string>
#include "../support/ResultCodes.h"

// Where the journal of a product's run with rollback lives. The folder has a
// random name in the machine's common application data, made where nothing
// was, so no user can make it in advance, nor block the next run by making
// something under its name; the run's entry names it, under a key of the
// machine's registry that only administrators can write or read
// (HKLM\SOFTWARE\WbSetup\Rollback\<product>, in the 64-bit view for the x86
// and the x64 program alike), with the key that signs its records.
struct JournalEntry {
    std::wstring folder;             // ends with a backslash
    std::string key;                 // signs the records; empty: they carry no tags
    bool protectedWhenMade = false;  // the folder read back with its protected descriptor when made
};

// The entry's key path, for messages.
extern const wchar_t kJournalEntriesKey[];
// The journal folder's descriptor: Administrators and SYSTEM only, protected.
extern const wchar_t kJournalFolderAcl[];

// The entry's name for a product code: characters a key name cannot hold replaced.
std::wstring JournalEntryName(const wchar_t* productCode);
// ERROR_FILE_NOT_FOUND when the product has none; ERR_NOT_FOUND for one
// written in part (it names no folder).
WBRESULT ReadJournalEntry(const wchar_t* productCode, JournalEntry* entry);
WBRESULT WriteJournalEntry(const wchar_t* productCode, const JournalEntry& entry);
// The entry goes, and the keys above it that it leaves empty.
void RemoveJournalEntry(const wchar_t* productCode);
// A new random name for a journal's folder under `parent` (the common
// application data when empty), ending with a backslash; empty when unknown.
std::wstring NewJournalFolderName(const std::wstring& parent);
// The folder made, with the journal's descriptor, where nothing was
// (ERROR_ALREADY_EXISTS otherwise); whether it reads back with it.
WBRESULT MakeJournalFolder(const std::wstring& folder, bool* protectedWhenMade);

// What recovery sees at a journal's folder before it trusts what is in it.
struct JournalFolderFacts {
    bool exists = false;
    bool plainFolder = false;           // a folder, not a file or a link
    bool carriesOurDescriptor = false;  // owned by Administrators or SYSTEM, our protected DACL
};
JournalFolderFacts ExamineJournalFolder(const std::wstring& folder);
