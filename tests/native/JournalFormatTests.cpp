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

const uint8_t* Bytes(const std::string& bytes) { return reinterpret_cast<const uint8_t*>(bytes.data()); }

std::vector<RecordSpan> Index(const std::string& bytes, size_t* used = nullptr) {
    return IndexRecords(Bytes(bytes), bytes.size(), used);
}

// The index's own memory, spare capacity included.
size_t IndexBytes(const std::vector<RecordSpan>& spans) { return spans.capacity() * sizeof(RecordSpan); }

// What a reader takes from a list field before it ends, and whether it ended failed.
std::vector<std::string> Items(const std::string& field, bool* failed) {
    std::vector<std::string> items;
    ListReader reader(field);
    for (std::string item; reader.Next(&item);) items.push_back(item);
    *failed = reader.Failed();
    std::string after;
    EXPECT_FALSE(reader.Next(&after)) << "a list that ended stays ended";
    return items;
}

}  // namespace

TEST(JournalFormat, RecordsReadBackAsWritten) {
    const std::vector<Record> written = {Make(1, {}), Make(7, {"", std::string("a\0b", 3), NumberField(0xA1B2C3D4u)}),
                                         Make(65535, std::vector<std::string>(kMaxFields, "x"))};
    std::string bytes;
    for (const Record& r : written) bytes += EncodeRecord(r);
    size_t used = 0;
    const std::vector<RecordSpan> spans = Index(bytes, &used);
    ASSERT_EQ(spans.size(), written.size());
    EXPECT_EQ(used, bytes.size());
    std::vector<Record> read(spans.size());
    size_t offset = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
        const size_t size = EncodeRecord(written[i]).size();
        EXPECT_EQ(spans[i].offset, offset);
        EXPECT_EQ(spans[i].size, size);
        EXPECT_EQ(spans[i].kind, written[i].kind);
        offset += size;
        ASSERT_TRUE(ReadRecord(Bytes(bytes), bytes.size(), spans[i], &read[i]));
        EXPECT_EQ(read[i].kind, written[i].kind);
        EXPECT_EQ(read[i].fields, written[i].fields);
    }
    // A record read into one that held more keeps none of it.
    Record reused = read[2];
    ASSERT_TRUE(ReadRecord(Bytes(bytes), bytes.size(), spans[0], &reused));
    EXPECT_TRUE(reused.fields.empty());
    EXPECT_EQ(FieldNumber(read[1], 2), 0xA1B2C3D4u);
    EXPECT_EQ(FieldNumber(read[1], 0), 0u) << "a field that is not four bytes reads as 0";
    EXPECT_EQ(FieldNumber(read[1], 9), 0u);
}

// A list gives its items up to where it is damaged, then says it failed.
TEST(JournalFormat, ListFieldsReadItemByItem) {
    const struct {
        std::string field;
        std::vector<std::string> items;
        bool failed;
    } cases[] = {
        {ListField({"one", "", "three"}), {"one", "", "three"}, false},
        {"", {}, false},
        {ListField({std::string("\0\0\0\0", 4)}), {std::string("\0\0\0\0", 4)}, false},
        {std::string("\x05\0\0\0ab", 6), {}, true},  // an item longer than the field
        {ListField({"ok"}) + std::string("\x01\0\0", 3), {"ok"}, true},  // a size cut short
        {ListField({"ok"}) + std::string("\xFF\xFF\xFF\xFFz", 5), {"ok"}, true},  // a size that would wrap
    };
    for (const auto& c : cases) {
        bool failed = false;
        EXPECT_EQ(Items(c.field, &failed), c.items) << testing::PrintToString(c.field);
        EXPECT_EQ(failed, c.failed) << testing::PrintToString(c.field);
    }
}

// Cut at every byte, or damaged at every byte: the whole records before the
// cut or the damage are indexed, and `used` ends where they end.
TEST(JournalFormat, AKilledWriteEndsTheJournalAtTheLastWholeRecord) {
    const std::string first = EncodeRecord(Make(2, {"C:\\path", "C:\\backup"}));
    const std::string second = EncodeRecord(Make(3, {std::string(40, 'z')}));
    const std::string bytes = first + second;
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        size_t used = 0;
        const auto spans = Index(bytes.substr(0, cut), &used);
        EXPECT_EQ(spans.size(), cut < first.size() ? 0u : 1u) << cut;
        EXPECT_EQ(used, cut < first.size() ? 0u : first.size()) << cut;
    }
    for (size_t at = first.size(); at < bytes.size(); ++at) {
        std::string damaged = bytes;
        damaged[at] = char(damaged[at] ^ 0x40);
        size_t used = 0;
        EXPECT_EQ(Index(damaged, &used).size(), 1u) << at;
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
    EXPECT_TRUE(Index(huge).empty());
    std::string many = EncodeRecord(Make(1, std::vector<std::string>(kMaxFields + 1, "")));
    EXPECT_TRUE(Index(many).empty());
    EXPECT_TRUE(IndexRecords(nullptr, 0, nullptr).empty());
    // A journal larger than the cap is not read at all, not even its start.
    std::string large = EncodeRecord(Make(1, {}));
    large.resize(kMaxJournalBytes + 1);
    EXPECT_EQ(IndexRecords(Bytes(large), kMaxJournalBytes, nullptr).size(), 1u);
    size_t used = 1;
    EXPECT_TRUE(IndexRecords(Bytes(large), large.size(), &used).empty());
    EXPECT_EQ(used, 0u);
}

// A span is read only where it lies in the bytes and frames a whole record
// of its kind; offsets and sizes near 2^32 do not wrap into the data.
TEST(JournalFormat, ReadRecordRefusesSpansThatAreNotRecords) {
    const std::string bytes = EncodeRecord(Make(4, {"abc"})) + EncodeRecord(Make(5, {"de", "f"}));
    const auto spans = Index(bytes);
    ASSERT_EQ(spans.size(), 2u);
    const RecordSpan second = spans[1];
    auto with = [&](uint32_t offset, uint32_t size, uint16_t kind) {
        RecordSpan s;
        s.offset = offset;
        s.size = size;
        s.kind = kind;
        return s;
    };
    const RecordSpan refused[] = {
        with(second.offset + 1, second.size - 1, second.kind),
        with(second.offset, second.size - 1, second.kind),
        with(second.offset, second.size + 1, second.kind),
        with(second.offset, second.size, uint16_t(second.kind + 1)),
        with(0, uint32_t(bytes.size()), spans[0].kind),  // two records are not one
        with(uint32_t(bytes.size()), 0, 0),
        with(uint32_t(bytes.size()) + 1, 0, 0),
        with(second.offset, 0xFFFFFFFFu, second.kind),
        with(0xFFFFFFF0u, 0x20u, 0),
        with(0, 8, 0),
    };
    Record out;
    for (const RecordSpan& s : refused) {
        EXPECT_FALSE(ReadRecord(Bytes(bytes), bytes.size(), s, &out)) << s.offset << "+" << s.size << " kind " << s.kind;
        EXPECT_TRUE(out.fields.empty());
    }
    std::string damaged = bytes;
    damaged.back() = char(damaged.back() ^ 1);
    EXPECT_FALSE(ReadRecord(Bytes(damaged), damaged.size(), second, &out)) << "a span over bytes that changed since";
    EXPECT_FALSE(ReadRecord(Bytes(bytes), second.offset + second.size - 1, second, &out)) << "data cut inside the span";
    EXPECT_FALSE(ReadRecord(nullptr, 0, spans[0], &out));
    EXPECT_TRUE(ReadRecord(Bytes(bytes), bytes.size(), second, &out));
}

// The records that give the index the most spans for their bytes: the
// smallest there are, and the largest field count with nothing in the fields.
TEST(JournalFormat, TheIndexTakesNoMoreMemoryThanTheJournal) {
    const Record densest[] = {Make(1, {}), Make(2, std::vector<std::string>(kMaxFields, ""))};
    for (const Record& r : densest) {
        const std::string one = EncodeRecord(r);
        std::string bytes;
        for (int i = 0; i < 10000; ++i) bytes += one;
        const auto spans = Index(bytes);
        ASSERT_EQ(spans.size(), 10000u) << one.size();
        EXPECT_LE(IndexBytes(spans), bytes.size()) << one.size();
    }
    EXPECT_EQ(EncodeRecord(densest[0]).size(), kRecordHeaderBytes + 4) << "the smallest record";
}
