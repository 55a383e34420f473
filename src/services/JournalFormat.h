#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The rollback journal's records, as bytes. Each record is written and
// flushed before the change it describes, so a run killed at any moment
// leaves a journal whose last record may be cut short: the reader stops at
// the first record that is incomplete or fails its check, and everything
// before it holds.
//
// Memory: the reader indexes the journal in place and copies out one record
// at a time. The index takes 12 bytes per record of at least 16 bytes (at
// most 3/4 of the input), and a record read takes its own bytes plus a fixed
// overhead per field, so the index plus one record is at most about the
// input's size, whatever the bytes say.
namespace wbjournal {

// Every record: magic, payload size, CRC-32 of the payload, then the payload:
// its kind, its field count, and each field as a size and its bytes.
constexpr uint32_t kRecordMagic = 0x4C4A4257u;  // "WBJL"
constexpr size_t kRecordHeaderBytes = 12;
// What a reader accepts at most: a journal larger than this is not read at
// all, and a record's payload or field count beyond these ends the reading.
constexpr size_t kMaxJournalBytes = size_t(64) << 20;
constexpr size_t kMaxRecordBytes = size_t(16) << 20;
constexpr size_t kMaxFields = 16;

struct Record {
    uint16_t kind = 0;
    std::vector<std::string> fields;
};

std::string EncodeRecord(const Record& record);

// Where one whole, checked record lies in the bytes it was read from.
struct RecordSpan {
    uint32_t offset = 0;  // of the record's header
    uint32_t size = 0;    // header and payload
    uint16_t kind = 0;
};
static_assert(sizeof(RecordSpan) == 12, "the index's memory bound counts 12 bytes a record");

// The whole, checked records at the start of `data` (each also well formed:
// its fields fit its payload); `used` (may be null) is where the last ends.
// Memory: one 12-byte span per record, each at least 16 bytes of input, and
// no spare capacity.
std::vector<RecordSpan> IndexRecords(const uint8_t* data, size_t size, size_t* used);
// One indexed record's fields, copied (at most the record's own size plus a
// fixed overhead per field, and there are at most kMaxFields).
// false (and `out` empty) when the span does not lie in `data` or is not
// exactly one whole, checked record of its kind: its check is made again.
bool ReadRecord(const uint8_t* data, size_t size, const RecordSpan& span, Record* out);

// Fields that carry a number.
std::string NumberField(uint32_t value);
uint32_t FieldNumber(const Record& record, size_t index);

// A list of strings in one field, each a size and its bytes.
std::string ListField(const std::vector<std::string>& items);

// Items of a list field, one at a time, without building a list. The field
// must outlive the reader. A damaged list shows only where its reading gets
// to, so whoever must not act on part of a list reads it through once first.
class ListReader {
public:
    explicit ListReader(const std::string& field);
    explicit ListReader(const std::string&&) = delete;  // would outlive its field
    // The next item; false at the end or when the field is not such a list
    // (then Failed() says so).
    bool Next(std::string* item);
    bool Failed() const;

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
    bool m_failed = false;
};

}  // namespace wbjournal
