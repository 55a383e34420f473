/*
 * Holds the dialog's built-in texts in English and in Simplified and Traditional Chinese, and
 * finds them by key and language tag. Lookup and listing use the same constant table:
 * BuiltinDialogText searches it from the top, and BuiltinDialogTextKey gives its keys by index, so
 * a caller can walk them without knowing their number. Texts are returned with marks such as
 * {product} still in them; putting in the values is a separate step, done with FillProductName or
 * ReplaceMark.
 */
#include "DialogTexts.h"
#include <cstring>
#include <cwchar>

namespace {

// One row for each key. A row needs all four strings: a column left out would be null, and
// BuiltinDialogText would then build a std::wstring from a null pointer, which is undefined.
struct BuiltinText {
    // Compared byte for byte, so renaming a key here cuts off every caller that still asks for the
    // old one.
    const char* key;
    const char* english;  // ASCII: narrow keeps the program small
    const wchar_t* simplified;   // zh_cn
    const wchar_t* traditional;  // zh_tw
};

// Buttons carry mnemonics; a vendor's own texts stay exactly as the script gives them.
const BuiltinText kTexts[] = {
    {"IDS_MAIN_UI_INSTALL_TITLE", "{product} Setup", L"{product} 安装", L"{product} 安裝"},
    {"IDS_MAIN_UI_UNINSTALL_TITLE", "{product} Uninstall", L"{product} 卸载", L"{product} 解除安裝"},
    {"IDS_WELCOME_INSTALL", "{product} will be installed on this computer. Click Install to continue.",
     L"将在此计算机上安装 {product}。单击“安装”继续。", L"將在此電腦上安裝 {product}。按一下「安裝」繼續。"},
    {"IDS_WELCOME_UNINSTALL", "{product} will be removed from this computer. Click Uninstall to continue.",
     L"将从此计算机卸载 {product}。单击“卸载”继续。", L"將從此電腦解除安裝 {product}。按一下「解除安裝」繼續。"},
    {"IDS_BTN_INSTALL", "&Install", L"安装(&I)", L"安裝(&I)"},
    {"IDS_BTN_UNINSTALL", "&Uninstall", L"卸载(&U)", L"解除安裝(&U)"},
    {"IDS_BTN_CANCEL", "Cancel", L"取消", L"取消"},
    {"IDS_BTN_FININSH", "&Finish", L"完成(&F)", L"完成(&F)"},
    {"IDS_INSTANCE_EXISTED", "Setup of {product} is already running.", L"{product} 的安装程序已在运行。",
     L"{product} 的安裝程式已在執行。"},
    {"IDS_INSTAL_EQUAL_WARNING", "This version of {product} is already installed. Install it again?",
     L"此版本的 {product} 已安装。是否重新安装？", L"此版本的 {product} 已安裝。是否重新安裝？"},
    {"IDS_INSTAL_HIGHER_WARNING", "A newer version of {product} is installed. Install this older version anyway?",
     L"已安装较新版本的 {product}。仍要安装此旧版本吗？", L"已安裝較新版本的 {product}。仍要安裝此舊版本嗎？"},
    {"IDS_TIP_INSTALLING_PRODUCT", "Installing {product}...", L"正在安装 {product}……", L"正在安裝 {product}……"},
    {"IDS_TIP_UNINSTALLING_PRODUCT", "Removing {product}...", L"正在卸载 {product}……", L"正在解除安裝 {product}……"},
    {"IDS_INSTALL_OK", "{product} is installed.", L"{product} 已安装。", L"{product} 已安裝。"},
    {"IDS_INSTALL_FAILED", "The installation of {product} failed.", L"{product} 安装失败。", L"{product} 安裝失敗。"},
    {"IDS_INSTALL_ROLLED_BACK", "The installation failed. The changes it made were undone.",
     L"安装失败，所做的更改已撤销。", L"安裝失敗，所做的變更已復原。"},
    {"IDS_UNINSTALL_OK", "{product} is removed.", L"{product} 已卸载。", L"{product} 已解除安裝。"},
    {"IDS_UNINSTALL_FAILED", "The removal of {product} failed.", L"{product} 卸载失败。", L"{product} 解除安裝失敗。"},
    {"IDS_CANCEL_INSTALL_QUESTION", "Do you want to stop the installation of {product}?",
     L"是否停止安装 {product}？", L"是否停止安裝 {product}？"},
    {"IDS_CANCEL_UNINSTALL_QUESTION", "Do you want to stop the removal of {product}?", L"是否停止卸载 {product}？",
     L"是否停止解除安裝 {product}？"},
    {"IDS_RESTART_NEEDED", "Restart the computer to complete the setup.", L"请重新启动计算机以完成安装。",
     L"請重新啟動電腦以完成安裝。"},
    {"IDS_RESTART_QUESTION", "{product} needs a restart of the computer to finish. Restart now?",
     L"{product} 需要重新启动计算机才能完成。是否立即重新启动？", L"{product} 需要重新啟動電腦才能完成。是否立即重新啟動？"},
    {"IDS_RESTART_FAILED", "The computer could not be restarted. Restart it to complete the setup.",
     L"无法重新启动计算机。请重新启动计算机以完成安装。", L"無法重新啟動電腦。請重新啟動電腦以完成安裝。"},
    {"IDS_FAILED_RUN", "It could not run: {cause}.", L"无法运行：{cause}。", L"無法執行：{cause}。"},
    {"IDS_FAILED_ACTION", "It stopped at \"{action}\": {cause}.", L"在\u201C{action}\u201D处停止：{cause}。",
     L"在「{action}」處停止：{cause}。"},
    {"IDS_INSTALL_UNDO_INCOMPLETE",
     "The installation failed. Some of the changes it made could not be undone yet; the next start of the setup tries again.",
     L"安装失败。部分更改尚未能撤销；下次启动安装程序时将再次尝试。", L"安裝失敗。部分變更尚未能復原；下次啟動安裝程式時將再次嘗試。"},
    {"IDS_INSTALL_CANCELLED_UNDO_INCOMPLETE",
     "The installation was cancelled. Some of the changes it made could not be undone yet; the next start of the setup tries again.",
     L"安装已取消。部分更改尚未能撤销；下次启动安装程序时将再次尝试。", L"安裝已取消。部分變更尚未能復原；下次啟動安裝程式時將再次嘗試。"},
    {"IDS_TIP_CANCELLING_INSTALL", "Stopping the installation of {product}...", L"正在停止安装 {product}……",
     L"正在停止安裝 {product}……"},
    {"IDS_TIP_CANCELLING_INSTALL_UNDO", "Stopping the installation of {product} and undoing its changes...",
     L"正在停止安装 {product} 并撤销其更改……", L"正在停止安裝 {product} 並復原其變更……"},
    {"IDS_TIP_CANCELLING_UNINSTALL", "Stopping the removal of {product}...", L"正在停止卸载 {product}……",
     L"正在停止解除安裝 {product}……"},
    {"IDS_TIP_UNDOING", "Undoing the changes made so far...", L"正在撤销已做的更改……", L"正在復原已做的變更……"},
    {"IDS_INSTALL_CANCELLED", "The installation of {product} was cancelled. What it did before it stopped stays in place.",
     L"{product} 的安装已取消。停止前所做的更改仍保留。", L"{product} 的安裝已取消。停止前所做的變更仍保留。"},
    {"IDS_INSTALL_CANCELLED_UNDONE", "The installation of {product} was cancelled. The changes it made were undone.",
     L"{product} 的安装已取消，所做的更改已撤销。", L"{product} 的安裝已取消，所做的變更已復原。"},
    {"IDS_UNINSTALL_CANCELLED", "The removal of {product} was cancelled. What it removed before it stopped stays removed.",
     L"{product} 的卸载已取消。停止前已删除的内容不会恢复。", L"{product} 的解除安裝已取消。停止前已移除的內容不會還原。"},
};

}  // namespace

std::wstring BuiltinDialogText(const char* key, const char* languageTag) {
    // strcmp must not be given null, so a null key is answered here, with the same empty text as
    // an unknown key.
    if (!key) return L"";
    for (const BuiltinText& t : kTexts) {
        // The first match wins; a second row with the same key would never be reached.
        if (std::strcmp(t.key, key) != 0) continue;
        // The tags have to match exactly: "zh_CN" and "zh-cn" get the English text, as a null tag
        // does.
        if (languageTag && !std::strcmp(languageTag, "zh_cn")) return t.simplified;
        if (languageTag && !std::strcmp(languageTag, "zh_tw")) return t.traditional;
        // Widens each char to one wchar_t. This is right only for ASCII, where the codes are the
        // same in both; other characters would need a real conversion.
        return std::wstring(t.english, t.english + std::strlen(t.english));
    }
    return L"";
}

const char* BuiltinDialogTextKey(size_t index) {
    // The count comes from the table's size, so a new row needs no change here. The first index
    // past the last row gives null, which ends a caller's walk.
    return index < sizeof kTexts / sizeof kTexts[0] ? kTexts[index].key : nullptr;
}

// The mark must not be empty: an empty one is found at every position, and the loop would not end.
void ReplaceMark(std::wstring& text, const wchar_t* mark, const std::wstring& value) {
    const size_t markLength = wcslen(mark);
    // The search goes on behind the inserted value, which is what ends the loop when the value
    // contains the mark. With "{product} Setup" and the value "A{product}", the mark is found at
    // 0, ten characters are put in, and the next search starts at 10 and finds nothing.
    for (size_t at = text.find(mark); at != std::wstring::npos; at = text.find(mark, at + value.size()))
        text.replace(at, markLength, value);
}

std::wstring FillProductName(const wchar_t* text, const wchar_t* productName) {
    // A std::wstring cannot be built from null, so both arguments are replaced by an empty text if
    // null. Without a product name the mark just disappears: "{product} Setup" becomes " Setup",
    // with its blank kept.
    std::wstring out = text ? text : L"";
    ReplaceMark(out, L"{product}", productName ? productName : L"");
    return out;
}
