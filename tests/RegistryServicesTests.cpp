/*
 * Exercises the registry services against the live registry of the machine: writing, reading,
 * deleting, importing .reg files and registering components, in the 32-bit and 64-bit views. The
 * fixture picks a random base path, hands out locations below it, and deletes that tree in both
 * views after each test. Most checks write through a service and read back through another, or
 * open the key directly with the Windows API. The component tests instead copy small servers to a
 * temporary folder and judge registration by the marker values they leave. Writing under
 * HKEY_LOCAL_MACHINE needs an elevated process.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <list>
#include <string>
#include "TestUtil.h"
#include "services/RegistryServices.h"
#include "support/SystemInfo.h"

using namespace wbtest;

namespace {

// A key of its own under HKLM\SOFTWARE in both views, removed afterwards.
class RegistryFixture : public ::testing::Test {
protected:
    // Only chooses the path; the key comes into being with a test's first write. The random suffix
    // is eight hex digits, so the name takes 24 of the 64 characters.
    void SetUp() override {
        wchar_t name[64];
        swprintf(name, 64, L"SOFTWARE\\WbTest_%08x", unsigned(SecureRandom32()));
        base = name;
    }
    // Runs for both views whatever the test wrote. A view without the key makes the delete fail,
    // so the result is not checked.
    void TearDown() override {
        for (int view : {0, 1}) {
            RegValueLocation l = At(L"", nullptr, view);
            l.subKey = base.c_str();
            DeleteRegistryKeyTree(&l);
        }
    }
    // Builds a location that borrows its strings. The path is stored in the list, whose elements
    // do not move when more are added, so locations from earlier calls stay valid; in a vector a
    // reallocation could leave their pointers dangling. The value name is not copied and must
    // outlive the location. An empty sub gives the base key itself.
    RegValueLocation At(const std::wstring& sub, const wchar_t* value, int view) {
        paths.push_back(sub.empty() ? base : base + L"\\" + sub);
        // Holds the path of the latest call only, so a test that reads it must do so before asking
        // for another location.
        keep = paths.back();
        RegValueLocation l;
        l.root = HKEY_LOCAL_MACHINE;
        l.subKey = paths.back().c_str();
        l.valueName = value;
        l.use64View = view;
        return l;
    }
    // Here view is a KEY_WOW64 flag, not the 0 or 1 a location carries. Any failure to open counts
    // as absent, including a refused access.
    static bool KeyExists(const std::wstring& path, REGSAM view) {
        CRegKey key;
        return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | view, key.Out()) == 0;
    }
    std::wstring base, keep;
    std::list<std::wstring> paths;  // the locations point into these
};

}  // namespace

TEST_F(RegistryFixture, WritesCreateEveryLevelAndReadBack) {
    RegValueLocation l = At(L"A\\B\\C", L"Text", 0);
    ASSERT_EQ(WriteRegistryString(&l, L"hello"), WB_OK);
    // A null buffer asks for the size, counted in characters with the terminator: "hello" needs 5
    // + 1 = 6.
    DWORD length = 0;
    ASSERT_EQ(ReadRegistryString(&l, nullptr, &length), WB_OK);
    EXPECT_EQ(length, 6u);
    // Five characters would hold the letters but not the terminator, so the read must fail and
    // still report the 6 it needs.
    wchar_t small[5];
    length = 5;
    EXPECT_EQ(ReadRegistryString(&l, small, &length), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 6u);
    wchar_t text[6];
    length = 6;
    ASSERT_EQ(ReadRegistryString(&l, text, &length), WB_OK);
    EXPECT_STREQ(text, L"hello");

    RegValueLocation d = At(L"A", L"Number", 0);
    ASSERT_EQ(WriteRegistryDword(&d, 1033), WB_OK);
    DWORD type = 0, value = 0, bytes = 4;
    ASSERT_EQ(QueryRegistryValue(HKEY_LOCAL_MACHINE, keep.c_str(), L"Number", &type, &value, &bytes, 0), WB_OK);
    EXPECT_EQ(type, DWORD(REG_DWORD));
    EXPECT_EQ(value, 1033u);
    RegValueLocation b = At(L"A", L"Bytes", 0);
    const BYTE data[3] = {0x0A, 0xFF, 0x10};
    ASSERT_EQ(WriteRegistryBinary(&b, data, 3), WB_OK);
    BYTE back[8];
    // The count is capacity on the way in and stored size on the way out. It still holds the
    // previous query's result, so it is set again: 8 goes in, 3 comes back.
    bytes = sizeof back;
    ASSERT_EQ(QueryRegistryValue(HKEY_LOCAL_MACHINE, keep.c_str(), L"Bytes", &type, back, &bytes, 0), WB_OK);
    EXPECT_EQ(bytes, 3u);
    EXPECT_EQ(back[1], 0xFF);

    // A subkey that starts with a backslash is refused, and the string behind it has to live until
    // the write is done.
    RegValueLocation bad = At(L"", L"x", 0);
    const std::wstring rooted = L"\\" + base;
    bad.subKey = rooted.c_str();
    EXPECT_EQ(WriteRegistryString(&bad, L"x"), ERR_GENERAL_FAILURE);
    EXPECT_EQ(WriteRegistryString(nullptr, L"x"), ERR_INVALID_PARAMETER);
    RegValueLocation missing = At(L"Nope", L"x", 0);
    length = 0;
    EXPECT_EQ(ReadRegistryString(&missing, nullptr, &length), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegistryFixture, ViewsAreSeparateOnSixtyFourBitWindows) {
    // Both writes use the same path and value name, so reading the first location again shows
    // whether the second write landed on the same value.
    RegValueLocation l32 = At(L"V", L"Which", 0);
    ASSERT_EQ(WriteRegistryString(&l32, L"32"), WB_OK);
    RegValueLocation l64 = At(L"V", L"Which", 1);
    ASSERT_EQ(WriteRegistryString(&l64, L"64"), WB_OK);
    wchar_t text[8];
    DWORD length = 8;
    ASSERT_EQ(ReadRegistryString(&l32, text, &length), WB_OK);
    // The substr(9) below drops the nine characters of "SOFTWARE\" so that Wow6432Node can be put
    // between it and the test's own key.
    if (IsNative64BitOs()) {
        EXPECT_STREQ(text, L"32");
        EXPECT_TRUE(KeyExists(base + L"\\V", KEY_WOW64_32KEY));
        EXPECT_TRUE(KeyExists(base + L"\\V", KEY_WOW64_64KEY));
        // The 32-bit view lives under Wow6432Node of the 64-bit view.
        EXPECT_TRUE(KeyExists(L"SOFTWARE\\Wow6432Node\\" + base.substr(9) + L"\\V", KEY_WOW64_64KEY));
    } else {
        EXPECT_STREQ(text, L"64") << "one view only: the later write wins";
    }
}

TEST_F(RegistryFixture, DeletesValuesAndWholeTrees) {
    // The branches differ in depth, and T and T\a each have two subkeys, so the delete has to
    // recurse and go on past the first child.
    for (const wchar_t* sub : {L"T\\a\\b\\c", L"T\\a\\d", L"T\\e"}) {
        RegValueLocation l = At(sub, L"v", 1);
        ASSERT_EQ(WriteRegistryString(&l, L"x"), WB_OK);
    }
    RegValueLocation value = At(L"T\\e", L"v", 1);
    EXPECT_EQ(DeleteRegistryValue(&value), WB_OK);
    EXPECT_EQ(DeleteRegistryValue(&value), DWORD(ERROR_FILE_NOT_FOUND));
    RegValueLocation noName = At(L"T", L"", 1);
    EXPECT_EQ(DeleteRegistryValue(&noName), ERR_INVALID_PARAMETER);
    RegValueLocation tree = At(L"T", nullptr, 1);
    EXPECT_EQ(DeleteRegistryKeyTree(&tree), WB_OK);
    EXPECT_FALSE(KeyExists(base + L"\\T", KEY_WOW64_64KEY));
    EXPECT_EQ(DeleteRegistryKeyTree(&tree), DWORD(ERROR_FILE_NOT_FOUND));
    // At turns an empty sub into the base key, so the empty subkey is set by hand. It would name
    // the root itself, and the call must refuse it before deleting anything.
    RegValueLocation empty = At(L"", nullptr, 1);
    empty.subKey = L"";
    EXPECT_EQ(DeleteRegistryKeyTree(&empty), ERR_INVALID_PARAMETER);
}

TEST_F(RegistryFixture, ImportsARegFileIntoTheChosenView) {
    TempDir dir;
    const std::wstring reg = dir / L"my import.reg";  // a blank in the path
    const std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\" +
                             std::string(base.begin(), base.end()) + "\\Imported]\r\n\"Name\"=\"value\"\r\n";
    std::wstring wide(text.begin(), text.end());
    std::string utf16("\xFF\xFE", 2);
    // The size is in bytes, two for each wchar_t on Windows. Widening one char at a time is enough
    // because the text is plain ASCII.
    utf16.append(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
    ASSERT_TRUE(WriteFileBytes(reg, utf16));
    for (int view : {0, 1}) {
        {
            CWow64RedirectionOff redirectionOff;  // as the registry actions run it
            ASSERT_EQ(ImportRegFile(reg.c_str(), view), WB_OK);
        }
        const REGSAM sam = view ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
        EXPECT_TRUE(KeyExists(base + L"\\Imported", sam)) << "view " << view;
        // With a single view both flags open the same key, so absence from the other view can be
        // tested on 64-bit Windows only.
        if (IsNative64BitOs()) {
            const REGSAM other = view ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
            EXPECT_FALSE(KeyExists(base + L"\\Imported", other)) << "view " << view << " only";
        }
        // Without this delete, the key from the 32-bit pass would still be there when the 64-bit
        // pass checks that the other view is empty.
        RegValueLocation tree = At(L"Imported", nullptr, view);
        DeleteRegistryKeyTree(&tree);
    }
    EXPECT_EQ(ImportRegFile(L"", 0), ERR_INVALID_PARAMETER);
    // The editors say nothing in silent mode; a file that is not there is not imported.
    const std::wstring missing = dir / L"missing.reg";
    for (int view : {0, 1}) EXPECT_EQ(ImportRegFile(missing.c_str(), view), WBRESULT(ERROR_FILE_NOT_FOUND)) << view;
    EXPECT_EQ(ImportRegFile(dir.Path().c_str(), 0), ERR_INVALID_PARAMETER) << "a folder";
}

TEST(ComponentRegistration, DllThroughTheToolAndExeThroughItsOwnSwitch) {
    TempDir dir;
    const std::wstring dll = dir / L"my server.dll", exe = dir / L"my server.exe";
    ASSERT_TRUE(CopyFileW(BinPath(L"comserver.dll").c_str(), dll.c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(BinPath(L"comserver.exe").c_str(), exe.c_str(), FALSE));
    // Asks for the length only: the marker's presence matters, not its text.
    auto marker = [](const wchar_t* name) {
        RegValueLocation l;
        l.root = HKEY_LOCAL_MACHINE;
        l.subKey = L"SOFTWARE\\WbTestCom";
        l.valueName = name;
        l.use64View = 0;  // the test server writes the 32-bit view in every build
        DWORD length = 0;
        return ReadRegistryString(&l, nullptr, &length) == WB_OK;
    };
    const int serverIs64 = kSixtyFourBitBuild ? 1 : 0;  // the server has the build's bitness
    EXPECT_EQ(RegisterComponent(dll.c_str(), serverIs64), WB_OK);
    EXPECT_TRUE(WaitUntil([&] { return marker(L"Dll"); }));
    EXPECT_EQ(RegisterComponent(exe.c_str(), 1), WB_OK) << "an .exe registers itself, whatever the flag";
    EXPECT_TRUE(WaitUntil([&] { return marker(L"Exe"); }));
    // A last argument of 0 unregisters, which the vanished markers confirm.
    EXPECT_EQ(RunRegistrationTool(dll.c_str(), serverIs64, 0), WB_OK);
    EXPECT_EQ(RunRegistrationTool(exe.c_str(), 0, 0), WB_OK);
    EXPECT_TRUE(WaitUntil([&] { return !marker(L"Dll") && !marker(L"Exe"); }));
    if (!IsNative64BitOs()) {
        EXPECT_EQ(RunRegistrationTool(dll.c_str(), 1, 1), DWORD(ERROR_EXE_MACHINE_TYPE_MISMATCH))
            << "no 64-bit registration on 32-bit Windows";
    }
    EXPECT_EQ(RegisterComponent(nullptr, 0), ERR_INVALID_PARAMETER);
}

// The tools run hidden and silent: only their exit status tells a component
// that did not register (a missing file, no DllRegisterServer) from one that did.
TEST(ComponentRegistration, AToolThatReportsFailureIsAFailure) {
    TempDir dir;
    const std::wstring noEntry = dir / L"no entry.dll", badExe = dir / L"no switch.exe";
    ASSERT_TRUE(CopyFileW(BinPath(L"verdll_1_0_0_1.dll").c_str(), noEntry.c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(BinPath(L"wbhelper.exe").c_str(), badExe.c_str(), FALSE));  // /regserver: exit code 1
    const int is64 = kSixtyFourBitBuild ? 1 : 0;
    EXPECT_EQ(RegisterComponent((dir / L"missing.dll").c_str(), is64), ERR_TOOL_FAILED);
    EXPECT_EQ(RegisterComponent(noEntry.c_str(), is64), ERR_TOOL_FAILED);
    EXPECT_EQ(RegisterComponent(badExe.c_str(), is64), ERR_TOOL_FAILED);
    EXPECT_EQ(RunRegistrationTool(noEntry.c_str(), is64, 0), ERR_TOOL_FAILED);
}

TEST(ImportRegFile, AFileThatIsNotARegFileFails) {
    // Not every editor says so in silent mode (Wine's exits with 0): the file's header is checked first.
    TempDir dir;
    // The name ends in .reg, so only the content can give the file away.
    const std::wstring text = dir / L"notes.reg";
    ASSERT_TRUE(WriteFileBytes(text, "These are notes, not registry entries.\r\n"));
    for (int view : {0, 1}) {
        CWow64RedirectionOff redirectionOff;
        EXPECT_EQ(ImportRegFile(text.c_str(), view), ERR_INVALID_DATA) << "view " << view;
    }
}

TEST(ImportRegFile, RecognisesTheHeaderInEveryEncoding) {
    const std::string v5 = "Windows Registry Editor Version 5.00\r\n";
    std::string utf16;
    // The zero is appended as a char, since an empty-looking "\0" literal would add nothing. "W"
    // becomes the bytes 57 00, low byte first.
    for (char c : v5) utf16 += std::string(1, c) + '\0';
    const struct {
        std::string bytes;
        bool expected;
    } cases[] = {
        {"\xFF\xFE" + utf16, true}, {utf16, true}, {"\xEF\xBB\xBF" + v5, true}, {v5, true},
        {"REGEDIT4\r\n", true},     {"  REGEDIT4", true}, {"REGEDIT", false},  {"regedit4", false},
        {"\xFF\xFE", false},         {"", false},         {"[HKEY_CURRENT_USER\\X]", false},
    };
    // The size is passed along because UTF-16 text holds zero bytes and would look one character
    // long to a terminator search.
    for (const auto& c : cases) EXPECT_EQ(IsRegFileText(c.bytes.data(), c.bytes.size()), c.expected) << c.bytes;
}
