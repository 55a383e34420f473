// The lists: what the finish lists and lists that never run are to the
// outcome, how the product is installed, and what the install list leaves
// that no uninstall list removes.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "ScriptCheck.h"
#include "ScriptCheckFixture.h"

using namespace scriptcheck;

// The finish lists run their elements without describing them, and the
// run's exit status does not depend on them: an element that stops one is a
// warning. A list the program never runs is one warning, whatever it holds.
TEST(ScriptCheck, ListsThatDecideNoOutcome) {
    const auto withList = [](const std::string& name, const std::string& body) {
        std::string s = Script("");
        return s.insert(s.find("</Config>"), "<Action name=\"" + name + "\">\n" + body + "\n</Action>\n");
    };
    // The ending shared by the first three messages. ExpectOnly looks for the fragment as one
    // continuous piece of text, so these cases also pin the wording that the exit status does not
    // change.
    const std::string stops =
        ": the element fails each time it runs, and the finish list stops there (the exit status is unchanged)";
    const Case cases[] = {
        At({"a Root it does not know", withList("Install Finish", "<DelRegister Root=\"HKEY_CURRENT_USR\" SubKey=\"S\"/>"),
            0, 0, false, "action 1 of 1 in \"Install Finish\": Root \"HKEY_CURRENT_USR\" is not one of the five root keys" + stops},
           "<DelRegister Root"),
        At({"an attribute missing", withList("Uninstall Finish", "<File Dest=\"$(InstallDir)\\a.txt\"/>"), 0, 0, false,
            "File needs the attribute Src" + stops}, "<File Dest"),
        At({"a source the package does not hold",
            withList("Install Finish", "<File Src=\"$(srcroot)\\PackageFiles\\bin\\b.txt\" Dest=\"$(InstallDir)\\b.txt\"/>"),
            0, 0, false, "the package holds no file PACKAGEFILES\\BIN\\B.TXT" + stops}, "<File Src"),
        At({"an element no action handles", withList("Install Finish", "<CopyFile Src=\"a\"/>"), 0, 0, false,
            "no action handles the element CopyFile: the finish list passes over it"}, "<CopyFile"),
        At({"a list the program never runs",
            withList("Cleanup", "<CopyFile/>\n<DelRegister Root=\"x\"/>\n<File Src=\"$(srcroot)\\none\" Dest=\"d\"/>"), 0, 0,
            false, "the program never runs a list named \"Cleanup\" (only \"Insall\", \"Uninstall\", \"Install Finish\" and "
                   "\"Uninstall Finish\"): nothing in it runs"}, "<Action name=\"Cleanup\""),
    };
    // ExpectOnly requires exactly one diagnostic, so a second warning for the same element, or one
    // for an element inside Cleanup, fails the case. Its ASSERT leaves only the helper, and the
    // remaining cases still run.
    for (const Case& c : cases) ExpectOnly(c);
    // kInfo describes no StartProcess, which is what makes an empty result here show that finish
    // lists are exempt.
    EXPECT_TRUE(Check(withList("Install Finish", "<StartProcess Src=\"a.exe\"/>")).empty())
        << "a finish list needs no descriptions";
    // Without any ActionDescString no run list starts: said once, not at each element.
    std::string bare = Script("<File Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" Dest=\"$(InstallDir)\\a.txt\"/>");
    // The 19 is the length of </ActionDescString>, so that the closing tag is erased too. Both
    // positions are taken before the erase changes the string.
    const size_t from = bare.find("<ActionDescString>"), to = bare.find("</ActionDescString>") + 19;
    ExpectOnly({"no descriptions", bare.erase(from, to - from), 2, 1, true, "the script has no ActionDescString"});
}

// What works but surprises: a warning each.
TEST(ScriptCheck, WhatWorksButSurprises) {
    const std::string info = MoreInfo();
    // Changes the first occurrence in a fresh copy, leaving info intact for the other cases. The
    // text must be present: replace throws when find returns npos.
    const auto withInfo = [&](const char* from, const char* to) {
        std::string s = info;
        return s.replace(s.find(from), std::strlen(from), to);
    };
    const std::string copy = "<File Src=\"$(srcexe)\" Dest=\"$(InstallDir)\\Uninstall.exe\"/>";
    const std::string file = "<File Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" Dest=\"$(InstallDir)\\a.txt\"/>";
    // Left without its closing "/>", as is dropEntry, so that a case can append Key64 or close the
    // element as it is.
    const std::string entry = "<AddRegister Root=\"HKEY_LOCAL_MACHINE\" SubKey=\"SOFTWARE\\Microsoft\\Windows\\"
                              "CurrentVersion\\Uninstall\\$(ProductCode)\" ValueName=\"DisplayVersion\" "
                              "ValueType=\"REG_SZ\" ValueData=\"$(Version)\"";
    const std::string dropEntry = "<DelRegister Root=\"HKEY_LOCAL_MACHINE\" SubKey=\"SOFTWARE\\Microsoft\\Windows\\"
                                  "CurrentVersion\\Uninstall\\$(ProductCode)\"";
    const std::string vendorValue = "<AddRegister Root=\"HKEY_LOCAL_MACHINE\" SubKey=\"SOFTWARE\\Vendor\\P\" "
                                    "ValueName=\"v\" ValueType=\"REG_SZ\" ValueData=\"1\"/>";
    const Case cases[] = {
        {"product code not a GUID", Script("", "", withInfo("{11111111-2222-3333-4444-555555555555}", "{1}")), 3, 12, false,
         "ProductCode \"{1}\" is not a GUID"},
        {"uninstall entry in the 64-bit view", Script(entry + " Key64=\"true\"/>", dropEntry + " Key64=\"true\"/>", info), 6,
         1, false, "the uninstall entry is written to the 64-bit view"},
        {"a vendor key left empty", Script(vendorValue, "<DelRegister Root=\"HKEY_LOCAL_MACHINE\" SubKey=\"SOFTWARE\\Vendor\\P\"/>", info),
         6, 1, false, "the uninstall list leaves the key HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor, which the install list made"},
        {"a folder left empty",
         Script("<File Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" Dest=\"$(pf32)\\Vendor\\Sub\\a.txt\"/>",
                "<DelDir Src=\"$(pf32)\\Vendor\\Sub\" CheckIsEmpty=\"false\"/>", info),
         6, 1, false, "the uninstall list leaves the folder $(pf32)\\Vendor, which the install list made"},
        {"the uninstaller after an element that can fail", Script(file + "\n" + copy, "", info), 7, 1, false,
         "the uninstaller is copied after 1 element(s) that can fail"},
    };
    for (const Case& c : cases) ExpectOnly(c);
    // As it should be: no word.
    EXPECT_TRUE(Check(Script(entry + "/>", dropEntry + "/>", info)).empty());
    // The same two elements as in the warning case, in the other order: with the uninstaller
    // copied first, no element that can fail comes before it.
    EXPECT_TRUE(Check(Script(copy + "\n" + file, "", info)).empty());
    EXPECT_TRUE(Check(Script(file + "\n" + copy, "", withInfo("</SetupInfo>", "<Rollback>true</Rollback></SetupInfo>"))).empty())
        << "with rollback, a failed install is undone";
    // Deleting the parent key covers P below it as well, so nothing is left to report.
    EXPECT_TRUE(Check(Script(vendorValue, "<DelRegister Root=\"HKEY_LOCAL_MACHINE\" SubKey=\"SOFTWARE\\Vendor\"/>", info)).empty());
    // Folders and keys every Windows has are never the install's own.
    const std::string shared[][2] = {
        {"<File Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" Dest=\"$(win)\\Fonts\\a.ttf\"/>",
         "<DelFile Src=\"$(win)\\Fonts\\a.ttf\"/>"},
        {"<File Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" Dest=\"$(pf)\\Common Files\\V\\a.dll\"/>",
         "<DelFile Src=\"$(pf)\\Common Files\\V\\a.dll\"/><DelDir Src=\"$(pf)\\Common Files\\V\"/>"},
        {"<CreateShortcut RootPath=\"$(commonprograms)\" SubDirName=\"Startup\" Name=\"n\" Src=\"$(InstallDir)\\a.txt\"/>",
         "<DelFile Src=\"$(commonprograms)\\Startup\\n.lnk\"/>"},
        {"<AddRegister Root=\"HKEY_CLASSES_ROOT\" SubKey=\"CLSID\" ValueName=\"v\" ValueType=\"REG_SZ\" ValueData=\"1\"/>",
         "<DelRegister Root=\"HKEY_CLASSES_ROOT\" SubKey=\"CLSID\" ValueName=\"v\"/>"},
    };
    // Each uninstall entry removes what was added but not the shared folder or key around it:
    // Fonts, Common Files, Startup and CLSID stay, without a warning.
    for (const auto& c : shared) EXPECT_TRUE(Check(Script(c[0], c[1], info)).empty()) << c[0] << "\n" << wbcheck::FormatText("s", Check(Script(c[0], c[1], info)));
    EXPECT_TRUE(Check(Script("<File Src=\"$(srcroot)\\PackageFiles\\bin\\*\" Dest=\"$(commondesktop)\\*\"/>",
                             "<DelFile Src=\"$(commondesktop)\\*\"/>", info)).empty())
        << "a known folder itself is not made";
    // A path of many levels costs a few times its length, not its square:
    // the folders it makes are looked at eight levels deep, and not at all
    // in a path longer than Windows takes.
    for (const int levels : {16000, 17000}) {
        // Each level adds two characters: 16000 levels make a path of 32002 and 17000 one of
        // 34002, on either side of the 32,767 characters Windows allows.
        std::string deep = "C:";
        for (int i = 0; i < levels; ++i) deep += "\\a";
        // DelFile removes the file itself, so only the folders above it can be reported.
        const auto list = Check(Script("<File Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" Dest=\"" + deep + "\"/>",
                                       "<DelFile Src=\"" + deep + "\"/>", info));
        // Of the 15999 folders in the shorter path, eight are reported, one warning each; the
        // longer path gives none.
        EXPECT_EQ(list.size(), levels == 16000 ? 8u : 0u) << levels;
    }
}

// What the uninstall list removes, found by path, key and view.
TEST(ScriptCheck, WhatTheUninstallListRemoves) {
    // Lies outside $(InstallDir), so the DelDir that the fixture adds to every uninstall list does
    // not cover it. The copy makes two folders, C:\Other and C:\Other\Sub, and both have to be
    // accounted for.
    const std::string file = "<File Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" Dest=\"C:\\Other\\Sub\\a.txt\"/>";
    const std::string value =
        "<AddRegister Root=\"HKEY_CURRENT_USER\" SubKey=\"S\\P\\Q\" ValueName=\"v\" ValueType=\"REG_SZ\" ValueData=\"1\"/>";
    // The store is ROOT here and "root" in the matching removal, so store names have to compare
    // without regard to case.
    const std::string cert = "<RegCertFile Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" StoreName=\"ROOT\"/>";
    // Here removed means that the check has nothing to say. C:\Oth guards against comparing paths
    // as plain prefixes: it begins the text C:\Other but is not a folder above it. A DelDir on
    // C:\Other counts for the file and Sub only with CheckIsEmpty="false". For the registry,
    // deleting just the value is enough, although nothing deletes the keys S, S\P and S\P\Q.
    const struct { const char* what; std::string install, uninstall; bool removed; } cases[] = {
        {"the file itself, another spelling, and its folders", file,
         "<DelFile Src=\"c:/other//sub/A.TXT\"/><DelDir Src=\"C:\\Other\\Sub\"/><DelDir Src=\"C:\\Other\"/>", true},
        {"the file but not its folders", file, "<DelFile Src=\"C:\\Other\\Sub\\a.txt\"/>", false},
        {"a folder above, whole", file, "<DelDir Src=\"C:\\Other\" CheckIsEmpty=\"false\"/>", true},
        {"a folder above, only when empty", file, "<DelDir Src=\"C:\\Other\"/>", false},
        {"a sibling folder", file, "<DelDir Src=\"C:\\Oth\" CheckIsEmpty=\"false\"/>", false},
        {"the value", value, "<DelRegister Root=\"HKEY_CURRENT_USER\" SubKey=\"S\\P\\Q\" ValueName=\"V\"/>", true},
        {"a key above", value, "<DelRegister Root=\"HKEY_CURRENT_USER\" SubKey=\"S\\P\"/>", true},
        {"a key above in the other view", value,
         "<DelRegister Root=\"HKEY_CURRENT_USER\" SubKey=\"S\\P\" Key64=\"true\"/>", false},
        {"another value of the key", value,
         "<DelRegister Root=\"HKEY_CURRENT_USER\" SubKey=\"S\\P\\Q\" ValueName=\"w\"/>", false},
        {"a root certificate by its file", cert, "<UnRegCert Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" StoreName=\"root\"/>",
         true},
        {"a certificate from another store", cert, "<UnRegCert Src=\"$(srcroot)\\PackageFiles\\bin\\a.txt\" StoreName=\"MY\"/>",
         false},
        {"certificates by their key only", cert,
         "<UnRegCert StoreName=\"ROOT\" CertType=\"RSA\" KeySpec=\"SIGNATURE\"/>", false},
    };
    for (const auto& c : cases) {
        // MoreInfo is needed because kInfo has no descriptions for DelFile, RegCertFile and
        // UnRegCert, which these lists run.
        const auto list = Check(Script(c.install, c.uninstall, MoreInfo()));
        // Leftovers may only be warnings. Without this check, a mistake in a case's script could
        // pass for the leftover that the case expects.
        EXPECT_FALSE(wbcheck::HasErrors(list)) << c.what << "\n" << wbcheck::FormatText("s", list);
        // Only silence or its absence is compared, not the number or place of the warnings, since
        // one install element can leave several things behind, such as two folders.
        EXPECT_EQ(list.empty(), c.removed) << c.what << "\n" << wbcheck::FormatText("s", list);
    }
}
