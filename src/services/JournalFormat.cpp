/*
 * Turns journal records into bytes and back. Encoding builds the payload first, since the header
 * in front of it carries its size and CRC-32. Reading takes two steps: IndexRecords finds the run
 * of good records at the start and returns their spans, then ReadRecord copies out one of them
 * from the same bytes. Both go through CheckedRecord, so they agree on what counts as a record.
 * Lists inside a field use the same 32-bit sizes as the fields themselves.
 */
#include "JournalFormat.h"
#include <lzma.h>
#include <cstring>

namespace wbjournal {

namespace {

// Lowest byte first on every machine: 0x0102 is written as 02 01 00 00.
void PutU32(std::string* out, uint32_t v) {
    const char bytes[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
    out->append(bytes, 4);
}

uint32_t GetU32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

uint16_t GetU16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Spans hold offsets and sizes as 32-bit values.
static_assert(kMaxJournalBytes <= UINT32_MAX, "a journal's offsets fit a span");

// Calls `field(bytes, size)` for each field of a payload; false when the
// payload is not well formed (then some fields may have been passed).
template <class Field>
bool ForEachField(const uint8_t* p, size_t size, Field&& field) {
    if (size < 4) return false;
    const size_t count = GetU16(p + 2);
    if (count > kMaxFields) return false;
    size_t at = 4;
    for (size_t i = 0; i < count; ++i) {
        if (size - at < 4) return false;
        const uint32_t length = GetU32(p + at);
        at += 4;
        // Compared with what is left, not added to `at`, so a huge length cannot overflow a sum.
        if (length > size - at) return false;
        field(p + at, size_t(length));
        at += length;
    }
    // Bytes left over after the last field make the payload malformed.
    return at == size;
}

// The size of the whole, checked, well-formed record at `p`, which has
// `available` bytes after it; 0 when there is none.
size_t CheckedRecord(const uint8_t* p, size_t available) {
    if (available < kRecordHeaderBytes || GetU32(p) != kRecordMagic) return 0;
    const uint32_t length = GetU32(p + 4);
    // The size must be checked before the CRC, which would otherwise read past the data. The
    // subtraction cannot wrap, as a full header is known to be there.
    if (length > kMaxRecordBytes || length > available - kRecordHeaderBytes) return 0;
    const uint8_t* payload = p + kRecordHeaderBytes;
    if (lzma_crc32(payload, length, 0) != GetU32(p + 8)) return 0;
    if (!ForEachField(payload, length, [](const uint8_t*, size_t) {})) return 0;
    return kRecordHeaderBytes + length;
}

}  // namespace

// One field "ab" gives a payload of 4 + 4 + 2 = 10 bytes and a record of 22. Limits are not
// checked here: the caller stays within kMaxFields and kMaxRecordBytes, or the reader stops at
// this record.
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

std::vector<RecordSpan> IndexRecords(const uint8_t* data, size_t size, size_t* used) {
    // Checked and counted first, so the index is allocated once at its size.
    size_t end = 0, count = 0;
    if (data && size <= kMaxJournalBytes) {
        while (const size_t length = CheckedRecord(data + end, size - end)) {
            end += length;
            ++count;
        }
    }
    std::vector<RecordSpan> spans;
    spans.reserve(count);
    // Needs no checks, as the first pass proved each record up to `end`. Where it accepted none,
    // `end` is 0 and `data`, which may be null, is not touched.
    for (size_t at = 0; at < end;) {
        RecordSpan span;
        span.offset = uint32_t(at);
        span.size = uint32_t(kRecordHeaderBytes + GetU32(data + at + 4));
        span.kind = GetU16(data + at + kRecordHeaderBytes);
        spans.push_back(span);
        at += span.size;
    }
    if (used) *used = end;
    return spans;
}

bool ReadRecord(const uint8_t* data, size_t size, const RecordSpan& span, Record* out) {
    out->kind = 0;
    out->fields.clear();
    if (!data || span.offset > size || span.size > size - span.offset) return false;
    const uint8_t* p = data + span.offset;
    const size_t length = CheckedRecord(p, span.size);
    if (length == 0 || length != span.size || GetU16(p + kRecordHeaderBytes) != span.kind) return false;
    const uint8_t* payload = p + kRecordHeaderBytes;
    out->kind = span.kind;
    out->fields.reserve(GetU16(payload + 2));
    // The result can be ignored: CheckedRecord has already walked these fields.
    ForEachField(payload, span.size - kRecordHeaderBytes, [out](const uint8_t* field, size_t bytes) {
        out->fields.emplace_back(reinterpret_cast<const char*>(field), bytes);
    });
    return true;
}

std::string NumberField(uint32_t value) {
    std::string out;
    PutU32(&out, value);
    return out;
}

// A missing field, or one not 4 bytes long, reads as 0, the same as a stored 0.
uint32_t FieldNumber(const Record& record, size_t index) {
    if (index >= record.fields.size() || record.fields[index].size() != 4) return 0;
    return GetU32(reinterpret_cast<const uint8_t*>(record.fields[index].data()));
}

// No items give an empty field, while one empty item still takes 4 bytes, so the two differ.
std::string ListField(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        PutU32(&out, uint32_t(item.size()));
        out += item;
    }
    return out;
}

ListReader::ListReader(const std::string& field)
    : m_data(reinterpret_cast<const uint8_t*>(field.data())), m_size(field.size()) {}

bool ListReader::Next(std::string* item) {
    if (m_failed || m_at == m_size) return false;
    // The first test keeps the subtraction in the second from wrapping. A failure is final: later
    // calls return false too.
    if (m_size - m_at < 4 || GetU32(m_data + m_at) > m_size - m_at - 4) {
        m_failed = true;
        return false;
    }
    const uint32_t length = GetU32(m_data + m_at);
    item->assign(reinterpret_cast<const char*>(m_data + m_at + 4), length);
    m_at += 4 + size_t(length);
    return true;
}

bool ListReader::Failed() const { return m_failed; }

}  // namespace wbjournal
