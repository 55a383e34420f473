/*
 * Pins down the behaviour of a property bag with a fixed capacity, whose records lie one after
 * another. A record takes 6 bytes, a 2-byte key and a 4-byte length, plus its data, and the
 * expected sizes follow from that. The tests go through replacing, reading, removing, copying and
 * damaged content, and check that a refused change leaves the old content in place.
 */
#include <gtest/gtest.h>
#include <vector>
#include "app/PropertyBag.h"

TEST(PropertyBag, SetReplacesAndMovesLaterRecordsUp) {
    CPropertyBag bag(64);
    ASSERT_EQ(bag.SetDword(1, 10), WB_OK);
    ASSERT_EQ(bag.Set(2, "ab", 2), WB_OK);
    ASSERT_EQ(bag.SetDword(1, 11), WB_OK);  // key 1 now stands after key 2
    uint16_t key = 0;
    std::vector<uint16_t> order;
    for (bool more = bag.First(&key); more; more = bag.Next(&key)) order.push_back(key);
    EXPECT_EQ(order, (std::vector<uint16_t>{2, 1}));
    EXPECT_EQ(bag.GetDword(1, 0), 11u);
    EXPECT_EQ(bag.GetDword(2, 7), 7u) << "not four bytes: the default";
    EXPECT_EQ(bag.GetDword(3, 9), 9u);
    // Two records: 6 + 2 for key 2 and 6 + 4 for key 1. The replaced record no longer counts.
    EXPECT_EQ(bag.Used(), 6u + 2 + 6 + 4);
}

TEST(PropertyBag, GetNegotiatesTheLength) {
    CPropertyBag bag(64);
    bag.Set(5, "hello", 5);
    char small[3];
    uint32_t length = sizeof small;
    EXPECT_EQ(bag.Get(5, small, &length), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 5u);
    char buffer[8] = {};
    // The length is both input and output. It holds 5 after the call above, so the room must be
    // stated again.
    length = sizeof buffer;
    ASSERT_EQ(bag.Get(5, buffer, &length), WB_OK);
    EXPECT_EQ(std::string(buffer, length), "hello");
    EXPECT_EQ(bag.Get(6, buffer, &length), ERR_NOT_FOUND);
    EXPECT_EQ(bag.Get(5, buffer, nullptr), ERR_INVALID_PARAMETER);
}

TEST(PropertyBag, RemovalAndCapacity) {
    CPropertyBag bag(20);
    EXPECT_EQ(bag.Set(1, nullptr, 0), ERR_NOT_FOUND);
    ASSERT_EQ(bag.Set(1, "0123456789", 10), WB_OK);  // 16 of 20 bytes
    EXPECT_EQ(bag.SetDword(2, 1), ERR_OUT_OF_MEMORY);
    // The new record needs 6 + 16 = 22 bytes, too many even with the old one gone, so this must be
    // known before the old one is given up.
    EXPECT_EQ(bag.Set(1, "0123456789ABCDEF", 16), ERR_OUT_OF_MEMORY);
    char buffer[16];
    uint32_t length = sizeof buffer;
    ASSERT_EQ(bag.Get(1, buffer, &length), WB_OK) << "a value that does not fit keeps the old one";
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(bag.Set(1, nullptr, 0), WB_OK);
    EXPECT_EQ(bag.Used(), 0u);
    EXPECT_EQ(bag.SetDword(2, 1), WB_OK);
}

TEST(PropertyBag, AssignGetDataAndCopyFrom) {
    CPropertyBag source(64), target(24);
    source.SetDword(1, 100);
    source.SetDword(2, 200);
    uint32_t length = 0;
    // A null buffer asks only for the size: 2 * (6 + 4) = 20.
    EXPECT_EQ(source.GetData(nullptr, &length), WB_OK);
    EXPECT_EQ(length, 20u);
    std::vector<uint8_t> bytes(length);
    ASSERT_EQ(source.GetData(bytes.data(), &length), WB_OK);

    CPropertyBag copy(64);
    ASSERT_EQ(copy.Assign(bytes.data(), length), WB_OK);
    EXPECT_EQ(copy.GetDword(2, 0), 200u);
    EXPECT_EQ(copy.Assign(nullptr, 4), ERR_INVALID_DATA);
    // One byte over the capacity of 64. The vector holds just 20 bytes, so the length must be
    // refused before anything is read.
    EXPECT_EQ(copy.Assign(bytes.data(), 65), ERR_OUT_OF_MEMORY);

    target.SetDword(1, 1);
    target.SetDword(9, 9);  // 20 of 24 bytes used
    // The source now holds 20 + 9 = 29 bytes, more than the 24 of target.
    source.Set(3, "xyz", 3);
    EXPECT_EQ(target.CopyFrom(source), ERR_OUT_OF_MEMORY);
    EXPECT_EQ(target.GetDword(1, 0), 1u) << "a failed copy restores the previous content";
    EXPECT_EQ(target.GetDword(9, 0), 9u);
    EXPECT_EQ(target.GetDword(2, 0), 0u);
    CPropertyBag roomy(64);
    roomy.SetDword(1, 5);
    ASSERT_EQ(roomy.CopyFrom(source), WB_OK);
    EXPECT_EQ(roomy.GetDword(1, 0), 100u);
}

TEST(PropertyBag, DamagedContentIsNeverReadPast) {
    CPropertyBag bag(32);
    const uint8_t broken[8] = {1, 0, 0xFF, 0xFF, 0, 0, 'x', 'y'};  // claims 65535 bytes
    // Assign takes the bytes without looking at the records; the reads below have to notice that
    // the length runs past the end and treat the bag as having no record there.
    ASSERT_EQ(bag.Assign(broken, sizeof broken), WB_OK);
    EXPECT_EQ(bag.GetDword(1, 3), 3u);
    uint16_t key;
    EXPECT_FALSE(bag.First(&key));
    EXPECT_EQ(bag.Find(1, nullptr, nullptr, nullptr), 0);
}
