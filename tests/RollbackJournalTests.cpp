// The rollback journal: changes made through the services while it records
// are undone to the byte, by the run itself or by the next start after a
// kill, also from the middle of an undo that was itself cut short.
#include <gtest/gtest.h>
#include <windows.h>
#include <string>
#include <vector>
#include "MachineSnapshot.h"
#include "TestUtil.h"
#include "engine/RollbackJournal.h"
#include "services/ChangeJournal.h"
#include "services/FileServices.h"
#include "services/RegistryServices.h"

using namespace wbtest;

namespace {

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
    void TearDown() override {
        SetChangeJournal(nullptr);
        SetFileAttributesW((target + L"\\old.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
        const RegValueLocation top = Value(key, nullptr);
        DeleteRegistryKeyTree(&top);
        RemoveTree(CRollbackJournal::FolderFor(code.c_str()));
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
        if (Exists(CRollbackJournal::FolderFor(code.c_str()))) return ::testing::AssertionFailure() << "the journal stays";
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
    EXPECT_FALSE(Exists(CRollbackJournal::FolderFor(code.c_str())));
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
    const std::wstring file = CRollbackJournal::FolderFor(code.c_str()) + L"journal";
    ASSERT_TRUE(Exists(file));
    // An undo that was killed had undone the last change ("New" added) and
    // marked it; the kill then cut its next mark short.
    const RegValueLocation added = Value(key, L"New");
    ASSERT_EQ(DeleteRegistryValue(&added), WB_OK);
    wbjournal::Record done;
    done.kind = JOURNAL_DONE;
    done.fields = {wbjournal::NumberField(records - 1)};
    std::string tail = wbjournal::EncodeRecord(done);
    done.fields = {wbjournal::NumberField(records - 2)};
    const std::string cut = wbjournal::EncodeRecord(done);
    tail += cut.substr(0, cut.size() - 3);
    std::string bytes;
    ASSERT_TRUE(ReadFileBytes(file, &bytes));
    ASSERT_TRUE(WriteFileBytes(file, bytes + tail));

    bool found = false;
    EXPECT_EQ(CRollbackJournal::RecoverInterrupted(code.c_str(), &found), WB_OK);
    EXPECT_TRUE(found);
    EXPECT_TRUE(AsBefore());
    // Nothing left to undo the second time.
    EXPECT_EQ(CRollbackJournal::RecoverInterrupted(code.c_str(), &found), WB_OK);
    EXPECT_FALSE(found);
}

TEST_F(JournaledChanges, AJournalItsRunStillHoldsIsLeftToIt) {
    CRollbackJournal journal;
    ASSERT_EQ(journal.Begin(code.c_str()), WB_OK);
    SetChangeJournal(&journal);
    MakeChanges(&journal);
    bool found = true;
    EXPECT_EQ(CRollbackJournal::RecoverInterrupted(code.c_str(), &found), WB_OK);
    EXPECT_FALSE(found);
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
    EXPECT_TRUE(WithdrawRestartOperations(&pairs, p));
    const std::vector<std::wstring> kept = {L"\\??\\C:\\Prog\\app.dll.bak", L"", L"\\??\\C:\\Other\\x.dll", L""};
    EXPECT_EQ(pairs, kept);
    EXPECT_FALSE(WithdrawRestartOperations(&pairs, p));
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
