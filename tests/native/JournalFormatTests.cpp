// The journal's records as bytes: what a kill can leave at the end of the
// file (a record cut anywhere, or bytes that never became a record) ends the
// reading there, and nothing in the bytes makes the reader take more than
// they hold.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "services/JournalFormat.h"

using namespace wbjournal;

namespace {

Record Make(uint16_t kind, std::vector<std::string> fields) {
    Record r;
    r.kind = kind;
    r.fields = std::move(fields);
    return r;
}

std::vector<Record> Read(const std::string& bytes, size_t* used = nullptr) {
    return DecodeRecords(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), used);
}

}  // namespace

TEST(JournalFormat, RecordsReadBackAsWritten) {
    const std::vector<Record> written = {Make(1, {}), Make(7, {"", std::string("a\0b", 3), NumberField(0xA1B2C3D4u)}),
                                         Make(65535, std::vector<std::string>(kMaxFields, "x"))};
    std::string bytes;
    for (const Record& r : written) bytes += EncodeRecord(r);
    size_t used = 0;
    const std::vector<Record> read = Read(bytes, &used);
    ASSERT_EQ(read.size(), written.size());
    EXPECT_EQ(used, bytes.size());
    for (size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].kind, written[i].kind);
        EXPECT_EQ(read[i].fields, written[i].fields);
    }
    EXPECT_EQ(FieldNumber(read[1], 2), 0xA1B2C3D4u);
    EXPECT_EQ(FieldNumber(read[1], 0), 0u) << "a field that is not four bytes reads as 0";
    EXPECT_EQ(FieldNumber(read[1], 9), 0u);
    std::vector<std::string> items;
    ASSERT_TRUE(ReadListField(ListField({"one", "", "three"}), &items));
    EXPECT_EQ(items, (std::vector<std::string>{"one", "", "three"}));
    EXPECT_FALSE(ReadListField(std::string("\x05\0\0\0ab", 6), &items)) << "an item longer than the field";
}

// Cut at every byte, or damaged at every byte: the whole records before the
// cut or the damage are read, and `used` ends where they end.
TEST(JournalFormat, AKilledWriteEndsTheJournalAtTheLastWholeRecord) {
    const std::string first = EncodeRecord(Make(2, {"C:\\path", "C:\\backup"}));
    const std::string second = EncodeRecord(Make(3, {std::string(40, 'z')}));
    const std::string bytes = first + second;
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        size_t used = 0;
        const auto read = Read(bytes.substr(0, cut), &used);
        EXPECT_EQ(read.size(), cut < first.size() ? 0u : 1u) << cut;
        EXPECT_EQ(used, cut < first.size() ? 0u : first.size()) << cut;
    }
    for (size_t at = first.size(); at < bytes.size(); ++at) {
        std::string damaged = bytes;
        damaged[at] = char(damaged[at] ^ 0x40);
        size_t used = 0;
        EXPECT_EQ(Read(damaged, &used).size(), 1u) << at;
        EXPECT_EQ(used, first.size()) << at;
    }
}

TEST(JournalFormat, SizesBeyondTheCapsAreNotRead) {
    // A record that claims more than a record may hold, and one with too many fields.
    std::string huge = EncodeRecord(Make(1, {}));
    huge[4] = '\xFF';
    huge[5] = '\xFF';
    huge[6] = '\xFF';
    huge[7] = '\x7F';
    EXPECT_TRUE(Read(huge).empty());
    std::string many = EncodeRecord(Make(1, std::vector<std::string>(kMaxFields + 1, "")));
    EXPECT_TRUE(Read(many).empty());
    EXPECT_TRUE(DecodeRecords(nullptr, 0, nullptr).empty());
}
