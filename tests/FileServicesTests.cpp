/*
 * Exercises creating, copying, replacing and deleting files on a real disk, and compares both the
 * returned code and what is left in the folder afterwards. Replacing or deleting a file in use can
 * register work for the next restart, so the fixture takes a snapshot of the machine's pending
 * renames before a test and writes it back after. Some tests install hooks through free functions,
 * such as movable sources, a package, a journal or a parking place, and withdraw them again so
 * that later tests start without them. Where the outcome depends on the system, a test accepts
 * either result or skips itself.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlwapi.h>
#include <map>
#include <string>
#include <vector>
#include "TestUtil.h"
#include "services/ChangeJournal.h"
#include "services/FileServices.h"
#include "services/FileVersion.h"
#include "support/SystemInfo.h"

using namespace wbtest;

namespace {

// Restores the restart-rename list, so no test leaves work for a later server restart.
class PendingRenameGuard : public ::testing::Test {
protected:
    void SetUp() override { m_before = Snapshot(); }
    // gtest calls this even when an ASSERT has ended the test body early, so a failed test gives
    // the list back too.
    void TearDown() override { Restore(m_before); }
    // Each string is followed by its own null, empty ones included. An empty string is the second
    // half of a deletion pair, so dropping it would shift every later pair by one and turn
    // deletions into moves.
    static std::wstring Snapshot() {
        std::wstring joined;
        for (const auto& s : PendingRenames()) {
            joined += s;
            joined.push_back(L'\0');
        }
        return joined;
    }
    // Writing here needs administrator rights. Without them the key does not open and the list
    // stays as the test left it, without a failure being reported.
    static void Restore(const std::wstring& joined) {
        CRegKey key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                          KEY_SET_VALUE | KEY_WOW64_64KEY, key.Out()) != 0)
            return;
        // An empty snapshot means that nothing was pending before the test, so the value is
        // removed rather than written back as an empty list.
        if (joined.empty()) {
            RegDeleteValueW(key.Get(), L"PendingFileRenameOperations");
            return;
        }
        std::wstring data = joined;
        // A REG_MULTI_SZ ends with one more null after the last string's own. A list of the single
        // entry "a" becomes a, null, null: three characters, so six bytes are written.
        data.push_back(L'\0');
        RegSetValueExW(key.Get(), L"PendingFileRenameOperations", 0, REG_MULTI_SZ,
                       reinterpret_cast<const BYTE*>(data.data()), DWORD(data.size() * sizeof(wchar_t)));
    }
    std::wstring m_before;
};

// The folder is a member of the fixture, so each test gets a new one. It is destroyed only after
// TearDown has run, when the rename list is already back as it was.
class FileServices : public PendingRenameGuard {
protected:
    TempDir dir;
};

}  // namespace

TEST_F(FileServices, CreateDirectoryPathRules) {
    // The temporary path must not hold a dot itself: as the App 1.0 case shows, a dot in any
    // component makes the last one count as a file name, and then folder B would not be made.
    const std::wstring root = dir.Path();
    EXPECT_EQ(CreateDirectoryPath((root + L"\\Work\\A\\B").c_str()), WB_OK);
    EXPECT_TRUE(IsExistingDirectory((root + L"\\Work\\A\\B").c_str()));

    // The last component has a dot, so it is taken for a file name: the folders above it are made,
    // and neither a file nor a folder of that name appears.
    EXPECT_EQ(CreateDirectoryPath((root + L"\\F\\A\\file.txt").c_str()), WB_OK);
    EXPECT_TRUE(IsExistingDirectory((root + L"\\F\\A").c_str()));
    EXPECT_FALSE(Exists(root + L"\\F\\A\\file.txt"));

    // A dotted folder name is taken for a file when it is the last component;
    // a dot anywhere makes the last component a file name.
    EXPECT_EQ(CreateDirectoryPath((root + L"\\App 1.0\\Sub").c_str()), WB_OK);
    EXPECT_TRUE(IsExistingDirectory((root + L"\\App 1.0").c_str()));
    EXPECT_FALSE(Exists(root + L"\\App 1.0\\Sub"));
    // The trailing backslash marks the last component as a folder, which is how other tests here
    // ask for a folder whatever its name.
    EXPECT_EQ(CreateDirectoryPath((root + L"\\Trail\\").c_str()), WB_OK);
    EXPECT_TRUE(IsExistingDirectory((root + L"\\Trail").c_str()));

    EXPECT_EQ(CreateDirectoryPath(L"C:\\"), ERR_INVALID_PARAMETER);
    EXPECT_EQ(CreateDirectoryPath(nullptr), ERR_INVALID_PARAMETER);
    EXPECT_NE(CreateDirectoryPath(L"\\wbtest_rooted\\x"), WB_OK);  // its first level is empty
    EXPECT_EQ(IsExistingDirectory(nullptr), 0);
}

TEST(FileServicesPure, NormalizeFolderPath) {
    const struct { const wchar_t* in; const wchar_t* out; } cases[] = {
        {L"C:/Work//Sub", L"C:\\Work\\\\Sub\\"},
        {L"C:\\Work\\", L"C:\\Work\\"},
        {L"C:\\Work", L"C:\\Work\\"},
        {nullptr, L"\\"},
    };
    for (const auto& c : cases) EXPECT_STREQ(NormalizeFolderPath(c.in).Wide(), c.out);
}

TEST_F(FileServices, DeleteFileForcedArgumentsAndPlainFiles) {
    // The flag starts at 7 so that a call which forgets to write it is noticed. It must come back
    // as 0 even when the path is refused or the file was never there; a missing file counts as
    // success.
    int flag = 7;
    EXPECT_EQ(DeleteFileForced(L"C:\\", &flag), ERR_INVALID_PARAMETER);
    EXPECT_EQ(flag, 0);
    flag = 7;
    EXPECT_EQ(DeleteFileForced((dir / L"missing.txt").c_str(), &flag), WB_OK);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(DeleteFileForced(dir.Path().c_str(), nullptr), ERR_INVALID_PARAMETER);
    const std::wstring file = dir / L"ro.txt";
    ASSERT_TRUE(WriteFileBytes(file, "data"));
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(DeleteFileForced(file.c_str(), &flag), WB_OK);
    EXPECT_FALSE(Exists(file));
    EXPECT_EQ(flag, 0);
}

TEST_F(FileServices, DeleteFileForcedSchedulesAFileInUse) {
    const std::wstring file = dir / L"held.txt";
    ASSERT_TRUE(WriteFileBytes(file, "data"));
    FileHolder holder;
    ASSERT_TRUE(holder.Hold(file));
    int flag = 0;
    // A file in use is not an error: the code is WB_OK, and only the flag tells the caller that a
    // restart is needed to finish the work.
    EXPECT_EQ(DeleteFileForced(file.c_str(), &flag), WB_OK);
    EXPECT_EQ(flag, 1);
    // Either parked now (gone from its place) or its move is left to the restart.
    EXPECT_TRUE(!Exists(file) || PendingRenameMentions(file));
}

TEST_F(FileServices, CopyFileReplacingArguments) {
    const std::wstring src = dir / L"src.txt";
    // The source exists, so in the first two calls the null or empty path is the only thing wrong.
    // Further down, a folder given as the source is an invalid parameter, while a folder at the
    // target has a code of its own.
    ASSERT_TRUE(WriteFileBytes(src, "new"));
    EXPECT_EQ(CopyFileReplacing(nullptr, src.c_str(), 0, nullptr), ERR_INVALID_PARAMETER);
    EXPECT_EQ(CopyFileReplacing(src.c_str(), L"", 0, nullptr), ERR_INVALID_PARAMETER);
    EXPECT_EQ(CopyFileReplacing((dir / L"none.txt").c_str(), (dir / L"t.txt").c_str(), 0, nullptr),
              DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(CopyFileReplacing(dir.Path().c_str(), (dir / L"t.txt").c_str(), 0, nullptr), ERR_INVALID_PARAMETER);
    EXPECT_EQ(CopyFileReplacing(src.c_str(), dir.Path().c_str(), 0, nullptr), ERR_FOLDER_IN_THE_WAY);
}

TEST_F(FileServices, CopyFileReplacingCopiesAndOverwrites) {
    const std::wstring src = dir / L"src.txt", dst = dir / L"dst.txt";
    ASSERT_TRUE(WriteFileBytes(src, "new"));
    int flag = 5;
    EXPECT_EQ(CopyFileReplacing(src.c_str(), dst.c_str(), 1, &flag), WB_OK);
    EXPECT_EQ(flag, 5);  // untouched when there was no target
    ASSERT_TRUE(WriteFileBytes(dst, "old contents"));
    // The second copy meets two possible obstacles, a read-only target and a version check on
    // files without versions. Neither may stop it, and because a target existed this time the flag
    // is written, going from 5 to 0.
    SetFileAttributesW(dst.c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(CopyFileReplacing(src.c_str(), dst.c_str(), 1, &flag), WB_OK);  // no versions: copies
    EXPECT_EQ(flag, 0);
    std::string bytes;
    ASSERT_TRUE(ReadFileBytes(dst, &bytes));
    EXPECT_EQ(bytes, "new");
}

// A source that one element alone uses is moved, and takes its new folder's
// rights; run again, or used once more than foreseen, it is found where it went.
TEST_F(FileServices, CopyFileReplacingMovesAMovableSource) {
    const std::wstring work = dir / L"work", src = work + L"\\moved.txt", kept = work + L"\\kept.txt";
    const std::wstring dest = dir / L"dest", first = dest + L"\\first.txt", second = dest + L"\\second.txt";
    ASSERT_TRUE(CreateDirectoryW(work.c_str(), nullptr) && CreateDirectoryW(dest.c_str(), nullptr));
    ASSERT_TRUE(WriteFileBytes(src, "bytes") && WriteFileBytes(kept, "kept"));
    PSECURITY_DESCRIPTOR own = nullptr;  // the work folder's kind of rights, set on the file itself
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;BA)(A;;FA;;;SY)", SDDL_REVISION_1,
                                                                     &own, nullptr));
    CLocalMem ownOwner(own);
    BOOL present = FALSE, defaulted = FALSE;
    PACL ownDacl = nullptr;
    // The list returned here lies inside the descriptor. It is not freed on its own and can be
    // used only while ownOwner keeps the descriptor alive.
    GetSecurityDescriptorDacl(own, &present, &ownDacl, &defaulted);
    // A file moved within a volume keeps its own descriptor. These rights are protected from
    // inheritance, so unless the copy replaces them after the move, first.txt would go on with
    // them instead of those of its new folder.
    ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(src.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    ownDacl, nullptr),
              DWORD(ERROR_SUCCESS));
    const std::wstring fresh = dest + L"\\fresh.txt";  // the rights a new file of the folder gets
    ASSERT_TRUE(WriteFileBytes(fresh, ""));
    // A volume that keeps no descriptors (seen under Wine) shows every file alike.
    const bool descriptorsKept = DaclText(src) != DaclText(fresh);

    SetMovableSources({dir / L"work\\\\moved.txt"});  // any spelling of the path
    EXPECT_EQ(CopyFileReplacing(src.c_str(), first.c_str(), 0, nullptr), WB_OK);
    std::string bytes;
    EXPECT_FALSE(Exists(src)) << "moved, not copied";
    ASSERT_TRUE(ReadFileBytes(first, &bytes));
    EXPECT_EQ(bytes, "bytes");
    if (descriptorsKept) {
        EXPECT_EQ(DaclText(first), DaclText(fresh));
    }
    // The source no longer exists by now, so both of these calls succeed only because the place it
    // was moved to is remembered. The first finds it at its own target; the second has to take the
    // bytes from first.txt.
    EXPECT_EQ(CopyFileReplacing(src.c_str(), first.c_str(), 0, nullptr), WB_OK) << "run again";
    EXPECT_EQ(CopyFileReplacing(src.c_str(), second.c_str(), 0, nullptr), WB_OK) << "used once more";
    ASSERT_TRUE(ReadFileBytes(second, &bytes));
    EXPECT_EQ(bytes, "bytes");
    EXPECT_EQ(CopyFileReplacing(kept.c_str(), (dest + L"\\kept.txt").c_str(), 0, nullptr), WB_OK);
    EXPECT_TRUE(Exists(kept)) << "not in the set: copied";
    // The set outlives the test, so it is emptied here; otherwise it would still apply to copies
    // made by later tests.
    SetMovableSources({});
}

// Through a handle on the entry itself: another file, or a link, now in
// the moved file's place is never changed.
TEST_F(FileServices, TakeInheritedSecurityChangesOnlyTheFileThatWasMoved) {
    const std::wstring moved = dir / L"moved.txt", other = dir / L"other.txt", link = dir / L"link.txt";
    ASSERT_TRUE(WriteFileBytes(moved, "m") && WriteFileBytes(other, "o"));
    FileIdentity id;
    // The identity is read once and used for every call below. Passing it with the path of
    // other.txt plays the case where a different file has taken the place of the moved one, which
    // must end in ERROR_FILE_INVALID.
    ASSERT_EQ(ReadFileIdentity(moved.c_str(), &id), WB_OK);
    EXPECT_EQ(TakeInheritedSecurity(moved.c_str(), id), WB_OK);
    EXPECT_EQ(TakeInheritedSecurity(other.c_str(), id), DWORD(ERROR_FILE_INVALID));
    EXPECT_NE(TakeInheritedSecurity((dir / L"missing.txt").c_str(), id), WB_OK);
    // Making a link can need a right the account does not have, and the attribute is checked as
    // well in case a call succeeds without producing a link. Skipping leaves the test at once, so
    // the checks that need no link come first.
    if (!CreateSymbolicLinkW(link.c_str(), moved.c_str(), 0) ||
        !(GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT))
        GTEST_SKIP() << "this system cannot make a link here (" << GetLastError() << ")";
    // The link itself is opened (Wine cannot open it for its rights at all): never what it names.
    EXPECT_NE(TakeInheritedSecurity(link.c_str(), id), WB_OK);
}

namespace {

// Files still in a package: each has an empty place holder in the work
// folder until CopyFileReplacing asks for its bytes.
struct FakePackage : IPackagedSources {
    std::map<std::wstring, std::pair<std::wstring, std::string>> files;  // key -> place, bytes
    std::vector<std::wstring> calls;
    // The entry is stored under SourcePathKey of its place, so it is found only by keys built the
    // same way. The place holder is empty: code that copied it like a normal file would produce an
    // empty target, which the byte comparisons would show.
    bool Add(const std::wstring& place, const std::string& bytes) {
        files[SourcePathKey(place.c_str())] = {place, bytes};
        return WriteFileBytes(place, "");
    }
    // Both write methods erase the entry, so a source stops being pending once it has been written
    // and a second use must find the bytes elsewhere.
    bool IsPending(const std::wstring& key) override { return files.count(key) != 0; }
    // The key must be pending, since the entry is used without a test for its presence. An
    // existing target is refused and the entry then stays pending. On success the place holder is
    // deleted first and the entry erased last, because the deletion still reads the path from it.
    WBRESULT WriteTo(const std::wstring& key, const wchar_t* target) override {
        calls.push_back(std::wstring(L"to ") + PathFindFileNameW(target));
        auto it = files.find(key);
        if (Exists(target) || !WriteFileBytes(target, it->second.second)) return ERR_GENERAL_FAILURE;
        DeleteFileW(it->second.first.c_str());
        files.erase(it);
        return WB_OK;
    }
    // Fills the place holder with the real bytes, so here the existing file is expected. Unlike
    // WriteTo, the entry is erased even when the write fails, after the name and the bytes have
    // been taken from it.
    WBRESULT WriteInPlace(const std::wstring& key) override {
        auto it = files.find(key);
        calls.push_back(L"in place " + std::wstring(PathFindFileNameW(it->second.first.c_str())));
        const bool written = WriteFileBytes(it->second.first, it->second.second);
        files.erase(it);
        return written ? WB_OK : ERR_GENERAL_FAILURE;
    }
};

}  // namespace

// A source still in the package goes straight to a new target; where its own
// bytes must be read (a version to compare, a target in use) it is written
// into its place first. A folder is copied in the package's order.
TEST_F(FileServices, CopyFileReplacingWritesAPackagedSourceOnce) {
    const std::wstring work = dir / L"work", dest = dir / L"dest";
    ASSERT_EQ(CreateDirectoryPath((work + L"\\tree\\").c_str()), WB_OK);
    ASSERT_EQ(CreateDirectoryPath((dest + L"\\tree\\").c_str()), WB_OK);
    std::string older, newer, bytes;
    ASSERT_TRUE(ReadFileBytes(BinPath(L"verdll_1_0_0_1.dll"), &older));
    ASSERT_TRUE(ReadFileBytes(BinPath(L"verdll_1_0_0_2.dll"), &newer));
    FakePackage package;
    ASSERT_TRUE(package.Add(work + L"\\new.txt", "new") && package.Add(work + L"\\lib.dll", older) &&
                package.Add(work + L"\\held.dll", "held new"));
    for (const wchar_t* name : {L"b.txt", L"A.txt", L"_c.txt", L"C.txt"}) {
        ASSERT_TRUE(package.Add(work + L"\\tree\\" + name, "tree"));
    }
    ASSERT_TRUE(WriteFileBytes(dest + L"\\lib.dll", newer));
    ASSERT_TRUE(WriteFileBytes(dest + L"\\held.dll", "held old"));
    SetPackagedSources(&package);

    EXPECT_EQ(CopyFileReplacing((work + L"\\new.txt").c_str(), (dest + L"\\new.txt").c_str(), 0, nullptr), WB_OK);
    ASSERT_TRUE(ReadFileBytes(dest + L"\\new.txt", &bytes));
    EXPECT_EQ(bytes, "new");
    EXPECT_FALSE(Exists(work + L"\\new.txt")) << "its place holder goes";
    EXPECT_EQ(CopyFileReplacing((work + L"\\new.txt").c_str(), (dest + L"\\new.txt").c_str(), 0, nullptr), WB_OK)
        << "run again, it is found where it went";

    EXPECT_EQ(CopyFileReplacing((work + L"\\lib.dll").c_str(), (dest + L"\\lib.dll").c_str(), 1, nullptr), WB_OK);
    ASSERT_TRUE(ReadFileBytes(dest + L"\\lib.dll", &bytes));
    EXPECT_EQ(bytes, newer) << "its version was read: the newer file stays";

    FileHolder holder;
    ASSERT_TRUE(holder.Hold(dest + L"\\held.dll"));
    int flag = 0;
    EXPECT_EQ(CopyFileReplacing((work + L"\\held.dll").c_str(), (dest + L"\\held.dll").c_str(), 0, &flag), WB_OK);
    std::string inPlace, waiting;
    ReadFileBytes(dest + L"\\held.dll", &inPlace);
    ReadFileBytes(dest + L"\\held.dll_Discard_1", &waiting);
    EXPECT_TRUE(inPlace == "held new" || waiting == "held new") << "in place: " << inPlace << ", waiting: " << waiting;

    EXPECT_EQ(CopyDirectoryTree((work + L"\\tree").c_str(), (dest + L"\\tree").c_str()), WB_OK);
    // The pointer is withdrawn while the package object still exists; a later copy would otherwise
    // ask an object that is gone.
    SetPackagedSources(nullptr);
    // Each source appears once, although new.txt was copied twice. The tree comes in upper-case
    // order: A, B and C are 0x41 to 0x43 and the underscore is 0x5F, so _c.txt is last. Lower-case
    // order would put it first, as a is 0x61, and order without folding would put b.txt last.
    const std::vector<std::wstring> expected = {L"to new.txt",    L"in place lib.dll", L"in place held.dll",
                                                L"to A.txt",      L"to b.txt",         L"to C.txt",
                                                L"to _c.txt"};
    EXPECT_EQ(package.calls, expected);
}

TEST_F(FileServices, CopyFileReplacingKeepsANewerVersion) {
    const std::wstring older = BinPath(L"verdll_1_0_0_1.dll"), newer = BinPath(L"verdll_1_0_0_2.dll");
    const std::wstring target = dir / L"lib.dll";
    std::string newerBytes, olderBytes, after;
    ASSERT_TRUE(ReadFileBytes(newer, &newerBytes));
    ASSERT_TRUE(ReadFileBytes(older, &olderBytes));

    ASSERT_TRUE(WriteFileBytes(target, newerBytes));
    EXPECT_EQ(CopyFileReplacing(older.c_str(), target.c_str(), 1, nullptr), WB_OK);
    ASSERT_TRUE(ReadFileBytes(target, &after));
    EXPECT_EQ(after, newerBytes) << "a lower version must not replace a higher one";

    // The added bytes leave the version as it is but make the target differ from the source. With
    // identical files, a copy that was skipped could not be told from one that was made.
    ASSERT_TRUE(WriteFileBytes(target, newerBytes + "overlay"));  // same version, other bytes
    EXPECT_EQ(CopyFileReplacing(newer.c_str(), target.c_str(), 1, nullptr), WB_OK);
    ASSERT_TRUE(ReadFileBytes(target, &after));
    EXPECT_EQ(after, newerBytes) << "an equal version overwrites";

    EXPECT_EQ(CopyFileReplacing(older.c_str(), target.c_str(), 0, nullptr), WB_OK);
    ASSERT_TRUE(ReadFileBytes(target, &after));
    EXPECT_EQ(after, olderBytes) << "without the check any version overwrites";
}

TEST_F(FileServices, CopyFileReplacingEndsARunningProgram) {
    wchar_t name[64];
    // A random name, padded to eight hex digits as in wbrun_0000002a.exe, keeps this process
    // distinct from other copies of the helper that may be running.
    swprintf(name, 64, L"wbrun_%08x.exe", unsigned(SecureRandom32()));
    const std::wstring target = dir / name, src = dir / L"payload.bin";
    ASSERT_TRUE(CopyFileW(BinPath(L"wbhelper.exe").c_str(), target.c_str(), FALSE));
    ASSERT_TRUE(WriteFileBytes(src, "replacement"));
    ChildProcess running;
    ASSERT_TRUE(running.Start(target, L"sleep 60"));
    // Windows does not let the image of a running program be overwritten, so the replacement has
    // to deal with the process. The check below requires that it has ended, whatever exit code it
    // ended with.
    EXPECT_EQ(CopyFileReplacing(src.c_str(), target.c_str(), 0, nullptr), WB_OK);
    EXPECT_NE(running.WaitExit(10000), DWORD(STILL_ACTIVE));
    std::string bytes;
    ASSERT_TRUE(ReadFileBytes(target, &bytes));
    EXPECT_EQ(bytes, "replacement");
}

TEST_F(FileServices, CopyFileReplacingOverAFileHeldOpen) {
    const std::wstring target = dir / L"held.dll", src = dir / L"new.dll";
    ASSERT_TRUE(WriteFileBytes(target, "old"));
    ASSERT_TRUE(WriteFileBytes(src, "new"));
    FileHolder holder;
    ASSERT_TRUE(holder.Hold(target));
    int flag = 0;
    EXPECT_EQ(CopyFileReplacing(src.c_str(), target.c_str(), 0, &flag), WB_OK);
    EXPECT_EQ(flag, 1);
    // The new file is either in place now, or waits beside it for the restart.
    std::string inPlace, waiting;
    // Either file may be absent, depending on which way the copy took, so the results of the reads
    // are ignored and the string of an absent file stays empty.
    ReadFileBytes(target, &inPlace);
    ReadFileBytes(target + L"_Discard_1", &waiting);
    EXPECT_TRUE(inPlace == "new" || (waiting == "new" && PendingRenameMentions(target)))
        << "in place: " << inPlace << ", waiting: " << waiting;
    // Both ways leave something for the restart: an entry that names the target, or one for a
    // parked file whose path contains \_@.
    EXPECT_TRUE(PendingRenameMentions(target) || PendingRenameMentions(L"\\_@"));
}

namespace {

// Records what a change notes, and plants a file at the first side name
// noted: a user who can write the folder, quicker than the setup.
struct PlantingJournal : IChangeJournal {
    std::vector<std::wstring> notes;
    std::wstring planted;
    WBRESULT NoteNewFile(const wchar_t* path) override {
        notes.push_back(std::wstring(L"new ") + PathFindFileNameW(path));
        // Planting happens once, as planted is set the first time, so the next side name stays
        // free. The note arrives before the file is made, which puts the planted file exactly
        // between the choice of the name and its use.
        if (planted.empty() && wcsstr(path, L"_Discard_")) {
            planted = path;
            WriteFileBytes(planted, "planted");
        }
        return WB_OK;
    }
    WBRESULT NoteRestartWork(const wchar_t* path) override {
        notes.push_back(std::wstring(L"restart ") + PathFindFileNameW(path));
        return WB_OK;
    }
    // The remaining calls are accepted without a record, so notes holds new files and restart work
    // only and can be compared as a whole.
    WBRESULT SaveFile(const wchar_t*, bool) override { return WB_OK; }
    WBRESULT SaveFiles(const std::vector<std::wstring>&) override { return WB_OK; }
    WBRESULT SaveFolder(const wchar_t*) override { return WB_OK; }
    WBRESULT NoteNewFolder(const wchar_t*) override { return WB_OK; }
    WBRESULT NoteNewFiles(const std::vector<std::wstring>&, const std::vector<std::wstring>&) override { return WB_OK; }
    WBRESULT SaveRegistryValue(HKEY, const wchar_t*, const wchar_t*, int) override { return WB_OK; }
    WBRESULT SaveRegistryKey(HKEY, const wchar_t*, int, bool) override { return WB_OK; }
    WBRESULT NoteRegistration(const wchar_t*, int, bool) override { return WB_OK; }
    WBRESULT NoteZoneMapping(const wchar_t*, bool) override { return WB_OK; }
    WBRESULT NoteCertificateAdded(const wchar_t*, const std::string&) override { return WB_OK; }
    WBRESULT NoteCertificateRemoved(const wchar_t*, const std::string&) override { return WB_OK; }
    WBRESULT SaveTask(const wchar_t*, bool) override { return WB_OK; }
    WBRESULT NoteNotUndone(const wchar_t*) override { return WB_OK; }
    WBRESULT VoidLast() override { return WB_OK; }
};

}  // namespace

// The side name for a file in use is taken by a call that fails where the
// name exists: a file planted there after the name was chosen is left as it
// is, and the next name is used, noted before it is made.
TEST_F(FileServices, CopyFileReplacingNeverWritesIntoAPlantedSideName) {
    const std::wstring target = dir / L"held.dll", src = dir / L"new.dll";
    ASSERT_TRUE(WriteFileBytes(target, "old") && WriteFileBytes(src, "new"));
    FileHolder holder;
    ASSERT_TRUE(holder.Hold(target));
    PlantingJournal journal;
    SetChangeJournal(&journal);
    // The result is kept and checked later, so the journal, a local object, is withdrawn before
    // any failing check can end the test.
    const WBRESULT r = CopyFileReplacing(src.c_str(), target.c_str(), 0, nullptr);
    SetChangeJournal(nullptr);
    EXPECT_EQ(r, WB_OK);
    std::string inPlace, planted, waiting;
    ReadFileBytes(target, &inPlace);
    if (inPlace == "new") GTEST_SKIP() << "the file in use was moved aside here: no side name was needed";
    ASSERT_EQ(journal.planted, target + L"_Discard_1");
    ASSERT_TRUE(ReadFileBytes(journal.planted, &planted));
    EXPECT_EQ(planted, "planted") << "a planted file is never written";
    ASSERT_TRUE(ReadFileBytes(target + L"_Discard_2", &waiting));
    EXPECT_EQ(waiting, "new");
    // The first note is the attempt to park the file in use.
    const std::vector<std::wstring> notes = {L"restart held.dll", L"new held.dll_Discard_1", L"new held.dll_Discard_2",
                                             L"restart held.dll"};
    // In order: parking the held file is tried, _Discard_1 is noted and lost to the planted file,
    // _Discard_2 is noted and used, and the restart work on the target is noted. The lost name
    // stays in the notes because noting comes before making.
    EXPECT_EQ(journal.notes, notes);
    EXPECT_TRUE(PendingRenameMentions(target + L"_Discard_2"));
    // An entry for this name would make the restart put the planted bytes in the target's place.
    EXPECT_FALSE(PendingRenameMentions(target + L"_Discard_1"));
}

TEST_F(FileServices, CopyDirectoryTreeCopiesNestedAndEmptyFolders) {
    const std::wstring src = dir / L"src", dst = dir / L"dst";
    ASSERT_EQ(CreateDirectoryPath((src + L"\\a\\b").c_str()), WB_OK);
    // A copy that made folders only as files needed them would lose this one.
    ASSERT_EQ(CreateDirectoryPath((src + L"\\empty").c_str()), WB_OK);
    ASSERT_TRUE(WriteFileBytes(src + L"\\top.txt", "1"));
    ASSERT_TRUE(WriteFileBytes(src + L"\\a\\b\\deep.txt", "22"));
    ASSERT_EQ(CreateDirectoryPath((dst + L"\\").c_str()), WB_OK);
    EXPECT_EQ(CopyDirectoryTree(src.c_str(), dst.c_str()), WB_OK);
    std::string bytes;
    ASSERT_TRUE(ReadFileBytes(dst + L"\\a\\b\\deep.txt", &bytes));
    EXPECT_EQ(bytes, "22");
    EXPECT_TRUE(Exists(dst + L"\\top.txt"));
    EXPECT_TRUE(IsExistingDirectory((dst + L"\\empty").c_str()));

    EXPECT_EQ(CopyDirectoryTree(nullptr, dst.c_str()), ERR_INVALID_PARAMETER);
    EXPECT_EQ(CopyDirectoryTree((dir / L"nothing").c_str(), dst.c_str()), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(CopyDirectoryTree((src + L"\\top.txt").c_str(), dst.c_str()), ERR_INVALID_PARAMETER);
}

TEST_F(FileServices, DeleteDirectoryTreeRemovesEverything) {
    const std::wstring tree = dir / L"tree";
    ASSERT_EQ(CreateDirectoryPath((tree + L"\\x\\y").c_str()), WB_OK);
    ASSERT_TRUE(WriteFileBytes(tree + L"\\x\\y\\f.txt", "f"));
    ASSERT_TRUE(WriteFileBytes(tree + L"\\ro.txt", "r"));
    SetFileAttributesW((tree + L"\\ro.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    int flag = 9;
    EXPECT_EQ(DeleteDirectoryTree(tree.c_str(), &flag), WB_OK);
    EXPECT_EQ(flag, 0);
    EXPECT_FALSE(Exists(tree));
    EXPECT_EQ(DeleteDirectoryTree(tree.c_str(), &flag), WB_OK);  // already gone
}

// Links at every level, to a folder and to a file, and the named folder
// itself a link: each is removed as a link, and what it points to stays.
TEST_F(FileServices, DeleteDirectoryTreeNeverFollowsALink) {
    const std::wstring outside = dir / L"outside", tree = dir / L"tree";
    ASSERT_EQ(CreateDirectoryPath((outside + L"\\").c_str()), WB_OK);
    ASSERT_EQ(CreateDirectoryPath((tree + L"\\a\\b\\").c_str()), WB_OK);
    ASSERT_TRUE(WriteFileBytes(outside + L"\\keep.txt", "keep"));
    // The flags tell CreateSymbolicLinkW whether the link stands for a folder; 0 makes a link to a
    // file.
    struct Link { std::wstring path; std::wstring target; DWORD flags; };
    const Link links[] = {
        {tree + L"\\link", outside, SYMBOLIC_LINK_FLAG_DIRECTORY},
        {tree + L"\\a\\b\\deep", outside, SYMBOLIC_LINK_FLAG_DIRECTORY},
        {tree + L"\\a\\file", outside + L"\\keep.txt", 0},
        {dir / L"toplink", outside, SYMBOLIC_LINK_FLAG_DIRECTORY},
    };
    for (const Link& l : links) {
        if (!CreateSymbolicLinkW(l.path.c_str(), l.target.c_str(), l.flags) ||
            !(GetFileAttributesW(l.path.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT))
            GTEST_SKIP() << "this system cannot make a link here (" << GetLastError() << ")";
    }
    int flag = 9;
    EXPECT_EQ(DeleteDirectoryTree((dir / L"toplink").c_str(), &flag), WB_OK);
    // GetFileAttributesW reports on the link itself rather than on what it names, so an invalid
    // result proves that the link is gone and not merely that its target cannot be reached.
    EXPECT_EQ(GetFileAttributesW((dir / L"toplink").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(DeleteDirectoryTree(tree.c_str(), &flag), WB_OK);
    EXPECT_EQ(flag, 0);
    EXPECT_FALSE(Exists(tree));
    std::string kept;
    EXPECT_TRUE(ReadFileBytes(outside + L"\\keep.txt", &kept)) << "the links' target must be left alone";
    EXPECT_EQ(kept, "keep");
}

// In use and open without delete sharing: left for the restart and reported.
TEST_F(FileServices, DeleteDirectoryTreeLeavesAHeldFileForTheRestart) {
    const std::wstring tree = dir / L"tree";
    ASSERT_EQ(CreateDirectoryPath((tree + L"\\x\\").c_str()), WB_OK);
    ASSERT_TRUE(WriteFileBytes(tree + L"\\x\\held.txt", "h"));
    ASSERT_TRUE(WriteFileBytes(tree + L"\\free.txt", "f"));
    {
        // Without FILE_SHARE_DELETE in the sharing mode, an attempt to open the file for deletion
        // fails as long as this handle is open. The inner block closes it before the tree is
        // cleaned up.
        CFileHandle held(CreateFileW((tree + L"\\x\\held.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(held.Valid());
        int flag = 0;
        EXPECT_EQ(DeleteDirectoryTree(tree.c_str(), &flag), WB_OK);
        EXPECT_EQ(flag, 1);
        EXPECT_FALSE(Exists(tree + L"\\free.txt"));
        EXPECT_TRUE(PendingRenameMentions(tree)) << "the folder goes at the restart";
    }
    RemoveTree(tree);
}

// The sweep's form: nothing in use is left for a restart.
TEST_F(FileServices, DeleteOpenDirectoryTreeWithoutRestartLeavesAHeldFile) {
    const std::wstring tree = dir / L"tree";
    ASSERT_EQ(CreateDirectoryPath((tree + L"\\x\\").c_str()), WB_OK);
    ASSERT_TRUE(WriteFileBytes(tree + L"\\x\\held.txt", "h"));
    const std::vector<std::wstring> before = PendingRenames();
    {
        CFileHandle held(CreateFileW((tree + L"\\x\\held.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(held.Valid());
        // Opening a folder needs FILE_FLAG_BACKUP_SEMANTICS, and FILE_FLAG_OPEN_REPARSE_POINT
        // opens a link itself instead of its target. DELETE lets the folder be removed through
        // this handle, and since deletion is not shared, nobody can rename the folder or put
        // another in its place meanwhile.
        CFileHandle folder(CreateFileW(tree.c_str(), DELETE | SYNCHRONIZE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES |
                                                         FILE_WRITE_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        ASSERT_TRUE(folder.Valid());
        int flag = 9;
        // The 0 selects the form without restart work. A held file is then a failure instead of a
        // success with the flag at 1: the flag goes from 9 to 0 and the rename list stays the
        // same.
        EXPECT_NE(DeleteOpenDirectoryTree(folder.Get(), tree.c_str(), 0, &flag), WB_OK);
        EXPECT_EQ(flag, 0);
    }
    EXPECT_TRUE(Exists(tree + L"\\x\\held.txt"));
    EXPECT_EQ(PendingRenames(), before);
    RemoveTree(tree);
}

namespace {

CFileHandle HoldWithoutDeleteSharing(const std::wstring& path) {
    return CFileHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
}

// A restart operation that deletes exactly this path.
bool PendingDeletionOf(const std::wstring& path) {
    const std::vector<std::wstring> items = PendingRenames();
    for (size_t i = 0; i + 1 < items.size(); i += 2)
        if (items[i + 1].empty() && lstrcmpiW(items[i].c_str(), (L"\\??\\" + path).c_str()) == 0) return true;
    return false;
}

}  // namespace

// By handle only: what is in use stays and is listed, deepest first, and
// nothing waits for a restart; the installed uninstaller, running for its
// launcher, is moved into the uninstall copy's folder at once.
TEST_F(FileServices, DeleteDirectoryTreeWithoutRestartListsWhatStaysAndParksTheLauncher) {
    const std::wstring tree = dir / L"tree", parking = dir / L"copy\\";
    ASSERT_EQ(CreateDirectoryPath((tree + L"\\x\\").c_str()), WB_OK);
    ASSERT_EQ(CreateDirectoryPath(parking.c_str()), WB_OK);
    ASSERT_TRUE(WriteFileBytes(tree + L"\\x\\held.txt", "h") && WriteFileBytes(tree + L"\\free.txt", "f"));
    const std::wstring name = UniqueExeName(), launcher = HelperCopy(dir, L"tree", name);
    ChildProcess running;
    ASSERT_TRUE(running.Start(launcher, L"sleep 60"));
    SetLauncherParking(launcher.c_str(), parking.c_str());
    const std::vector<std::wstring> before = PendingRenames();
    std::vector<std::wstring> left;
    WBRESULT r;
    {
        CFileHandle held = HoldWithoutDeleteSharing(tree + L"\\x\\held.txt");
        ASSERT_TRUE(held.Valid());
        r = DeleteDirectoryTreeWithoutRestart(tree.c_str(), &left);
    }
    SetLauncherParking(nullptr, nullptr);
    EXPECT_NE(r, WB_OK);
    // The held file keeps its folder, and that folder keeps the tree, so three paths stay, each
    // before the folder that contains it. The free file and the launcher are not listed because
    // they have left the tree.
    const std::vector<std::wstring> expected = {tree + L"\\x\\held.txt", tree + L"\\x", tree};
    EXPECT_EQ(left, expected);
    EXPECT_EQ(PendingRenames(), before);
    EXPECT_FALSE(Exists(tree + L"\\free.txt"));
    // The image of a running program can be renamed within its volume but not simply deleted,
    // which is why the launcher is moved to the parking folder while its process goes on.
    EXPECT_FALSE(Exists(launcher));

    EXPECT_EQ(DeleteDirectoryTreeWithoutRestart(tree.c_str(), &left), WB_OK) << "nothing in use any more";
    EXPECT_FALSE(Exists(tree));
    EXPECT_EQ(DeleteDirectoryTreeWithoutRestart(tree.c_str(), &left), WB_OK) << "already gone";
}

// What stays in use goes at the restart only where the rule allows work on
// its path; a folder goes then only once nothing of it stays.
TEST_F(FileServices, LeaveForRestartOnlyWhereTheRestartMayWork) {
    const std::wstring tree = dir / L"tree";
    ASSERT_EQ(CreateDirectoryPath((tree + L"\\ok\\").c_str()), WB_OK);
    ASSERT_EQ(CreateDirectoryPath((tree + L"\\open\\").c_str()), WB_OK);
    ASSERT_TRUE(WriteFileBytes(tree + L"\\ok\\held.txt", "h") && WriteFileBytes(tree + L"\\open\\held.txt", "h"));
    const std::vector<std::wstring> before = PendingRenames();
    std::vector<std::wstring> left, stays;
    {
        CFileHandle ok = HoldWithoutDeleteSharing(tree + L"\\ok\\held.txt");
        CFileHandle open = HoldWithoutDeleteSharing(tree + L"\\open\\held.txt");
        ASSERT_TRUE(ok.Valid() && open.Valid());
        EXPECT_NE(DeleteDirectoryTreeWithoutRestart(tree.c_str(), &left), WB_OK);
        // The two held files, the two folders around them and the tree itself.
        EXPECT_EQ(left.size(), 5u);
        // True allows restart work on a path. Here everything below open is refused, so
        // ok\held.txt and then ok can be scheduled, while open and its file go to stays. The tree
        // passes the rule itself but follows them, as it would not be empty at the restart.
        auto notBelowOpen = [](const wchar_t* path) { return wcsstr(path, L"\\open") == nullptr; };
        EXPECT_EQ(LeaveForRestart(left, notBelowOpen, &stays), WB_OK);
    }
    const std::vector<std::wstring> expected = {tree + L"\\open\\held.txt", tree + L"\\open", tree};
    EXPECT_EQ(stays, expected);
    EXPECT_TRUE(PendingRenameMentions(tree + L"\\ok\\held.txt"));
    EXPECT_TRUE(PendingDeletionOf(tree + L"\\ok"));
    EXPECT_FALSE(PendingRenameMentions(tree + L"\\open"));
    EXPECT_FALSE(PendingDeletionOf(tree)) << "it still holds what stays";
    EXPECT_TRUE(FileReplacementsDeferred());
    RemoveTree(tree);
}

TEST(FileVersionRead, FromVersionResources) {
    FileVersion v;
    ASSERT_EQ(ReadFileVersion(BinPath(L"verdll_1_0_0_2.dll").c_str(), &v), WB_OK);
    EXPECT_EQ(PackVersion(v), 0x0001000000000002ull);
    ASSERT_EQ(ReadFileVersion(BinPath(L"verdll_notrans.dll").c_str(), &v), WB_OK);  // 040904b0 assumed
    EXPECT_EQ(v.major, 2u);
    EXPECT_EQ(v.revision, 5u);
    EXPECT_EQ(ReadFileVersion(nullptr, &v), ERR_INVALID_PARAMETER);
    EXPECT_EQ(ReadFileVersion(L"x", nullptr), ERR_INVALID_PARAMETER);
    TempDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / L"plain.txt", "no version"));
    EXPECT_NE(ReadFileVersion((dir / L"plain.txt").c_str(), &v), WB_OK);
    wchar_t kernel[MAX_PATH];
    GetSystemDirectoryW(kernel, MAX_PATH);
    wcscat(kernel, L"\\kernel32.dll");
    EXPECT_EQ(ReadFileVersion(kernel, &v), WB_OK);
}
