/*
 * Checks that version text is parsed into one 64-bit number with 16 bits for each part, and that
 * versions compare in the order of that number.
 */
#include <gtest/gtest.h>
#include "services/FileVersion.h"

// Version parsing is pure: these run natively and under Windows alike.
TEST(ParseVersionString, AcceptsAndRejects) {
    // The first part fills the top 16 bits and the last part the lowest. A part above 65535 keeps
    // only its low 16 bits: 65537 is 0x10001 and is stored as 1.
    const struct { const wchar_t* text; bool ok; uint64_t packed; } cases[] = {
        {L"1.2.3.4", true, 0x0001000200030004ull},
        {L"1, 2, 3, 4", true, 0x0001000200030004ull},
        {L" 6 . 3 . 0 . 3 ", true, 0x0006000300000003ull},
        {L"1.2.3.65537", true, 0x0001000200030001ull},
        {L"65535.0.0.0", true, 0xFFFF000000000000ull},
        {L"1.2.3", false, 0},
        {L"1.2.3.4.5", false, 0},
        {L".1.2.3", false, 0},
        {L"1.2.3.", false, 0},
        {L"1..2.3", false, 0},
        {L"1.2.3.a", false, 0},
        {L"", false, 0},
        {L"-1.2.3.4", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t packed = 0;
        EXPECT_EQ(ParseVersionString(c.text, &packed), c.ok);
        // The number is compared only after success, so what a failed parse leaves in it is not
        // fixed here.
        if (c.ok) {
            EXPECT_EQ(packed, c.packed);
        }
    }
    EXPECT_FALSE(ParseVersionString(L"1.2.3.4", nullptr));
    EXPECT_FALSE(ParseVersionString(nullptr, nullptr));
}

TEST(CompareVersions, OrdersByPackedValue) {
    FileVersion a, b;
    a.major = 1; a.revision = 1;
    b.major = 1; b.revision = 2;
    EXPECT_EQ(CompareVersions(a, b), -1);
    EXPECT_EQ(CompareVersions(b, a), 1);
    EXPECT_EQ(CompareVersions(a, a), 0);
    FileVersion big;
    // Cut to 16 bits, 0x1FFFF is 0xFFFF, so both versions pack to the same number.
    big.major = 0x1FFFF;  // parts are 16-bit values
    FileVersion wrapped;
    wrapped.major = 0xFFFF;
    EXPECT_EQ(CompareVersions(big, wrapped), 0);
    EXPECT_EQ(PackVersion(UnpackVersion(0x0102030405060708ull)), 0x0102030405060708ull);
}
