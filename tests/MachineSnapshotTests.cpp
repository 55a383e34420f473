// The registry walk of the machine snapshots reuses the reading of a key
// that has not been written since; every kind of change must still show.
#include <gtest/gtest.h>
#include <windows.h>
#include <string>
#include "MachineSnapshot.h"
#include "TestUtil.h"
#include "support/Handles.h"

using namespace wbtest;

namespace {

bool SetText(const std::wstring& key, const wchar_t* name, const wchar_t* text) {
    CRegKey k;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, k.Out(), nullptr) != 0)
        return false;
    return RegSetValueExW(k.Get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                          DWORD((wcslen(text) + 1) * sizeof(wchar_t))) == 0;
}

bool DeleteValue(const std::wstring& key, const wchar_t* name) {
    CRegKey k;
    return RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_WRITE, k.Out()) == 0 &&
           RegDeleteValueW(k.Get(), name) == 0;
}

Snapshot Read(const std::wstring& root) {
    Snapshot s;
    AddRegistryTree(HKEY_CURRENT_USER, root, 0, L"", &s);
    return s;
}

class RegistryWalk : public ::testing::Test {
protected:
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, root.c_str()); }
    const std::wstring root = L"Software\\" + UniqueName(L"WbSnapshotTest_");
};

}  // namespace

// Keys read after they have settled, changed so that their counts stay the
// same, are read again: each change shows, and nothing else does.
TEST_F(RegistryWalk, AChangeOfAKeyReadEarlierShowsWhateverItIs) {
    for (const wchar_t* k : {L"\\same", L"\\value", L"\\swap", L"\\tree\\old", L"\\deep\\a\\b"})
        ASSERT_TRUE(SetText(root + k, L"v", L"one"));
    ASSERT_TRUE(SetText(root + L"\\swap", L"w", L"two"));
    // Past the reading's settling time, so that the next walk keeps its readings.
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < 2600) Sleep(100);
    const Snapshot before = Read(root);
    ASSERT_EQ(Read(root), before);

    ASSERT_TRUE(SetText(root + L"\\value", L"v", L"two"));  // same size, other bytes
    ASSERT_TRUE(DeleteValue(root + L"\\swap", L"w"));       // one value for another
    ASSERT_TRUE(SetText(root + L"\\swap", L"x", L"two"));
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, (root + L"\\tree\\old").c_str()), 0);  // one subkey for another
    ASSERT_TRUE(SetText(root + L"\\tree\\new", L"v", L"one"));
    ASSERT_TRUE(SetText(root + L"\\deep\\a\\b", L"v", L"six"));  // deep below keys that did not change
    const Snapshot after = Read(root);

    const std::string differences = Differences(before, after);
    for (const std::wstring& line : {L"  ~ " + root + L"\\value|v", L"  - " + root + L"\\swap|w",
                                     L"  + " + root + L"\\swap|x", L"  - " + root + L"\\tree\\old\\",
                                     L"  + " + root + L"\\tree\\new\\", L"  ~ " + root + L"\\deep\\a\\b|v"})
        EXPECT_NE(differences.find(std::string(line.begin(), line.end())), std::string::npos)
            << std::string(line.begin(), line.end()) << " in\n" << differences;
    EXPECT_EQ(after.count(root + L"\\same|v"), 1u);
    EXPECT_EQ(after.size(), before.size()) << differences;
}

// A key written just before it is read is read in full the next time too,
// whatever its clock says. Wine's key times are finer than any two writes
// here, so this can only fail on Windows, whose clock moves in ticks.
TEST_F(RegistryWalk, AKeyWrittenWithinTheTickOfItsReadingIsReadAgain) {
    ASSERT_TRUE(SetText(root, L"v", L"one"));
    const Snapshot first = Read(root);
    ASSERT_TRUE(SetText(root, L"v", L"two"));
    EXPECT_NE(Read(root), first);
}
