/*
 * Runs CreateShortcut elements and checks the link files they leave on disk, by directory entry
 * and by loading them back through the shell's COM link object. The fixture prepares a target path
 * and a root folder, and its element builder puts both into each element it makes. The tests then
 * compare the result code, the reported text and the stored properties. The last test feeds
 * elements that have to fail.
 */
#include "ActionFixture.h"
#include "services/ComIds.h"
#include <shlobj.h>
#include "support/ComPtr.h"

using namespace wbtest;

namespace {


// Both numbers start at -1, a value no test expects, so a getter that leaves them untouched makes
// the comparison fail.
struct LinkInfo {
    std::wstring target, arguments, workDir, icon;
    int iconIndex = -1, show = -1;
};

// Reads a saved shortcut back through the shell's own link object.
bool ReadLink(const std::wstring& path, LinkInfo* info) {
    // Declared first so that it is destroyed last, after the interface pointers below.
    CComInit com;
    CComPtr<IShellLinkW> link;
    if (FAILED(CoCreateInstance(kClsidShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.OutVoid())))
        return false;
    CComPtr<IPersistFile> file;
    // Load fills the same object that link points to, so the getters that follow report what was
    // saved on disk.
    if (FAILED(link.As(IID_IPersistFile, file)) || FAILED(file->Load(path.c_str(), STGM_READ))) return false;
    wchar_t text[MAX_PATH];
    if (FAILED(link->GetPath(text, MAX_PATH, nullptr, SLGP_RAWPATH))) return false;
    info->target = text;
    // Emptied before each further getter: one that writes nothing then yields an empty string, not
    // the text of the property before it.
    text[0] = 0;
    link->GetArguments(text, MAX_PATH);
    info->arguments = text;
    text[0] = 0;
    link->GetWorkingDirectory(text, MAX_PATH);
    info->workDir = text;
    text[0] = 0;
    link->GetIconLocation(text, MAX_PATH, &info->iconIndex);
    info->icon = text;
    link->GetShowCmd(&info->show);
    return true;
}

class Shortcut : public ActionFixture {
protected:
    void SetUp() override {
        // The folder matters as well as the file: EveryPropertyReadsBack expects App\Bin as the
        // link's working directory, though its element names none.
        target = HelperCopy(dir, L"App\\Bin", L"Tool.exe");
        root = dir / L"Start Menu";
    }
    // The extra text goes in unchanged after Src, so a literal one has to begin with a space, as "
    // Index=\"2\"" does.
    std::string Element(const std::wstring& name, const std::string& extra) {
        return "<CreateShortcut" + Attr("RootPath", root) + Attr("Name", name) + Attr("Src", target) + extra + "/>";
    }
    std::wstring target, root;
};

}  // namespace

TEST_F(Shortcut, NamesGetTheLnkExtensionOnce) {
    // An extension already there counts in any case: Guide.LNK stays as it is. Another extension
    // is part of the name, so Tool.exe becomes Tool.exe.lnk.
    const struct { const wchar_t* name; const wchar_t* file; } cases[] = {
        {L"Tool", L"Tool.lnk"}, {L"Guide.LNK", L"Guide.LNK"}, {L"Tool.exe", L"Tool.exe.lnk"}};
    for (const auto& c : cases) {
        EXPECT_EQ(RunElement(Element(c.name, Attr("SubDirName", L"My Tool 1.0"))), WB_OK) << Narrow(c.name);
        WIN32_FIND_DATAW data;
        // The search ignores case, but cFileName holds the name as stored, so the exact comparison
        // below also catches a changed case.
        CFindHandle find(FindFirstFileW((root + L"\\My Tool 1.0\\" + c.file).c_str(), &data));
        ASSERT_TRUE(find.Valid()) << Narrow(c.file);
        EXPECT_STREQ(data.cFileName, c.file) << "the name as written, with its extension once";
    }
}

TEST_F(Shortcut, EveryPropertyReadsBack) {
    std::wstring text;
    ASSERT_EQ(RunElement(Element(L"Tool", Attr("SubDirName", L"Tool") + Attr("Icon", dir / L"icons.dll") +
                                            " Index=\"2\"" + Attr("CmdLine", L"/open \"a file.txt\"")),
                         &text),
              WB_OK);
    // The text shows the name as the element gives it, without .lnk.
    EXPECT_EQ(text, L"Link " + root + L"\\Tool\\Tool");
    LinkInfo link;
    ASSERT_TRUE(ReadLink(root + L"\\Tool\\Tool.lnk", &link));
    // Paths are compared without regard to case; the arguments have to match exactly, inner quotes
    // included.
    EXPECT_EQ(_wcsicmp(link.target.c_str(), target.c_str()), 0) << Narrow(link.target);
    EXPECT_EQ(_wcsicmp(link.workDir.c_str(), (dir / L"App\\Bin").c_str()), 0) << Narrow(link.workDir);
    EXPECT_EQ(link.arguments, L"/open \"a file.txt\"");
    EXPECT_EQ(_wcsicmp(link.icon.c_str(), (dir / L"icons.dll").c_str()), 0) << Narrow(link.icon);
    EXPECT_EQ(link.iconIndex, 2);
    // The link format keeps only normal, maximised and minimised; SW_SHOW reads back as normal.
    EXPECT_TRUE(link.show == SW_SHOW || link.show == SW_SHOWNORMAL) << link.show;
}

TEST_F(Shortcut, WithoutSubFolderIconOrArgumentsAndReplacedOnASecondRun) {
    std::wstring text;
    // Index without Icon still counts: it selects an icon within the target file.
    ASSERT_EQ(RunElement(Element(L"Plain", " Index=\"1\""), &text), WB_OK);
    EXPECT_EQ(text, L"Link " + root + L"\\\\Plain") << "an empty SubDirName shows two backslashes";
    LinkInfo link;
    ASSERT_TRUE(ReadLink(root + L"\\Plain.lnk", &link));
    EXPECT_EQ(link.arguments, L"");
    EXPECT_EQ(_wcsicmp(link.icon.c_str(), target.c_str()), 0) << "the target's own icon";
    EXPECT_EQ(link.iconIndex, 1);
    // Same name and folder, so the same file: its arguments go from empty to /second.
    ASSERT_EQ(RunElement(Element(L"Plain", Attr("CmdLine", L"/second"))), WB_OK);
    ASSERT_TRUE(ReadLink(root + L"\\Plain.lnk", &link));
    EXPECT_EQ(link.arguments, L"/second");
}

TEST_F(Shortcut, FailuresAreReported) {
    // A missing attribute and an empty one give different codes.
    const struct { const char* element; WBRESULT expected; } parse[] = {
        {"<CreateShortcut Name=\"a\" Src=\"b\"/>", ERR_XML_ATTRIBUTE_NOT_FOUND},
        {"<CreateShortcut RootPath=\"C:\\x\" Src=\"b\"/>", ERR_XML_ATTRIBUTE_NOT_FOUND},
        {"<CreateShortcut RootPath=\"C:\\x\" Name=\"a\"/>", ERR_XML_ATTRIBUTE_NOT_FOUND},
        {"<CreateShortcut RootPath=\"\" Name=\"a\" Src=\"b\"/>", ERR_INVALID_PARAMETER},
        {"<CreateShortcut RootPath=\"C:\\x\" Name=\"a\" Src=\"\"/>", ERR_INVALID_PARAMETER},
    };
    for (const auto& c : parse) EXPECT_EQ(RunElement(c.element), c.expected) << c.element;
    // The folder cannot be made: a file stands where it would go.
    ASSERT_TRUE(WriteFileBytes(dir / L"taken", "x"));
    EXPECT_NE(RunElement("<CreateShortcut" + Attr("RootPath", dir / L"taken") + " SubDirName=\"sub\" Name=\"a\"" +
                         Attr("Src", target) + "/>"),
              WB_OK);
    // The link cannot be saved under a name Windows refuses: its failure is
    // reported, not taken for success.
    EXPECT_NE(RunElement(Element(L"bad<name", "")), WB_OK);
    EXPECT_FALSE(Exists(root + L"\\bad<name.lnk"));
}
