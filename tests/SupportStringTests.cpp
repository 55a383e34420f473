/*
 * Pins down the edge cases of the string and buffer helpers: what they return and what they leave
 * in the destination when input is null, empty, too long or in an unknown code page. The first
 * tests cover byte copies and heap blocks, the next ones bounded strings with a fixed capacity.
 * The last group covers CDualString, which keeps one text in wide, ANSI and encoded form, so a
 * change to the text or code page has to show in the matching forms.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <cstring>
#include "support/Buffer.h"
#include "support/CodePage.h"
#include "support/DualString.h"
#include "support/ResultCodes.h"
#include "support/SafeString.h"

TEST(ByteCopies, CopyBytesOutcomes) {
    unsigned char dst[4] = {9, 9, 9, 9};
    const unsigned char src[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(CopyBytes(nullptr, 0, nullptr, 0), WB_OK);
    EXPECT_EQ(CopyBytes(nullptr, 4, src, 4), ERR_INVALID_PARAMETER);
    // A failed copy into a valid destination zeroes it, so no old bytes remain.
    EXPECT_EQ(CopyBytes(dst, 4, nullptr, 3), ERR_INVALID_DATA);
    EXPECT_EQ(0, memcmp(dst, "\0\0\0\0", 4));
    // Filled with 9 again, so that the zeros checked next can only come from the overflowing call.
    std::memset(dst, 9, 4);
    EXPECT_EQ(CopyBytes(dst, 4, src, 5), ERR_BUFFER_OVERFLOW);  // one byte short
    EXPECT_EQ(0, memcmp(dst, "\0\0\0\0", 4));
    EXPECT_EQ(CopyBytes(dst, 4, src, 4), WB_OK);
    EXPECT_EQ(0, memcmp(dst, src, 4));
    EXPECT_TRUE(MoveBytes(dst, 4, nullptr, 0));
    EXPECT_FALSE(MoveBytes(dst, 3, src, 4));
    // Two wide characters take all four bytes of dst; no terminator is added.
    EXPECT_TRUE(CopyWideChars(dst, 2, L"ab", 2));
}

TEST(ByteCopies, TerminatedAndCopyOutNegotiateSizes) {
    uint32_t length = 0;
    EXPECT_EQ(CopyBytesTerminated("abc", 3, nullptr, nullptr), ERR_INVALID_PARAMETER);
    // A null destination asks for the size: three bytes and the terminator make 4. With a real
    // buffer that is too small, the same size comes back with an error.
    EXPECT_EQ(CopyBytesTerminated("abc", 3, nullptr, &length), WB_OK);
    EXPECT_EQ(length, 4u);
    char small[3];
    length = sizeof small;
    EXPECT_EQ(CopyBytesTerminated("abc", 3, small, &length), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 4u);
    char fits[4];
    length = sizeof fits;
    EXPECT_EQ(CopyBytesTerminated("abc", 3, fits, &length), WB_OK);
    EXPECT_STREQ(fits, "abc");

    uint16_t out[2];
    // The length counts elements, not bytes: three uint16_t values are reported as 3, not 6.
    length = 2;
    const uint16_t three[3] = {1, 2, 3};
    EXPECT_EQ(CopyOut(out, &length, three, 3, 2), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 3u);
    length = 0;
    EXPECT_EQ(CopyOut(nullptr, &length, three, 3, 2), WB_OK);
    EXPECT_EQ(length, 3u);
}

TEST(ByteCopies, HeapBlocksAndSecureFill) {
    // Starts as a pointer to no real block: the allocation has to overwrite it without freeing
    // what it held.
    void* block = reinterpret_cast<void*>(1);
    EXPECT_EQ(AllocBuffer(nullptr, nullptr, 4), ERR_INVALID_PARAMETER);
    ASSERT_EQ(AllocBuffer(&block, "wxyz", 4), WB_OK);
    EXPECT_EQ(0, memcmp(block, "wxyz", 4));
    SecureFill(block, 0xAB, 4);
    EXPECT_EQ(static_cast<unsigned char*>(block)[3], 0xAB);
    // Takes the pointer's address so that it can set it to null, which is what makes a second call
    // harmless.
    FreeBuffer(&block);
    EXPECT_EQ(block, nullptr);
    FreeBuffer(&block);  // twice is harmless
    ASSERT_EQ(AllocBuffer(&block, nullptr, 8), WB_OK);
    EXPECT_EQ(0, memcmp(block, "\0\0\0\0\0\0\0\0", 8));
    FreeBuffer(&block);
}

TEST(BoundedStrings, CopyAndConcatCutAndReport) {
    wchar_t buf[4];
    // The capacity includes the terminator, so 4 leaves room for three characters. The cut text is
    // still terminated, and false reports the loss.
    EXPECT_FALSE(SafeCopyW(buf, 4, L"abcdef"));
    EXPECT_STREQ(buf, L"abc");
    EXPECT_TRUE(SafeCopyW(buf, 4, L"ab"));
    EXPECT_FALSE(SafeCopyW(nullptr, 4, L"ab"));
    EXPECT_FALSE(SafeCopyW(buf, 0, L"ab"));
    EXPECT_FALSE(SafeCopyW(buf, 4, nullptr));
    // The refused calls above left "ab" in place. One more character fits, so "xyz" adds only its
    // x.
    EXPECT_TRUE(SafeConcatW(buf, 4, L""));
    EXPECT_FALSE(SafeConcatW(buf, 4, L"xyz"));
    EXPECT_STREQ(buf, L"abx");

    wchar_t full[3] = {L'a', L'b', L'c'};  // no terminator within capacity
    EXPECT_FALSE(SafeConcatW(full, 3, L"d"));
    EXPECT_EQ(full[2], L'c');

    char narrow[6] = "ab";
    EXPECT_TRUE(SafeConcatA(narrow, 6, "cd"));
    EXPECT_STREQ(narrow, "abcd");
}

// On truncation the wide form still returns true and the narrow one false, so a caller of the wide
// form can't learn of a cut from the result.
TEST(BoundedStrings, FormatTruncationDiffersBetweenForms) {
    wchar_t wide[5];
    EXPECT_TRUE(SafeFormatW(wide, 5, L"%ls", L"0123456789"));
    EXPECT_STREQ(wide, L"0123");
    char narrow[5];
    EXPECT_FALSE(SafeFormatA(narrow, 5, "%s", "0123456789"));
    EXPECT_STREQ(narrow, "0123");
    EXPECT_TRUE(SafeFormatA(narrow, 5, "%d", 1234));  // exactly capacity - 1
    EXPECT_STREQ(narrow, "1234");
    EXPECT_FALSE(SafeFormatA(narrow, 0x80000000u, "x"));
    EXPECT_TRUE(SafeFormatW(wide, 0x80000000u, L"x"));
    // The full text would be 0000007F; the cut keeps the leading zeros and loses the digits that
    // matter.
    EXPECT_TRUE(SafeFormatW(wide, 5, L"%08X", 0x7Fu));
    EXPECT_STREQ(wide, L"0000");
}

TEST(BoundedStrings, CaseHelpers) {
    EXPECT_EQ(CompareNoCaseW(L"/Silent", L"/SILENT"), 0);
    EXPECT_NE(CompareNoCaseW(L"/SILENTX", L"/SILENT"), 0);
    EXPECT_EQ(CompareNoCaseW(nullptr, L""), 0);
    EXPECT_EQ(CompareNoCaseA("ROOT", "root"), 0);
    char text[] = "MyUNINSTALL.EXE";
    // The count limits the change to the first two characters; the rest keeps its capitals.
    LowerAsciiInPlace(text, 2);
    EXPECT_STREQ(text, "myUNINSTALL.EXE");
    EXPECT_EQ(LowerAsciiInPlace(static_cast<char*>(nullptr), 3), nullptr);
}

TEST(BoundedStrings, PackedLastError) {
    // The parts take 8, 12 and 12 bits. Higher bits are dropped: 0x1ABC gives ABC and 0x2DEF gives
    // DEF.
    SetPackedLastError(0x12, 0x1ABC, 0x2DEF);
    EXPECT_EQ(GetLastError(), 0x12ABCDEFu);
    ClearPackedLastError();
    EXPECT_EQ(GetLastError(), 0u);
}

namespace {
// "中文" in UTF-8 and in GBK.
const char kUtf8Chinese[] = "\xE4\xB8\xAD\xE6\x96\x87";
const char kGbkChinese[] = "\xD6\xD0\xCE\xC4";
}  // namespace

// The members are null for an empty string while Wide() returns "", so code that reads a member
// directly has to allow for null.
TEST(DualString, EmptyFormsAreNull) {
    CDualString s;
    s = L"";
    EXPECT_EQ(s.wide, nullptr);
    EXPECT_EQ(s.ansi, nullptr);
    EXPECT_EQ(s.encoded, nullptr);
    EXPECT_STREQ(s.Wide(), L"");
    EXPECT_EQ(s.codePage, 65001u);
    CDualString fromInt(-42);
    EXPECT_STREQ(fromInt.Wide(), L"-42");
}

TEST(DualString, GbkRoundTripAndCodePageSwitch) {
    // The first code page says how to read the bytes, the second how to encode them.
    CDualString s(kUtf8Chinese, 65001, 936);
    EXPECT_STREQ(s.Wide(), L"\x4E2D\x6587");
    EXPECT_STREQ(s.encoded, kGbkChinese);
    EXPECT_EQ(s.codePage, 936u);

    CDualString back(kGbkChinese, 936, 65001);  // read GBK bytes, encode UTF-8
    EXPECT_STREQ(back.Wide(), L"\x4E2D\x6587");
    EXPECT_STREQ(back.encoded, kUtf8Chinese);

    // Appending wide text sets the code page back to UTF-8, and the whole text is encoded anew,
    // not just the x.
    s += L"x";
    EXPECT_EQ(s.codePage, 65001u);
    EXPECT_STREQ(s.encoded, (std::string(kUtf8Chinese) + "x").c_str());

    CDualString copy(s);
    EXPECT_STREQ(copy.Wide(), s.Wide());
    CDualString gbk(L"\x4E2D", 936);
    copy = gbk;  // takes the other's code page
    EXPECT_EQ(copy.codePage, 936u);
}

TEST(DualString, AnsiFormFollowsSystemCodePage) {
    CDualString s(L"abc\x00E9", 65001);
    char* expected = nullptr;
    // The ANSI bytes for é depend on the machine's code page, so the expected form is worked out
    // at run time.
    ASSERT_TRUE(WideToNarrow(s.Wide(), CP_ACP, &expected));
    EXPECT_STREQ(s.ansi, expected);
    FreeBufferT(&expected);
    CDualString fromAnsi;
    fromAnsi = "plain";
    EXPECT_STREQ(fromAnsi.Wide(), L"plain");
}

TEST(DualString, ChangeCodePage) {
    CDualString s(L"\x4E2D\x6587", 65001);
    EXPECT_TRUE(s.ChangeCodePage(65001));
    EXPECT_TRUE(s.ChangeCodePage(936));
    EXPECT_STREQ(s.encoded, kGbkChinese);
    EXPECT_FALSE(s.ChangeCodePage(12345));  // invalid code page keeps the old form
    EXPECT_STREQ(s.encoded, kGbkChinese);
    EXPECT_EQ(s.codePage, 936u);
    CDualString empty;
    // With no text the call fails even for a valid code page.
    EXPECT_FALSE(empty.ChangeCodePage(936));
}

TEST(DualString, InvalidCodePageEmptiesTheString) {
    // Unlike a failed ChangeCodePage, which keeps the old form, a bad code page here leaves no
    // text at all.
    CDualString s(L"abc", 12345);
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_EQ(s.ansi, nullptr);
}

TEST(DualString, ReplaceAllNeverRescans) {
    CDualString s(L"a\\\\\\b", 936);
    // Of three backslashes the first two become one and the third stays, which makes two. Scanning
    // the result again would leave one.
    s.ReplaceAll(L"\\\\", L"\\");
    EXPECT_STREQ(s.Wide(), L"a\\\\b");
    EXPECT_EQ(s.codePage, 936u);
    CDualString t(L"aaa", 65001);
    t.ReplaceAll(L"a", L"aa");
    EXPECT_STREQ(t.Wide(), L"aaaaaa");
    // A null replacement deletes each match; an empty search text, as below, changes nothing.
    t.ReplaceAll(L"a", nullptr);
    EXPECT_TRUE(t.IsEmpty());
    CDualString u(L"x/y", 65001);
    u.ReplaceAll(L"", L"z");
    EXPECT_STREQ(u.Wide(), L"x/y");
}
