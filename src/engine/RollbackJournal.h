#pragma once
#include <windows.h>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "JournalLocation.h"
#include "../services/ChangeJournal.h"
#include "../services/JournalFormat.h"
#include "../support/Handles.h"

// The kinds of record; each names how its change is undone.
enum JournalKind : uint16_t {
    JOURNAL_BEGIN = 1,         // product code, SID of the user who ran it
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
    JOURNAL_RESTART_WORK,      // path, the operations on it that were there before (list): the run's withdrawn
    JOURNAL_NOT_UNDONE,        // text: logged
    JOURNAL_VOID,              // index of a record that needs no undo
    JOURNAL_DONE,              // index of a record undone
    JOURNAL_FILES_SAVED,       // paths, backups (lists): each backup moved back
    JOURNAL_AFTER,             // index, what the run left there (a fingerprint, or a list of them)
    JOURNAL_RESTORE_SIDE,      // path, side name, the backup's identity: written by an undo before it
                               // puts a backup in use beside its place for the restart
    JOURNAL_UNSETTLED,         // indexes (list): their places change from here on; what was noted of them
                               // no longer holds until they are noted again
};

// What a start found of an interrupted run of its product.
struct JournalRecovery {
    bool found = false;    // a journal was there
    bool undone = false;   // and its changes are undone now
    bool pending = false;  // it stays: it could not be followed, or not all of it undone
    std::wstring folder;   // where it is
    std::wstring reason;   // why it stays
};

// The journal of one install run with rollback. Its folder and entry are
// made anew by Begin (see JournalLocation); each record is signed with the
// run's key and chained to the one before it, so that the next start follows
// only what this program wrote. The journal file is held open without write
// or delete sharing while its run lasts: a setup that cannot open it so
// leaves it to the run that owns it.
class CRollbackJournal : public IChangeJournal {
public:
    CRollbackJournal() = default;
    ~CRollbackJournal() override;
    CRollbackJournal(const CRollbackJournal&) = delete;
    CRollbackJournal& operator=(const CRollbackJournal&) = delete;

    // The folder and the journal file that the product's entry names; empty without one.
    static std::wstring FolderOf(const wchar_t* productCode);
    static std::wstring FileOf(const wchar_t* productCode);
    // A new journal for this product's run. ERR_JOURNAL_PENDING when an
    // interrupted run's journal stays (*pending says where and why).
    WBRESULT Begin(const wchar_t* productCode, JournalRecovery* pending = nullptr);
    bool Active() const { return m_file.Valid(); }
    const std::wstring& Folder() const { return m_folder; }
    // Undoes every record not yet undone, newest first; each step's end is
    // recorded, so an undo cut short resumes after the last one done. Then
    // the journal, its folder and its entry go. A step that would bring data
    // back and fails keeps the journal for the next start; the first failure
    // is the answer.
    WBRESULT Undo();
    // The run succeeded: the journal, its backups and its entry go.
    void Discard();
    // What a killed run of this product left: undone and removed when it is
    // shown to be this program's; left and reported otherwise.
    static WBRESULT RecoverInterrupted(const wchar_t* productCode, JournalRecovery* recovery);
    // An element ended: what the run left at each place recorded since (or
    // touched again) is noted, so that an undo never destroys a change made
    // there after the run.
    void Settle();
    // An element begins: the keys noted again after every element may change
    // during it (a component's registration), so what was noted of them
    // stops counting until its end.
    void BeginElement();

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
    // For the undo: a record written (and flushed) before an undo step acts.
    WBRESULT AppendRecord(const wbjournal::Record& record) { return Append(record, true); }

private:
    WBRESULT Append(const wbjournal::Record& record, bool flush);
    // A record of one text field.
    WBRESULT AppendText(JournalKind kind, const wchar_t* text);
    // A new file or folder, recorded once.
    WBRESULT NoteNew(JournalKind kind, const wchar_t* path);
    // Opens an existing journal for its undo: only the records whose tags
    // hold are read, and what follows them is cut off.
    WBRESULT OpenExisting(const JournalEntry& entry, std::string* bytes, std::vector<wbjournal::RecordSpan>* spans);
    // Undoes what is not marked done; a step that fails is not marked, and
    // keeps the journal (and what it holds) for the next start to try again.
    // With `afterTheRun` (recovery, perhaps months later), a place that no
    // longer holds what the run left there is left as it is.
    WBRESULT UndoRecords(const std::string& bytes, const std::vector<wbjournal::RecordSpan>& spans,
                         const std::wstring& otherUser, bool afterTheRun);
    // The undo is complete: the journal goes, the journal file first, so a
    // removal cut short never leaves a journal without its backups; the
    // entry last.
    void RemoveAll();
    // After an undo: removed when every step was undone, kept otherwise.
    void Finish(WBRESULT undone);
    // Whether the path's state is already kept by an earlier record; a
    // place touched again is settled again at the element's end.
    bool Covered(const std::wstring& key);
    // Written ahead of a change to places already noted: an undo after a kill
    // in the middle of it then acts on them as on any place in change.
    WBRESULT Unsettle(const std::vector<uint32_t>& records);
    void Cover(const std::wstring& key, uint32_t record);
    // Whether a key's whole tree, or an ancestor's, is already kept.
    bool KeyCovered(HKEY root, int use64View, const std::wstring& subKey);
    std::wstring NextBackup();
    // Into the journal's folder: moved where the volume allows, copied otherwise.
    static WBRESULT KeepFile(const wchar_t* path, const std::wstring& backup, bool keepInPlace);
    // What the run left at the places a record names.
    std::string AfterState(uint32_t index, const wbjournal::Record& record) const;
    std::string PlaceFingerprint(const std::wstring& path) const;

    CFileHandle m_file;
    std::wstring m_folder;
    std::wstring m_productCode;
    std::string m_key;
    std::string m_lastTag;
    uint32_t m_count = 0;
    uint64_t m_bytes = 0;
    std::map<std::wstring, uint32_t> m_covered;  // upper-cased place -> the record that keeps it
    // Records whose places are to be settled at the element's end.
    std::set<uint32_t> m_unsettled;
    std::map<uint32_t, wbjournal::Record> m_settleable;  // every record that can be settled again
    std::map<uint32_t, std::string> m_lastPrints;         // what was noted last for each
    std::set<std::wstring> m_restartPlaces;               // upper-cased places the restart changes
};

// The folder's name part for a product code: characters a file name cannot
// hold, or that could leave the folder, replaced.
std::wstring JournalFolderName(const wchar_t* productCode);
// Withdraws from a restart's operations (source, target pairs as
// PendingFileRenameOperations holds them) those on `path` or below it that
// are not among `before` (what was there before the run), and the deletions
// of what they would have moved; false when none was.
bool WithdrawRestartOperations(std::vector<std::wstring>* pairs, const std::wstring& path,
                               const std::vector<std::wstring>& before = {});
