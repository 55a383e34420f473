// The rollback journal: changes made through the services while it records
// are undone to the byte, by the run itself or by the next start after a
// kill, also from the middle of an undo that was itself cut short.
#include <gtest/gtest.h>
#include <windows.h>
#include <functional>
#include <string>
#include <vector>
#include "MachineSnapshot.h"
#include "TestUtil.h"
#include "engine/JournalLocation.h"
#include "engine/JournalMac.h"
#include "engine/JournalTrust.h"
#include "engine/JournalUndo.h"
#include "engine/RollbackJournal.h"
#include "services/ChangeJournal.h"
#include "services/FileServices.h"
#include "services/PathPin.h"
#include "services/RegistryServices.h"
#include "support/SetupLog.h"

using namespace wbtest;

namespace {

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

struct FileState {
    DWORD attributes = 0;
    FILETIME written = {};
    bool operator==(const FileState& o) const {
        return attributes == o.attributes && CompareFileTime(&written, &o.written) == 0;
    }
};

FileState StateOf(const std::wstring& path) {
    FileState s;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        s.attributes = data.dwFileAttributes;
        s.written = data.ftLastWriteTime;
    }
    return s;
}

RegValueLocation Value(const std::wstring& key, const wchar_t* name) {
    RegValueLocation l;
    l.root = HKEY_CURRENT_USER;
    l.subKey = key.c_str();
    l.valueName = name;
    return l;
}

// A record added to a product's journal as the setup signs it: with the
// entry's key, after the last record's tag.
bool AppendSignedFor(const std::wstring& code, const std::wstring& file, wbjournal::Record record) {
    JournalEntry entry;
    std::string bytes;
    if (ReadJournalEntry(code.c_str(), &entry) != WB_OK || !ReadFileBytes(file, &bytes)) return false;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto spans = wbjournal::IndexRecords(data, bytes.size(), nullptr);
    wbjournal::Record last;
    if (spans.empty() || !wbjournal::ReadRecord(data, bytes.size(), spans.back(), &last) || last.fields.empty())
        return false;
    std::string tag;
    if (!journalmac::Tag(entry.key, last.fields.back(), wbjournal::EncodeRecord(record), &tag)) return false;
    record.fields.push_back(tag);
    return WriteFileBytes(file, bytes + wbjournal::EncodeRecord(record));
}

// A folder and a registry key with something of each kind in them, and the
// changes an install list makes to such things, made through the services.
class JournaledChanges : public ::testing::Test {
protected:
    void SetUp() override {
        code = UniqueName(L"{WbRollbackTest-") + L"}";
        key = L"Software\\" + UniqueName(L"WbRollbackTest_");
        src = dir / L"src";
        target = dir / L"target";
        for (const wchar_t* f : {L"src", L"src\\tree", L"src\\tree\\sub", L"target", L"target\\tree"})
            CreateDirectoryW((dir / f).c_str(), nullptr);
        WriteFileBytes(src + L"\\a.txt", "new bytes");
        WriteFileBytes(src + L"\\tree\\one.txt", "one");
        WriteFileBytes(src + L"\\tree\\sub\\two.txt", "two");
        WriteFileBytes(target + L"\\old.txt", "the old bytes");
        WriteFileBytes(target + L"\\tree\\one.txt", "the old one");
        WriteFileBytes(target + L"\\tree\\keep.txt", "kept");
        // An old file with a time and attributes of its own.
        {
            CFileHandle f(CreateFileW((target + L"\\old.txt").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                      0, nullptr));
            FILETIME t = {0x12345678, 0x01C00000};
            SetFileTime(f.Get(), nullptr, nullptr, &t);
        }
        SetFileAttributesW((target + L"\\old.txt").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
        const std::wstring goneKey = key + L"\\Gone";
        const RegValueLocation old = Value(key, L"Old"), gone = Value(goneKey, L"v");
        WriteRegistryString(&old, L"before");
        WriteRegistryDword(&gone, 1);
        before = Machine();
        oldState = StateOf(target + L"\\old.txt");
    }
    bool AppendSigned(const std::wstring& file, const wbjournal::Record& record) const {
        return AppendSignedFor(code, file, record);
    }
    void TearDown() override {
        SetChangeJournal(nullptr);
        SetFileAttributesW((target + L"\\old.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
        const RegValueLocation top = Value(key, nullptr);
        DeleteRegistryKeyTree(&top);
        const std::wstring folder = CRollbackJournal::FolderOf(code.c_str());
        if (!folder.empty()) RemoveTree(folder);
        RemoveJournalEntry(code.c_str());
    }
    Snapshot Machine() const {
        Snapshot s;
        AddFileTree(target, &s);
        AddRegistryTree(HKEY_CURRENT_USER, key, 0, L"hkcu:", &s);
        return s;
    }
    // The changes, each recorded first as the actions do.
    void MakeChanges(IChangeJournal* journal) {
        ASSERT_EQ(CreateDirectoryPath((target + L"\\new\\deep\\").c_str()), WB_OK);
        ASSERT_EQ(CopyFileReplacing((src + L"\\a.txt").c_str(), (target + L"\\new\\deep\\a.txt").c_str(), 0, nullptr), WB_OK);
        ASSERT_EQ(CopyFileReplacing((src + L"\\a.txt").c_str(), (target + L"\\old.txt").c_str(), 0, nullptr), WB_OK);
        ASSERT_EQ(CopyDirectoryTree((src + L"\\tree").c_str(), (target + L"\\tree").c_str()), WB_OK);
        ASSERT_EQ(journal->SaveFile((target + L"\\tree\\keep.txt").c_str(), false), WB_OK);  // a DelFile
        ASSERT_EQ(DeleteFileForced((target + L"\\tree\\keep.txt").c_str(), nullptr), WB_OK);
        const RegValueLocation old = Value(key, L"Old"), added = Value(key, L"New");
        const std::wstring deeper = key + L"\\Made\\Deeper", gone = key + L"\\Gone";
        const RegValueLocation made = Value(deeper, L"x"), goneKey = Value(gone, nullptr);
        ASSERT_EQ(journal->SaveRegistryValue(HKEY_CURRENT_USER, key.c_str(), L"Old", 0), WB_OK);
        ASSERT_EQ(WriteRegistryString(&old, L"after"), WB_OK);
        ASSERT_EQ(journal->SaveRegistryValue(HKEY_CURRENT_USER, deeper.c_str(), L"x", 0), WB_OK);
        ASSERT_EQ(WriteRegistryDword(&made, 7), WB_OK);
        ASSERT_EQ(journal->SaveRegistryKey(HKEY_CURRENT_USER, gone.c_str(), 0, true), WB_OK);
        ASSERT_EQ(DeleteRegistryKeyTree(&goneKey), WB_OK);
        // The key's default value, which has an empty name.
        const RegValueLocation byDefault = Value(key, L"");
        ASSERT_EQ(journal->SaveRegistryValue(HKEY_CURRENT_USER, key.c_str(), L"", 0), WB_OK);
        ASSERT_EQ(WriteRegistryString(&byDefault, L"default"), WB_OK);
        ASSERT_EQ(journal->SaveRegistryValue(HKEY_CURRENT_USER, key.c_str(), L"New", 0), WB_OK);
        ASSERT_EQ(WriteRegistryString(&added, L"added"), WB_OK);
        EXPECT_NE(Machine(), before);
    }
    ::testing::AssertionResult AsBefore() const {
        const Snapshot now = Machine();
        if (now != before) return ::testing::AssertionFailure() << Differences(before, now);
        if (!(StateOf(target + L"\\old.txt") == oldState))
            return ::testing::AssertionFailure() << "old.txt lost its time or attributes";
        if (!CRollbackJournal::FolderOf(code.c_str()).empty()) return ::testing::AssertionFailure() << "the journal stays";
        return ::testing::AssertionSuccess();
    }

    TempDir dir;
    std::wstring code, key, src, target;
    Snapshot before;
    FileState oldState;
};

}  // namespace

TEST_F(JournaledChanges, UndoPutsEveryChangeBackAndRemovesTheJournal) {
    CRollbackJournal journal;
    ASSERT_EQ(journal.Begin(code.c_str()), WB_OK);
    SetChangeJournal(&journal);
    MakeChanges(&journal);
    SetChangeJournal(nullptr);
    // The replaced file went into the journal by a rename: no copy of its bytes.
    EXPECT_EQ(journal.Undo(), WB_OK);
    EXPECT_TRUE(AsBefore());
}

// A file the run made in a folder that a later element removes whole, then
// made again there: the folder comes back as it was, without the file.
TEST_F(JournaledChanges, AFolderRemovedAfterTheRunWroteInItComesBackAsItWas) {
    CRollbackJournal journal;
    ASSERT_EQ(journal.Begin(code.c_str()), WB_OK);
    SetChangeJournal(&journal);
    const std::wstring tree = target + L"\\tree", made = tree + L"\\made.txt", source = src + L"\\a.txt";
    ASSERT_EQ(CopyFileReplacing(source.c_str(), made.c_str(), 0, nullptr), WB_OK);
    ASSERT_EQ(journal.SaveFolder(tree.c_str()), WB_OK);  // a DelDir
    ASSERT_EQ(DeleteDirectoryTree(tree.c_str(), nullptr), WB_OK);
    ASSERT_EQ(CreateDirectoryPath((tree + L"\\").c_str()), WB_OK);
    ASSERT_EQ(CopyFileReplacing(source.c_str(), made.c_str(), 0, nullptr), WB_OK);
    SetChangeJournal(nullptr);
    EXPECT_EQ(journal.Undo(), WB_OK);
    EXPECT_TRUE(AsBefore());
}

TEST_F(JournaledChanges, SuccessKeepsTheChangesAndRemovesTheJournal) {
    CRollbackJournal journal;
    ASSERT_EQ(journal.Begin(code.c_str()), WB_OK);
    SetChangeJournal(&journal);
    MakeChanges(&journal);
    journal.Discard();
    EXPECT_EQ(ChangeJournal(), nullptr);
    EXPECT_TRUE(CRollbackJournal::FolderOf(code.c_str()).empty());
    std::string bytes;
    EXPECT_TRUE(ReadFileBytes(target + L"\\old.txt", &bytes) && bytes == "new bytes");
}

// A kill leaves the journal (and a record cut short at its end); the next
// start undoes it, passing over the steps an earlier undo marked done.
TEST_F(JournaledChanges, TheNextStartUndoesAKilledRunFromWhereItsUndoStopped) {
    uint32_t records = 0;
    {
        CRollbackJournal journal;
        ASSERT_EQ(journal.Begin(code.c_str()), WB_OK);
        SetChangeJournal(&journal);
        MakeChanges(&journal);
        SetChangeJournal(nullptr);
        records = journal.RecordCount();
    }  // killed: nothing removed
    const std::wstring file = CRollbackJournal::FileOf(code.c_str());
    ASSERT_TRUE(Exists(file));
    // An undo that was killed had undone the last change ("New" added) and
    // marked it; the kill then cut its next mark short.
    const RegValueLocation added = Value(key, L"New");
    ASSERT_EQ(DeleteRegistryValue(&added), WB_OK);
    wbjournal::Record done;
    done.kind = JOURNAL_DONE;
    done.fields = {wbjournal::NumberField(records - 1)};
    ASSERT_TRUE(AppendSigned(file, done));
    done.fields = {wbjournal::NumberField(records - 2)};
    ASSERT_TRUE(AppendSigned(file, done));
    std::string cut;
    ASSERT_TRUE(ReadFileBytes(file, &cut));
    ASSERT_TRUE(WriteFileBytes(file, cut.substr(0, cut.size() - 3)));

    JournalRecovery recovery;
    EXPECT_EQ(CRollbackJournal::RecoverInterrupted(code.c_str(), &recovery), WB_OK);
    EXPECT_TRUE(recovery.found && recovery.undone);
    EXPECT_TRUE(AsBefore());
    // Nothing left to undo the second time.
    EXPECT_EQ(CRollbackJournal::RecoverInterrupted(code.c_str(), &recovery), WB_OK);
    EXPECT_FALSE(recovery.found);
}

TEST_F(JournaledChanges, AJournalItsRunStillHoldsIsLeftToIt) {
    CRollbackJournal journal;
    ASSERT_EQ(journal.Begin(code.c_str()), WB_OK);
    SetChangeJournal(&journal);
    MakeChanges(&journal);
    JournalRecovery recovery;
    EXPECT_EQ(CRollbackJournal::RecoverInterrupted(code.c_str(), &recovery), WB_OK);
    EXPECT_FALSE(recovery.found || recovery.pending);
    EXPECT_NE(Machine(), before) << "a running setup's changes stay";
    SetChangeJournal(nullptr);
    EXPECT_EQ(journal.Undo(), WB_OK);
    EXPECT_TRUE(AsBefore());
}

TEST(RollbackJournal, RestartOperationsAreWithdrawnOnlyForTheirPath) {
    const std::wstring p = L"C:\\Prog\\app.dll";
    std::vector<std::wstring> pairs = {
        L"\\??\\C:\\Prog\\app.dll", L"",                                         // deletion of the path: withdrawn
        L"\\??\\C:\\Prog\\app.dll_Discard_1", L"!\\??\\C:\\Prog\\app.dll",       // the swap: withdrawn
        L"\\??\\C:\\PROG\\APP.DLL", L"\\??\\C:\\Windows\\Temp\\_@1.tmp",        // parked (any case): withdrawn
        L"\\??\\C:\\Windows\\Temp\\_@1.tmp", L"",                               // and the parked file's deletion
        L"\\??\\C:\\Prog\\app.dll.bak", L"",                                     // another file: kept
        L"\\??\\C:\\Other\\x.dll", L"",                                          // kept
    };
    // Another program's operation on the path, there before the run: kept.
    const std::vector<std::wstring> before = {L"\\??\\C:\\Prog\\app.dll", L"\\??\\C:\\Prog\\app.old"};
    pairs.insert(pairs.end(), before.begin(), before.end());
    EXPECT_TRUE(WithdrawRestartOperations(&pairs, p, before));
    const std::vector<std::wstring> kept = {L"\\??\\C:\\Prog\\app.dll.bak", L"", L"\\??\\C:\\Other\\x.dll", L"",
                                            before[0], before[1]};
    EXPECT_EQ(pairs, kept);
    EXPECT_FALSE(WithdrawRestartOperations(&pairs, p, before));
}

TEST(RollbackJournal, FolderNamesStayInTheirFolder) {
    EXPECT_EQ(JournalFolderName(L"{7D3B2A10-5C1E-4F7A-9E2D-3B4C5D6E7F80}"), L"{7D3B2A10-5C1E-4F7A-9E2D-3B4C5D6E7F80}");
    EXPECT_EQ(JournalFolderName(L"..\\..\\Windows"), L"______Windows");
    EXPECT_EQ(JournalFolderName(L""), L"_");
    EXPECT_EQ(JournalFolderName(std::wstring(300, L'a').c_str()).size(), 64u);
}

// The keys a .reg file names, whatever its encoding; a whole hive has no
// state the journal could keep, so the file is refused.
TEST(RollbackJournal, RegFileKeyNamesInEachEncoding) {
    TempDir dir;
    const std::wstring text = L"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\WbA]\r\n"
                              L"\"v\"=\"[not a key]\"\r\n  [HKEY_CURRENT_USER\\Software\\WbB\\C] \r\n"
                              L"[-HKEY_CLASSES_ROOT\\WbD]\r\n";
    std::string utf16 = "\xFF\xFE";
    utf16.append(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    WriteFileBytes(dir / L"u.reg", utf16);
    WriteFileBytes(dir / L"a.reg", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\WbA]\n\"v\"=dword:00000001\n");
    WriteFileBytes(dir / L"hive.reg", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE]\n");
    WriteFileBytes(dir / L"unknown.reg", "REGEDIT4\n\n[HKLM\\SOFTWARE\\WbA]\n");
    std::vector<RegFileKey> keys;
    ASSERT_TRUE(RegFileKeyNames((dir / L"u.reg").c_str(), &keys));
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_TRUE(keys[0].root == HKEY_LOCAL_MACHINE && keys[0].subKey == L"SOFTWARE\\WbA" && !keys[0].removed);
    EXPECT_TRUE(keys[1].root == HKEY_CURRENT_USER && keys[1].subKey == L"Software\\WbB\\C" && !keys[1].removed);
    EXPECT_TRUE(keys[2].root == HKEY_CLASSES_ROOT && keys[2].subKey == L"WbD" && keys[2].removed);
    ASSERT_TRUE(RegFileKeyNames((dir / L"a.reg").c_str(), &keys));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].subKey, L"SOFTWARE\\WbA");
    EXPECT_FALSE(RegFileKeyNames((dir / L"hive.reg").c_str(), &keys));
    EXPECT_FALSE(RegFileKeyNames((dir / L"unknown.reg").c_str(), &keys));
    EXPECT_FALSE(RegFileKeyNames((dir / L"missing.reg").c_str(), &keys));
}

// Whose journal is followed: only one whose folder is shown to be the
// program's (where its volume keeps rights) or whose records the program
// signed; one that cannot be shown so is left for an administrator.
TEST(JournalTrust, WhichJournalsAreFollowed) {
    struct Row { bool exists, plain, ours, protectedWhenMade, signedRecords; JournalTrust expected; };
    const Row rows[] = {
        {true, true, true, true, true, JOURNAL_REPLAY},
        {true, true, true, true, false, JOURNAL_REPLAY},     // a protected folder (Windows XP: no signatures)
        {true, true, false, false, true, JOURNAL_REPLAY},    // a volume without rights: the signatures show it
        {true, true, false, true, true, JOURNAL_LEAVE},      // its rights were changed since: reported, never deleted
        {true, true, false, false, false, JOURNAL_LEAVE},    // nothing shows whose it is
        {true, false, false, true, true, JOURNAL_LEAVE},     // a file or a link at its name
        {true, false, false, false, true, JOURNAL_LEAVE},
        {false, false, false, true, true, JOURNAL_FORGET},   // gone
    };
    for (const Row& r : rows) {
        JournalFolderFacts facts;
        facts.exists = r.exists;
        facts.plainFolder = r.plain;
        facts.carriesOurDescriptor = r.ours;
        const wchar_t* why = nullptr;
        EXPECT_EQ(DecideJournalTrust(facts, r.protectedWhenMade, r.signedRecords, &why), r.expected)
            << r.exists << r.plain << r.ours << r.protectedWhenMade << r.signedRecords;
        EXPECT_TRUE(why && (r.expected == JOURNAL_REPLAY) == (*why == 0));
    }
}

TEST(JournalTrust, RecordsNameOnlyPlacesARunWrites) {
    struct Row { const wchar_t* path; bool plain; };
    const Row rows[] = {
        {L"C:\\Program Files\\WbSample\\a.dll", true},
        {L"C:\\Program Files\\WbSample\\\\a.dll", true},  // a doubled backslash, as scripts write them
        {L"\\\\server\\share\\a.dll", true},
        {L"C:/Program Files/WbSample/a.dll", true},
        {L"C:\\Program Files\\..\\Windows\\a.dll", false},
        {L"C:\\Program Files\\.\\a.dll", false},
        {L"C:\\a/../../Windows", false},
        {L"\\\\?\\C:\\Windows\\a.dll", false},
        {L"\\\\.\\PhysicalDrive0", false},
        {L"C:\\a.dll:stream", false},
        {L"a.dll", false},
        {L"", false},
    };
    for (const Row& r : rows) EXPECT_EQ(IsPlainFullPath(r.path), r.plain) << Narrow(r.path);
    for (const wchar_t* bad : {L"..\\..\\Windows\\evil", L"a\\b", L"a/b", L"..", L"", L"x:y"})
        EXPECT_FALSE(IsPlainTaskName(bad)) << Narrow(bad);
    EXPECT_TRUE(IsPlainTaskName(L"WbSample Update Check"));
    const std::wstring folder = L"C:\\ProgramData\\WbSetupRollback_0123456789ABCDEF\\";
    EXPECT_TRUE(IsJournalBackup(folder + L"b12", folder));
    EXPECT_TRUE(IsJournalBackup(L"c:\\programdata\\wbsetuprollback_0123456789abcdef\\d3", folder));
    EXPECT_FALSE(IsJournalBackup(folder + L"..\\..\\Windows\\a.dll", folder));
    EXPECT_FALSE(IsJournalBackup(L"C:\\Users\\Public\\b12", folder));
    EXPECT_FALSE(IsJournalBackup(folder, folder));
    wbjournal::Record saved;
    saved.kind = JOURNAL_FILE_SAVED;
    saved.fields = {JournalField(L"C:\\App\\a.dll"), JournalField(L"C:\\Users\\Public\\planted")};
    EXPECT_FALSE(RecordNamesPlainPaths(saved, folder)) << "a backup outside the journal";
    saved.fields[1] = JournalField(folder + L"b3");
    EXPECT_TRUE(RecordNamesPlainPaths(saved, folder));
    wbjournal::Record side;
    side.kind = JOURNAL_RESTORE_SIDE;
    side.fields = {JournalField(L"C:\\App\\a.dll"), JournalField(L"C:\\App\\a.dll.WbRestore_00000001"), "id"};
    EXPECT_TRUE(RecordNamesPlainPaths(side, folder));
    side.fields[1] = JournalField(L"C:\\Windows\\a.dll");
    EXPECT_FALSE(RecordNamesPlainPaths(side, folder)) << "a side file away from its place";
}

// A kept file goes back from its backup, or from a side file only when this
// undo made it and it is still that backup; nothing planted beside the place
// is ever used.
TEST(JournalTrust, SideFilesAreOnlyTheUndosOwn) {
    struct Row { bool backup, recorded, exists, same, safe; RestoreStep expected; };
    const Row rows[] = {
        {true, false, false, false, false, RESTORE_MOVE_BACK},
        {true, true, true, true, true, RESTORE_MOVE_BACK},
        {false, true, true, true, true, RESTORE_SCHEDULE_SIDE},
        {false, false, true, false, true, RESTORE_NOTHING},   // a side file nobody recorded: planted
        {false, true, true, false, true, RESTORE_NOTHING},    // recorded, but swapped for another file
        {false, true, false, false, true, RESTORE_NOTHING},   // already in place
        {false, true, true, true, false, RESTORE_NOTHING},    // a place ordinary users can redirect
        {false, false, false, false, false, RESTORE_NOTHING},
    };
    for (const Row& r : rows) {
        RestoreFacts f;
        f.backupExists = r.backup;
        f.sideRecorded = r.recorded;
        f.sideExists = r.exists;
        f.sideIsTheBackup = r.same;
        f.restartSafe = r.safe;
        EXPECT_EQ(DecideRestore(f), r.expected) << r.backup << r.recorded << r.exists << r.same << r.safe;
    }
    EXPECT_TRUE(MayRestoreThroughSide(true, true));
    EXPECT_FALSE(MayRestoreThroughSide(false, true));
    EXPECT_FALSE(MayRestoreThroughSide(true, false));
    EXPECT_TRUE(StillAsTheRunLeftIt(false, "", "anything"));
    EXPECT_TRUE(StillAsTheRunLeftIt(true, "F1", "F1"));
    EXPECT_FALSE(StillAsTheRunLeftIt(true, "F1", "F2"));
    EXPECT_FALSE(StillAsTheRunLeftIt(true, "", "F1")) << "made after the run removed it";
}

// A replaced file the journal could not keep (its holder shares nothing):
// the undo never takes a file planted beside it for it, and leaves nothing
// for the restart.
TEST_F(JournaledChanges, AReplacedFileIsNeverPutBackFromAFilePlantedBesideIt) {
    const std::wstring file = target + L"\\held.txt";
    ASSERT_TRUE(WriteFileBytes(file, "the holder's"));
    CRollbackJournal journal;
    ASSERT_EQ(journal.Begin(code.c_str()), WB_OK);
    const std::vector<std::wstring> pendingBefore = PendingRenames();
    {
        CFileHandle holder(CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(holder.Valid());
        EXPECT_NE(journal.SaveFile(file.c_str(), false), WB_OK);
    }
    for (const wchar_t* side : {L".WbRestore", L".WbRestore_00000001"})
        ASSERT_TRUE(WriteFileBytes(file + side, "planted"));
    EXPECT_EQ(journal.Undo(), WB_OK);
    std::string bytes;
    EXPECT_TRUE(ReadFileBytes(file, &bytes) && bytes == "the holder's");
    EXPECT_EQ(PendingRenames(), pendingBefore);
    EXPECT_TRUE(Exists(file + L".WbRestore") && Exists(file + L".WbRestore_00000001"));
}

// What was changed after the run (a file and a value an administrator
// edited) stays as changed, and the log says so; the rest is undone.
TEST_F(JournaledChanges, AnUndoLeavesWhatWasChangedAfterTheRun) {
    const std::wstring log = dir / L"undo.log";
    {
        CRollbackJournal journal;
        ASSERT_EQ(journal.Begin(code.c_str()), WB_OK);
        SetChangeJournal(&journal);
        MakeChanges(&journal);
        SetChangeJournal(nullptr);
        journal.Settle();
    }  // killed
    ASSERT_TRUE(WriteFileBytes(target + L"\\old.txt", "the administrator's edit"));
    const RegValueLocation old = Value(key, L"Old");
    ASSERT_EQ(WriteRegistryString(&old, L"the administrator's"), WB_OK);
    ASSERT_TRUE(OpenSetupLog(log.c_str(), false));
    JournalRecovery recovery;
    EXPECT_EQ(CRollbackJournal::RecoverInterrupted(code.c_str(), &recovery), WB_OK);
    CloseSetupLog();
    EXPECT_TRUE(recovery.undone);
    std::string bytes, text;
    EXPECT_TRUE(ReadFileBytes(target + L"\\old.txt", &bytes) && bytes == "the administrator's edit");
    wchar_t value[64] = L"";
    DWORD length = 64;
    EXPECT_EQ(ReadRegistryString(&old, value, &length), WB_OK);
    EXPECT_STREQ(value, L"the administrator's");
    EXPECT_FALSE(Exists(target + L"\\new")) << "what nobody changed is undone";
    const RegValueLocation added = Value(key, L"New");
    EXPECT_NE(ReadRegistryString(&added, value, &(length = 64)), WB_OK);
    ASSERT_TRUE(ReadFileBytes(log, &text));
    EXPECT_NE(text.find("left as it was changed after the run: " + Narrow(target) + "\\old.txt"), std::string::npos) << text;
    EXPECT_NE(text.find("left as it was changed after the run: registry"), std::string::npos) << text;
    EXPECT_TRUE(CRollbackJournal::FolderOf(code.c_str()).empty());
}

// A place the run noted and then changed again in an element that was killed
// (a file written over, a key a registration added to) is the run's, and is
// undone like any place in change.
TEST_F(JournaledChanges, AKillInAnElementThatChangesANotedPlaceAgainIsUndone) {
    const std::wstring made = target + L"\\made.txt", deeper = key + L"\\Made\\Deeper";
    {
        CRollbackJournal journal;
        ASSERT_EQ(journal.Begin(code.c_str()), WB_OK);
        SetChangeJournal(&journal);
        journal.BeginElement();
        ASSERT_EQ(CopyFileReplacing((src + L"\\a.txt").c_str(), made.c_str(), 0, nullptr), WB_OK);
        const RegValueLocation x = Value(deeper, L"x");
        ASSERT_EQ(journal.SaveRegistryValue(HKEY_CURRENT_USER, deeper.c_str(), L"x", 0), WB_OK);
        ASSERT_EQ(WriteRegistryDword(&x, 1), WB_OK);
        journal.Settle();
        journal.BeginElement();  // killed during this element
        ASSERT_EQ(CopyFileReplacing((src + L"\\tree\\one.txt").c_str(), made.c_str(), 0, nullptr), WB_OK);
        const RegValueLocation unjournaled = Value(key + L"\\Made\\ByItsRegistration", L"y");
        ASSERT_EQ(WriteRegistryDword(&unjournaled, 2), WB_OK);
        SetChangeJournal(nullptr);
    }
    JournalRecovery recovery;
    EXPECT_EQ(CRollbackJournal::RecoverInterrupted(code.c_str(), &recovery), WB_OK);
    EXPECT_TRUE(recovery.undone);
    EXPECT_TRUE(AsBefore());
}

// Recovery of a product's journal that is not shown to be the program's:
// nothing in it is done, nothing is deleted or left for the restart, and it
// is reported (or, gone, forgotten).
TEST_F(JournaledChanges, RecoveryFollowsOnlyAJournalShownToBeOurs) {
    const std::wstring victim = dir / L"victim.txt";
    wbjournal::Record forged;
    forged.kind = JOURNAL_FILE_NEW;
    forged.fields = {JournalField(victim)};
    const std::string forgedBytes =
        wbjournal::EncodeRecord([] { wbjournal::Record b; b.kind = JOURNAL_BEGIN; return b; }()) +
        wbjournal::EncodeRecord(forged);
    struct Row {
        const char* name;
        // Makes what stands at the entry's folder; returns that folder.
        std::function<std::wstring(const std::wstring& base, JournalEntry* entry)> make;
        bool pending, entryStays;
    };
    const std::string key(32, 'k');
    const Row rows[] = {
        {"a file at the folder's name",
         [](const std::wstring& base, JournalEntry*) { WriteFileBytes(base, "x"); return base + L"\\"; }, true, true},
        {"a link at the folder's name",
         [&](const std::wstring& base, JournalEntry*) {
             CreateDirectoryW((base + L"_target").c_str(), nullptr);
             WriteFileBytes(base + L"_target\\journal", forgedBytes);
             CreateSymbolicLinkW(base.c_str(), (base + L"_target").c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY);
             return base + L"\\";
         }, true, true},
        {"a folder whose rights changed since it was made",
         [&](const std::wstring& base, JournalEntry* e) {
             CreateDirectoryW(base.c_str(), nullptr);
             WriteFileBytes(base + L"\\journal", forgedBytes);
             e->protectedWhenMade = true;
             return base + L"\\";
         }, true, true},
        {"unsigned records where nothing else shows whose they are",
         [&](const std::wstring& base, JournalEntry* e) {
             CreateDirectoryW(base.c_str(), nullptr);
             WriteFileBytes(base + L"\\journal", forgedBytes);
             e->key.clear();
             return base + L"\\";
         }, true, true},
        {"records whose signatures fail",
         [&](const std::wstring& base, JournalEntry*) {
             CreateDirectoryW(base.c_str(), nullptr);
             WriteFileBytes(base + L"\\journal", forgedBytes);
             return base + L"\\";
         }, false, false},
        {"a folder that is gone", [](const std::wstring& base, JournalEntry*) { return base + L"\\"; }, false, false},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(WriteFileBytes(victim, "the victim"));
        JournalEntry entry;
        entry.key = key;
        const std::wstring base = dir / (L"journal" + std::to_wstring(++n));
        entry.folder = r.make(base, &entry);
        const DWORD attributes = GetFileAttributesW(base.c_str());
        if (std::string(r.name).find("link") != std::string::npos &&
            (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
            // As DeleteDirectoryTreeNeverFollowsALink: a system that shows no link here cannot have this row.
            RecordProperty("no_link_row", GetLastError() + 0);
            continue;
        }
        ASSERT_EQ(WriteJournalEntry(code.c_str(), entry), WB_OK);
        const std::vector<std::wstring> pendingBefore = PendingRenames();
        JournalRecovery recovery;
        const WBRESULT r1 = CRollbackJournal::RecoverInterrupted(code.c_str(), &recovery);
        EXPECT_EQ(r1, r.pending ? ERR_JOURNAL_PENDING : WB_OK);
        EXPECT_EQ(recovery.pending, r.pending);
        EXPECT_TRUE(Exists(victim)) << "a forged record was followed";
        EXPECT_EQ(PendingRenames(), pendingBefore);
        EXPECT_EQ(!CRollbackJournal::FolderOf(code.c_str()).empty(), r.entryStays);
        if (r.pending) {
            EXPECT_EQ(recovery.folder, entry.folder);
            EXPECT_FALSE(recovery.reason.empty());
            // And no new run with rollback starts over it: it says where it is.
            CRollbackJournal next;
            JournalRecovery pending;
            EXPECT_EQ(next.Begin(code.c_str(), &pending), ERR_JOURNAL_PENDING);
            EXPECT_EQ(pending.folder, entry.folder);
            EXPECT_FALSE(next.Active());
        }
        RemoveJournalEntry(code.c_str());
    }
}

// The undo runs a component's registration tool only on the bytes the run
// registered: a file swapped in since is never run, and one that was there
// before the run is registered again only where no ordinary user can put one
// (never under Wine, whose folders show no such rights).
TEST_F(JournaledChanges, RegistrationIsUndoneOnlyOnTheRunsOwnComponent) {
    const std::wstring component = target + L"\\comp.dll", log = dir / L"undo.log";
    ASSERT_TRUE(WriteFileBytes(component, "the run's component"));
    CRollbackJournal journal;
    ASSERT_EQ(journal.Begin(code.c_str()), WB_OK);
    ASSERT_EQ(journal.NoteRegistration(component.c_str(), 0, false), WB_OK);
    ASSERT_TRUE(WriteFileBytes(component, "a user's component"));
    ASSERT_TRUE(OpenSetupLog(log.c_str(), false));
    EXPECT_EQ(journal.Undo(), WB_OK);
    CloseSetupLog();
    std::string text;
    ASSERT_TRUE(ReadFileBytes(log, &text));
    EXPECT_NE(text.find("is not the one the run registered"), std::string::npos) << text;
    EXPECT_TRUE(CRollbackJournal::FolderOf(code.c_str()).empty());
}

// Paths are journaled as full paths: a script's ".." is resolved before the
// change is made, so the undo finds the place; a device path is refused.
TEST_F(JournaledChanges, PathsAreJournaledResolved) {
    CRollbackJournal journal;
    ASSERT_EQ(journal.Begin(code.c_str()), WB_OK);
    const std::wstring made = target + L"\\made.txt";
    ASSERT_EQ(journal.NoteNewFile((target + L"\\tree\\..\\made.txt").c_str()), WB_OK);
    ASSERT_TRUE(WriteFileBytes(made, "made"));
    EXPECT_EQ(journal.NoteNewFile((L"\\\\?\\" + made).c_str()), ERR_INVALID_PARAMETER);
    // Noted once, whatever the spelling: the place is covered.
    const uint32_t records = journal.RecordCount();
    EXPECT_EQ(journal.NoteNewFile(made.c_str()), WB_OK);
    journal.Settle();
    const uint32_t settled = journal.RecordCount();
    journal.Settle();
    EXPECT_EQ(journal.RecordCount(), settled) << "a place that did not change is not noted again";
    EXPECT_EQ(records + 1, settled);
    EXPECT_EQ(journal.Undo(), WB_OK);
    EXPECT_FALSE(Exists(made));
}

TEST(PathPin, FoldersOnAPath) {
    struct Row { const wchar_t* path; std::vector<std::wstring> folders; };
    const Row rows[] = {
        {L"C:\\a\\b\\c.txt", {L"C:\\a", L"C:\\a\\b"}},
        {L"C:\\a\\b\\", {L"C:\\a"}},
        {L"C:\\a\\\\b/c.txt", {L"C:\\a", L"C:\\a\\\\b"}},
        {L"C:\\c.txt", {}},
        {L"\\\\server\\share\\a\\c.txt", {L"\\\\server\\share\\a"}},
        {L"\\\\?\\C:\\a\\c.txt", {}},
        {L"relative\\c.txt", {}},
    };
    for (const Row& r : rows) EXPECT_EQ(FoldersOnPath(r.path), r.folders) << Narrow(r.path);
}

// While a path is pinned its folders cannot be renamed away (and a junction
// put in their place); released, they can.
TEST(PathPin, HeldFoldersCannotBeSwapped) {
    TempDir dir;
    const std::wstring folder = dir / L"held", file = folder + L"\\inner\\f.txt";
    ASSERT_EQ(CreateDirectoryPath((folder + L"\\inner\\").c_str()), WB_OK);
    {
        CPinnedFolders pin;
        ASSERT_EQ(pin.Pin(file), WB_OK);
        {
            // Windows refuses delete access to a folder others hold without delete sharing; a system that grants it
            // (Wine) cannot show this test.
            CFileHandle probe(CreateFileW(folder.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
            if (probe.Valid()) GTEST_SKIP() << "this system does not enforce sharing on folders";
        }
        EXPECT_FALSE(MoveFileExW(folder.c_str(), (dir / L"moved").c_str(), 0));
        EXPECT_FALSE(MoveFileExW((folder + L"\\inner").c_str(), (dir / L"moved").c_str(), 0));
        // A path beside it keeps what the two share.
        ASSERT_EQ(pin.Pin(folder + L"\\g.txt"), WB_OK);
        EXPECT_TRUE(MoveFileExW((folder + L"\\inner").c_str(), (folder + L"\\inner2").c_str(), 0));
        EXPECT_FALSE(MoveFileExW(folder.c_str(), (dir / L"moved").c_str(), 0));
    }
    EXPECT_TRUE(MoveFileExW(folder.c_str(), (dir / L"moved").c_str(), 0));
}

TEST(PathPin, OnlyFoldersThatAreThereArePinned) {
    TempDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / L"file", "x"));
    CPinnedFolders pin;
    EXPECT_EQ(pin.Pin(dir / L"inner.txt"), WB_OK);
    EXPECT_NE(pin.Pin(dir / L"missing\\f.txt"), WB_OK);
    EXPECT_EQ(pin.Pin(dir / L"file\\f.txt"), ERROR_CANT_ACCESS_FILE) << "a file on the way is no folder";
    EXPECT_NE(pin.Pin(L"relative\\f.txt"), WB_OK);
}

// What a folder's listing says of its files is what each file's own look-up
// says: the notes of a folder copy and its undo may read either way.
TEST(JournalTrust, AFolderReadOnceNotesEachFileAsItsOwnLookUp) {
    TempDir dir;
    ASSERT_EQ(CreateDirectoryPath((dir / L"a\\b\\").c_str()), WB_OK);
    const std::vector<std::wstring> paths = {dir / L"one.txt", dir / L"a\\Two.txt", dir / L"a\\b\\three.bin",
                                             dir / L"a\\missing.txt", dir / L"a\\b"};
    ASSERT_TRUE(WriteFileBytes(paths[0], "1") && WriteFileBytes(paths[1], "22") && WriteFileBytes(paths[2], std::string(5000, 'x')));
    const std::vector<std::string> prints = FileFingerprints(paths);
    ASSERT_EQ(prints.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(prints[i], FileFingerprint(paths[i])) << Narrow(paths[i]);
    EXPECT_FALSE(prints[0].empty());
    EXPECT_TRUE(prints[3].empty() && prints[4].empty()) << "nothing, or a folder, has no note";
}
