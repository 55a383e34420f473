#pragma once
#include <windows.h>
#include <string>
#include <vector>
#include "../support/ResultCodes.h"

// What a run that can be rolled back records before each change it makes.
// Every call writes how to undo the change to the journal, on disk, before
// it returns; the caller makes the change only after WB_OK. A failure means
// the change could not be made undoable, and the caller does not make it.
// Without a journal (no rollback asked for), ChangeJournal() is null and
// nothing is recorded.
class IChangeJournal {
public:
    virtual ~IChangeJournal() = default;
    // An existing file that the change replaces or removes: moved into the
    // journal (copied where it cannot be moved, or with `keepInPlace`), to
    // be moved back.
    virtual WBRESULT SaveFile(const wchar_t* path, bool keepInPlace) = 0;
    // Many existing files (a folder copied over them) in one record, each moved
    // (or copied) into the journal as SaveFile does.
    virtual WBRESULT SaveFiles(const std::vector<std::wstring>& paths) = 0;
    // An existing folder that the change removes, with all it holds.
    virtual WBRESULT SaveFolder(const wchar_t* path) = 0;
    // A file or folder about to be made where nothing is: removed again
    // (a folder only while empty). Paths already recorded are not again.
    virtual WBRESULT NoteNewFile(const wchar_t* path) = 0;
    virtual WBRESULT NoteNewFolder(const wchar_t* path) = 0;
    // Many new files and folders in one record (a folder copied whole).
    virtual WBRESULT NoteNewFiles(const std::vector<std::wstring>& files, const std::vector<std::wstring>& folders) = 0;
    // A value or key about to change: its present state.
    virtual WBRESULT SaveRegistryValue(HKEY root, const wchar_t* subKey, const wchar_t* valueName, int use64View) = 0;
    virtual WBRESULT SaveRegistryKey(HKEY root, const wchar_t* subKey, int use64View, bool tree) = 0;
    // A component about to be registered: unregistered on undo; with
    // `again`, registered again once the file it replaced is back.
    virtual WBRESULT NoteRegistration(const wchar_t* path, int is64Bit, bool again) = 0;
    // A zone mapping about to be added (removed on undo) or removed (added).
    virtual WBRESULT NoteZoneMapping(const wchar_t* site, bool added) = 0;
    // A certificate about to be added to a store that lacks it, or one about
    // to be removed (its serialized element, properties included).
    virtual WBRESULT NoteCertificateAdded(const wchar_t* storeName, const std::string& der) = 0;
    virtual WBRESULT NoteCertificateRemoved(const wchar_t* storeName, const std::string& serialized) = 0;
    // A scheduled task about to be created or deleted: its present task file
    // (one that exists without a task file cannot be kept), or its absence.
    virtual WBRESULT SaveTask(const wchar_t* name, bool exists) = 0;
    // An operation about to be left for the restart on this path: withdrawn on undo.
    virtual WBRESULT NoteRestartWork(const wchar_t* path) = 0;
    // What cannot be undone (a process ended or started): said in the log on undo.
    virtual WBRESULT NoteNotUndone(const wchar_t* what) = 0;
    // The last record turned out to need no undo (the change was not made).
    virtual WBRESULT VoidLast() = 0;
};

IChangeJournal* ChangeJournal();
// A file about to be written in place, left there until then: saved when it
// exists, noted as new when not. WB_OK without a journal.
WBRESULT JournalFileWrite(const wchar_t* path);
void SetChangeJournal(IChangeJournal* journal);
