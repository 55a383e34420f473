#include "JournalFormat.h"
#include <lzma.h>
#include <cstring>

namespace wbjournal {

namespace {

void PutU32(std::string* out, uint32_t v) {
    const char bytes[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
    out->append(bytes, 4);
}

uint32_t GetU32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// One payload into a record; false when it is not well formed.
bool ReadPayload(const uint8_t* p, size_t size, Record* record) {
    if (size < 4) return false;
    record->kind = uint16_t(p[0] | p[1] << 8);
    const size_t count = size_t(p[2] | p[3] << 8);
    if (count > kMaxFields) return false;
    size_t at = 4;
    record->fields.clear();
    for (size_t i = 0; i < count; ++i) {
        if (size - at < 4) return false;
        const uint32_t length = GetU32(p + at);
        at += 4;
        if (length > size - at) return false;
        record->fields.emplace_back(reinterpret_cast<const char*>(p + at), length);
        at += length;
    }
    return at == size;
}

}  // namespace

std::string EncodeRecord(const Record& record) {
    std::string payload;
    payload += char(record.kind & 0xFF);
    payload += char(record.kind >> 8);
    payload += char(record.fields.size() & 0xFF);
    payload += char(record.fields.size() >> 8);
    for (const std::string& field : record.fields) {
        PutU32(&payload, uint32_t(field.size()));
        payload += field;
    }
    std::string out;
    out.reserve(kRecordHeaderBytes + payload.size());
    PutU32(&out, kRecordMagic);
    PutU32(&out, uint32_t(payload.size()));
    PutU32(&out, lzma_crc32(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), 0));
    out += payload;
    return out;
}

std::vector<Record> DecodeRecords(const uint8_t* data, size_t size, size_t* used) {
    std::vector<Record> records;
    size_t at = 0;
    while (data && size - at >= kRecordHeaderBytes) {
        const uint8_t* p = data + at;
        const uint32_t length = GetU32(p + 4);
        if (GetU32(p) != kRecordMagic || length > kMaxRecordBytes || length > size - at - kRecordHeaderBytes) break;
        const uint8_t* payload = p + kRecordHeaderBytes;
        if (lzma_crc32(payload, length, 0) != GetU32(p + 8)) break;
        Record record;
        if (!ReadPayload(payload, length, &record)) break;
        records.push_back(std::move(record));
        at += kRecordHeaderBytes + length;
    }
    if (used) *used = at;
    return records;
}

std::string NumberField(uint32_t value) {
    std::string out;
    PutU32(&out, value);
    return out;
}

uint32_t FieldNumber(const Record& record, size_t index) {
    if (index >= record.fields.size() || record.fields[index].size() != 4) return 0;
    return GetU32(reinterpret_cast<const uint8_t*>(record.fields[index].data()));
}

std::string ListField(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        PutU32(&out, uint32_t(item.size()));
        out += item;
    }
    return out;
}

bool ReadListField(const std::string& field, std::vector<std::string>* items) {
    items->clear();
    const auto* p = reinterpret_cast<const uint8_t*>(field.data());
    for (size_t at = 0; at < field.size();) {
        if (field.size() - at < 4) return false;
        const uint32_t length = GetU32(p + at);
        at += 4;
        if (length > field.size() - at) return false;
        items->emplace_back(field, at, length);
        at += length;
    }
    return true;
}

}  // namespace wbjournal
