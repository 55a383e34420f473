#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>
#include <windows.h>
#include "support/ResultText.h"
#include "app/DialogTexts.h"

// Every text the dialog shows has a built-in form in each script language,
// so a script that leaves one out never shows an empty page or button.
TEST(DialogTexts, EveryKeyHasATextInEachLanguage) {
    const char* keys[] = {"IDS_MAIN_UI_INSTALL_TITLE", "IDS_MAIN_UI_UNINSTALL_TITLE", "IDS_WELCOME_INSTALL",
                          "IDS_WELCOME_UNINSTALL", "IDS_BTN_INSTALL", "IDS_BTN_UNINSTALL", "IDS_BTN_CANCEL",
                          "IDS_BTN_FININSH", "IDS_INSTANCE_EXISTED", "IDS_INSTAL_EQUAL_WARNING",
                          "IDS_INSTAL_HIGHER_WARNING", "IDS_TIP_INSTALLING_PRODUCT", "IDS_TIP_UNINSTALLING_PRODUCT",
                          "IDS_INSTALL_OK", "IDS_INSTALL_FAILED", "IDS_INSTALL_ROLLED_BACK", "IDS_UNINSTALL_OK",
                          "IDS_UNINSTALL_FAILED", "IDS_CANCEL_INSTALL_QUESTION", "IDS_CANCEL_UNINSTALL_QUESTION",
                          "IDS_RESTART_NEEDED"};
    std::vector<const char*> all(std::begin(keys), std::end(keys));
    for (size_t i = 0; BuiltinDialogTextKey(i); ++i) all.push_back(BuiltinDialogTextKey(i));
    for (const char* key : all)
        for (const char* tag : {"en_us", "zh_cn", "zh_tw"}) {
            EXPECT_FALSE(BuiltinDialogText(key, tag).empty()) << key << " " << tag;
        }
}

TEST(DialogTexts, LanguagesAndProductName) {
    struct Case {
        const char* key;
        const char* tag;
        const wchar_t* expected;
    } cases[] = {
        {"IDS_BTN_INSTALL", "en_us", L"&Install"},
        {"IDS_BTN_INSTALL", "zh_cn", L"安装(&I)"},
        {"IDS_BTN_INSTALL", "zh_tw", L"安裝(&I)"},
        {"IDS_BTN_INSTALL", "xx_yy", L"&Install"},  // a language without texts reads English
        {"IDS_BTN_INSTALL", nullptr, L"&Install"},
        {"IDS_INSTALL_OK", "en_us", L"Viewer & Co {x} is installed."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FillProductName(BuiltinDialogText(c.key, c.tag).c_str(), L"Viewer & Co {x}"), c.expected) << c.key;
    EXPECT_EQ(BuiltinDialogText("IDS_NOT_A_DIALOG_TEXT", "en_us"), L"");
    EXPECT_EQ(BuiltinDialogText(nullptr, "en_us"), L"");
    // The English texts are kept narrow: they come through whole.
    EXPECT_EQ(BuiltinDialogText("IDS_FAILED_ACTION", "en_us"), L"It stopped at \"{action}\": {cause}.");
    // A name that holds the mark itself is put in once, not again and again.
    EXPECT_EQ(FillProductName(L"{product}/{product}", L"{product}"), L"{product}/{product}");
    EXPECT_EQ(FillProductName(nullptr, L"P"), L"");
}

// A failure's cause reads as words in the script's language: our own codes
// from the table, the system's from its messages, never an empty cause.
TEST(ResultCause, OwnCodesInEachLanguageAndTheSystemsCodesInItsWords) {
    struct Case {
        WBRESULT code;
        const char* tag;
        const wchar_t* expected;
    } cases[] = {
        {ERR_FOLDER_IN_THE_WAY, "en_us", L"a folder stands where the file goes"},
        {ERR_FOLDER_IN_THE_WAY, "zh_cn", L"目标位置已有同名文件夹"},
        {ERR_FOLDER_IN_THE_WAY, "zh_tw", L"目標位置已有同名資料夾"},
        {ERR_TOOL_FAILED, "xx_yy", L"a system tool it started reported a failure"},
        {0x12345678u, "en_us", L"an unexpected failure"},  // a code nobody knows
    };
    for (const Case& c : cases) EXPECT_EQ(ResultCause(c.code, c.tag), c.expected) << std::hex << c.code;
    const std::wstring denied = LogCause(ERROR_ACCESS_DENIED);
    ASSERT_FALSE(denied.empty());
    EXPECT_NE(denied.back(), L'.') << "it stands inside a sentence";
    EXPECT_NE(denied.back(), L'\n');
}
