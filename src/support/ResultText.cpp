/*
 * Turns a result code into a short phrase that fits inside a log line or a message. ResultCause
 * looks in the program's own table first, then asks Windows, and falls back to the table's last
 * entry when neither knows the code, so a caller gets some text whatever the value. The table is
 * constant and nothing is kept between calls.
 */
#include "ResultText.h"
#include <windows.h>
#include <cstring>

namespace {

struct OwnCause {
    WBRESULT code;
    const char* english;  // ASCII: narrow keeps the program small
    const wchar_t* simplified;
    const wchar_t* traditional;
};

// Order matters only for the last entry, which ResultCause takes by position as the text for
// unknown codes: add new causes above it.
const OwnCause kOwnCauses[] = {
    {ERR_OUT_OF_MEMORY, "not enough memory", L"内存不足", L"記憶體不足"},
    {ERR_INVALID_DATA, "the data is not valid", L"数据无效", L"資料無效"},
    {ERR_BUFFER_OVERFLOW, "a path or text is too long", L"路径或文本太长", L"路徑或文字太長"},
    {ERR_BUFFER_TOO_SMALL, "a path or text is too long", L"路径或文本太长", L"路徑或文字太長"},
    {ERR_SIGNATURE_INVALID, "a signature does not match", L"签名不匹配", L"簽章不符"},
    {ERR_INVALID_PARAMETER, "a value it was given cannot be used", L"给定的值无法使用", L"指定的值無法使用"},
    {ERR_NOT_FOUND, "something it needs was not found", L"找不到所需的内容", L"找不到所需的內容"},
    {ERR_UNSUPPORTED_ALGORITHM, "the algorithm is not supported", L"不支持该算法", L"不支援該演算法"},
    {ERR_OPEN_FAILED, "a file could not be opened", L"无法打开文件", L"無法開啟檔案"},
    {ERR_TOOL_FAILED, "a system tool it started reported a failure", L"所启动的系统工具报告失败",
     L"所啟動的系統工具回報失敗"},
    {ERR_JOURNAL_PENDING, "an interrupted installation left changes that an administrator must see to first",
     L"中断的安装留下了需要管理员先处理的更改", L"中斷的安裝留下了需要系統管理員先處理的變更"},
    {ERR_PACKAGE_DAMAGED, "the installer is damaged or incomplete", L"安装程序已损坏或不完整",
     L"安裝程式已損毀或不完整"},
    {ERR_FOLDER_IN_THE_WAY, "a folder stands where the file goes", L"目标位置已有同名文件夹",
     L"目標位置已有同名資料夾"},
    {ERR_CANCELLED, "it was cancelled", L"已取消", L"已取消"},
    {ERR_XML_ATTRIBUTE_NOT_FOUND, "the script leaves out an attribute it needs", L"脚本缺少所需的属性",
     L"指令碼缺少所需的屬性"},
    {ERR_XML_PARSE, "the script is not well-formed XML", L"脚本不是格式正确的 XML", L"指令碼不是格式正確的 XML"},
    {ERR_XML_ELEMENT_NOT_FOUND, "the script leaves out an element it needs", L"脚本缺少所需的元素",
     L"指令碼缺少所需的元素"},
    {ERR_GENERAL_FAILURE, "an unexpected failure", L"意外失败", L"意外失敗"},
};

// The tag must match exactly, in lower case; a null or any other tag gives English.
std::wstring OwnCauseText(const OwnCause& c, const char* tag) {
    if (tag && !std::strcmp(tag, "zh_cn")) return c.simplified;
    if (tag && !std::strcmp(tag, "zh_tw")) return c.traditional;
    // Widening char by char is right only while the English texts stay ASCII.
    return std::wstring(c.english, c.english + std::strlen(c.english));
}

// The system's text for a Win32 error or an HRESULT, without its line break
// and final full stop (it stands inside a sentence of ours).
std::wstring SystemMessage(DWORD code, DWORD language) {
    wchar_t text[512] = L"";
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, language,
                             text, 512, nullptr);
    // The language asked for may not be installed; language 0 lets Windows choose one it has.
    if (n == 0 && language != 0)
        n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, 512,
                           nullptr);
    // When both lookups fail n is 0 and the string is empty, which is how ResultCause knows to
    // fall back.
    std::wstring out(text, n < 512 ? n : 511);
    // "Access is denied." with its line break becomes "Access is denied"; 0x3002 is the full stop
    // of Chinese and Japanese messages.
    while (!out.empty() && (out.back() == L'\n' || out.back() == L'\r' || out.back() == L' ' || out.back() == L'.' ||
                            out.back() == 0x3002))
        out.pop_back();
    return out;
}

}  // namespace

std::wstring ResultCause(WBRESULT code, const char* languageTag) {
    for (const OwnCause& c : kOwnCauses)
        if (c.code == code) return OwnCauseText(c, languageTag);
    const bool english = languageTag && !std::strcmp(languageTag, "en_us");
    std::wstring text = SystemMessage(code, english ? MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US) : 0);
    if (!text.empty()) return text;
    // A program's own exit status, or a code the system does not know.
    return OwnCauseText(kOwnCauses[sizeof kOwnCauses / sizeof kOwnCauses[0] - 1], languageTag);
}
