#pragma once
#include <windows.h>
#include <string>
#include <set>
#include <vector>
#include "../services/ChangeJournal.h"
#include "../services/JournalFormat.h"
#include "../support/Handles.h"

// The kinds of record; each names how its change is undone.
enum JournalKind : uint16_t {
    JOURNAL_BEGIN = 1,         // product code
    JOURNAL_FILE_NEW,          // path: deleted
    JOURNAL_FILE_SAVED,        // path, backup: the backup moved back
    JOURNAL_FOLDER_NEW,        // path: removed while empty
    JOURNAL_FILES_NEW,         // files, folders (lists): deleted, then the folders removed while empty
    JOURNAL_FOLDER_SAVED,      // path, backup: the backup folder moved back
    JOURNAL_REG_VALUE,         // root, view, key, name, type, data
    JOURNAL_REG_NO_VALUE,      // root, view, key, name: deleted
    JOURNAL_REG_KEY,           // root, view, key, tree, saved state: put back
    JOURNAL_REG_NO_KEY,        // root, view, key: its tree deleted
    JOURNAL_UNREGISTER,        // path, 64-bit
    JOURNAL_REGISTER,          // path, 64-bit
    JOURNAL_ZONE_ADDED,        // site: its mapping removed
    JOURNAL_ZONE_REMOVED,      // site: mapped again
    JOURNAL_CERT_ADDED,        // store, DER: deleted
    JOURNAL_CERT_REMOVED,      // store, serialized element: added again
    JOURNAL_TASK_NEW,          // name: the task deleted
    JOURNAL_TASK_SAVED,        // name, task file bytes: the file put back
    JOURNAL_RESTART_WORK,      // path: its operations withdrawn from the restart
    JOURNAL_NOT_UNDONE,        // text: logged
    JOURNAL_VOID,              // index of a record that needs no undo
    JOURNAL_DONE,              // index of a record undone
    JOURNAL_FILES_SAVED,       // paths, backups (lists): each backup moved back
};

// The journal of one install run with rollback. It lives in a folder of the
// program's own (protected descriptor) named by the product, in the machine's
// common application data, so that the next setup of the product finds what
// a killed run left, whoever runs it. The journal file is held open without
// write or delete sharing while its run lasts: a setup that cannot open it
// so leaves it to the run that owns it.
class CRollbackJournal : public IChangeJournal {
public:
    CRollbackJournal() = default;
    ~CRollbackJournal() override;
    CRollbackJournal(const CRollbackJournal&) = delete;
    CRollbackJournal& operator=(const CRollbackJournal&) = delete;

    // The folder for a product (ends with a backslash); empty when the
    // common application data folder is unknown.
    static std::wstring FolderFor(const wchar_t* productCode);
    // Its journal file: deleting it commits a successful run.
    static std::wstring FileFor(const wchar_t* productCode);
    // A new journal for this product's run (the folder is made anew).
    WBRESULT Begin(const wchar_t* productCode);
    bool Active() const { return m_file.Valid(); }
    // Undoes every record not yet undone, newest first; each step's end is
    // recorded, so an undo cut short resumes after the last one done. Then
    // the journal and its folder go. Failed steps are logged and passed;
    // the first failure is the answer.
    WBRESULT Undo();
    // The run succeeded: the journal and its backups go.
    void Discard();
    // What a killed run of this product left: undone and removed. *found
    // says whether there was such a journal; one that a running setup holds
    // is left to it.
    static WBRESULT RecoverInterrupted(const wchar_t* productCode, bool* found);

    WBRESULT SaveFile(const wchar_t* path, bool keepInPlace) override;
    WBRESULT SaveFiles(const std::vector<std::wstring>& paths) override;
    WBRESULT SaveFolder(const wchar_t* path) override;
    WBRESULT NoteNewFile(const wchar_t* path) override;
    WBRESULT NoteNewFolder(const wchar_t* path) override;
    WBRESULT NoteNewFiles(const std::vector<std::wstring>& files, const std::vector<std::wstring>& folders) override;
    WBRESULT SaveRegistryValue(HKEY root, const wchar_t* subKey, const wchar_t* valueName, int use64View) override;
    WBRESULT SaveRegistryKey(HKEY root, const wchar_t* subKey, int use64View, bool tree) override;
    WBRESULT NoteRegistration(const wchar_t* path, int is64Bit, bool again) override;
    WBRESULT NoteZoneMapping(const wchar_t* site, bool added) override;
    WBRESULT NoteCertificateAdded(const wchar_t* storeName, const std::string& der) override;
    WBRESULT NoteCertificateRemoved(const wchar_t* storeName, const std::string& serialized) override;
    WBRESULT SaveTask(const wchar_t* name, bool exists) override;
    WBRESULT NoteRestartWork(const wchar_t* path) override;
    WBRESULT NoteNotUndone(const wchar_t* what) override;
    WBRESULT VoidLast() override;

    // For tests: how many records the journal holds.
    uint32_t RecordCount() const { return m_count; }

private:
    WBRESULT Append(const wbjournal::Record& record);
    // A record of one text field.
    WBRESULT AppendText(JournalKind kind, const wchar_t* text);
    // A new file or folder, recorded once.
    WBRESULT NoteNew(JournalKind kind, const wchar_t* path);
    // Opens an existing journal for its undo; truncates a record cut short.
    WBRESULT OpenExisting(const std::wstring& folder, std::vector<wbjournal::Record>* records);
    // Undoes what is not marked done; a step that fails is not marked, and
    // keeps the journal (and what it holds) for the next start to try again.
    WBRESULT UndoRecords(const std::vector<wbjournal::Record>& records, const std::wstring& otherUser);
    // The undo is complete: the journal goes, the journal file first, so a
    // removal cut short never leaves a journal without its backups.
    void RemoveFolder();
    // After an undo: removed when every step was undone, kept otherwise.
    void Finish(WBRESULT undone);
    // Whether the path's state is already kept by an earlier record.
    bool Covered(const wchar_t* path);
    void Cover(const wchar_t* path);
    // Whether a key's whole tree, or an ancestor's, is already kept.
    bool KeyCovered(HKEY root, int use64View, const std::wstring& subKey);
    std::wstring NextBackup();
    // Into the journal's folder: moved where the volume allows, copied otherwise.
    static WBRESULT KeepFile(const wchar_t* path, const std::wstring& backup, bool keepInPlace);

    CFileHandle m_file;
    std::wstring m_folder;
    uint32_t m_count = 0;
    uint64_t m_bytes = 0;
    std::set<std::wstring> m_covered;  // upper-cased paths
};

// The folder's name part for a product code: characters a file name cannot
// hold, or that could leave the folder, replaced.
std::wstring JournalFolderName(const wchar_t* productCode);
// Withdraws from a restart's operations (source, target pairs as
// PendingFileRenameOperations holds them) those on `path` or below it, and
// the deletions of what they would have moved; false when none was.
bool WithdrawRestartOperations(std::vector<std::wstring>* pairs, const std::wstring& path);
