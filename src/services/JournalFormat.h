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
// The whole records at the start of `data`; `used` (may be null) is where the
// last of them ends. Memory: the records' fields, at most `size` bytes.
std::vector<Record> DecodeRecords(const uint8_t* data, size_t size, size_t* used);

// Fields that carry a number.
std::string NumberField(uint32_t value);
uint32_t FieldNumber(const Record& record, size_t index);

// A list of strings in one field (each a size and its bytes), and its reader;
// false when the field is not such a list.
std::string ListField(const std::vector<std::string>& items);
bool ReadListField(const std::string& field, std::vector<std::string>* items);

}  // namespace wbjournal
