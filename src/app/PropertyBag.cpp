/*
 * Keeps keyed values packed back to back in one fixed block whose size never grows. Lookup,
 * enumeration and copying walk the records from offset 0 through NextRecord, which also detects
 * the end. Set removes an old record by closing the gap and appends the new one at m_used, so a
 * replaced value moves to the end of the order. GetData and Assign carry the used bytes out and in
 * as one raw image.
 */
#include "PropertyBag.h"
#include "../support/Buffer.h"
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kHeader = 6;

// Copied bytewise because records are unaligned: after a 1-byte value at offset 0 the next record
// starts at 7.
uint32_t RecordLength(const uint8_t* record) {
    uint32_t n;
    std::memcpy(&n, record + 2, 4);
    return n;
}

uint16_t RecordKey(const uint8_t* record) {
    uint16_t k;
    std::memcpy(&k, record, 2);
    return k;
}

}  // namespace

CPropertyBag::CPropertyBag(uint32_t capacity) : m_capacity(capacity) {
    // With capacity 0, storing a value later fails with ERR_OUT_OF_MEMORY, as even an empty one
    // needs 6 bytes.
    if (AllocBufferT(&m_block, nullptr, capacity) != WB_OK) m_capacity = 0;
}

CPropertyBag::~CPropertyBag() { FreeBufferT(&m_block); }

uint32_t CPropertyBag::NextRecord(uint32_t at) const {
    // Every record is checked against the used bytes, so damaged content is never read past.
    if (at + kHeader > m_used) return 0;
    // Summed in 64 bits, so a damaged length near 4 GB cannot wrap round to a small offset that
    // looks valid.
    const uint64_t end = uint64_t(at) + kHeader + RecordLength(m_block + at);
    return end <= m_used ? uint32_t(end) : 0;
}

// The pointers handed out lead into the block itself, so a later Set or Assign can make them
// stale.
int CPropertyBag::Find(uint16_t key, const uint8_t** record, uint32_t* length, const uint8_t** data) const {
    for (uint32_t at = 0; at < m_used;) {
        const uint32_t next = NextRecord(at);
        if (!next) break;
        if (RecordKey(m_block + at) == key) {
            if (record) *record = m_block + at;
            if (length) *length = RecordLength(m_block + at);
            if (data) *data = m_block + at + kHeader;
            return 1;
        }
        at = next;
    }
    return 0;
}

// `at` must be the start of an intact record, as Find returns it; a 0 from NextRecord would spoil
// the sizes below.
void CPropertyBag::Remove(uint32_t at) {
    const uint32_t next = NextRecord(at);
    std::memmove(m_block + at, m_block + next, m_used - next);
    m_used -= next - at;
    std::memset(m_block + m_used, 0, m_capacity - m_used);
}

WBRESULT CPropertyBag::Set(uint16_t key, const void* data, uint32_t length) {
    const uint8_t* record = nullptr;
    uint32_t oldLength = 0;
    const bool present = Find(key, &record, &oldLength, nullptr) == 1;
    if (!data) {
        if (!present) return ERR_NOT_FOUND;
        Remove(uint32_t(record - m_block));
        return WB_OK;
    }
    // Checked before anything is removed, so a value that does not fit leaves the old one.
    const uint64_t after = uint64_t(m_used) - (present ? kHeader + oldLength : 0) + kHeader + length;
    // With 20 bytes used, replacing a 4-byte value by an 8-byte one gives 20 - 10 + 14 = 24.
    if (after > m_capacity) return ERR_OUT_OF_MEMORY;
    if (present) Remove(uint32_t(record - m_block));
    std::memcpy(m_block + m_used, &key, 2);
    std::memcpy(m_block + m_used + 2, &length, 4);
    std::memcpy(m_block + m_used + kHeader, data, length);
    m_used += kHeader + length;
    return WB_OK;
}

WBRESULT CPropertyBag::SetDword(uint16_t key, uint32_t value) { return Set(key, &value, 4); }

WBRESULT CPropertyBag::Get(uint16_t key, void* buffer, uint32_t* length) const {
    if (!length) return ERR_INVALID_PARAMETER;
    const uint8_t* data = nullptr;
    uint32_t n = 0;
    if (!Find(key, nullptr, &n, &data)) return ERR_NOT_FOUND;
    if (!buffer || *length < n) {
        *length = n;
        return ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, data, n);
    *length = n;
    return WB_OK;
}

uint32_t CPropertyBag::GetDword(uint16_t key, uint32_t defaultValue) const {
    const uint8_t* data = nullptr;
    uint32_t n = 0;
    // A value stored with any length but 4 counts as absent.
    if (!Find(key, nullptr, &n, &data) || n != 4) return defaultValue;
    uint32_t v;
    std::memcpy(&v, data, 4);
    return v;
}

WBRESULT CPropertyBag::Assign(const void* bytes, uint32_t count) {
    if (!bytes) return ERR_INVALID_DATA;
    if (count > m_capacity) return ERR_OUT_OF_MEMORY;
    std::memset(m_block, 0, m_capacity);
    std::memcpy(m_block, bytes, count);
    m_used = count;
    m_cursor = 0;
    return WB_OK;
}

WBRESULT CPropertyBag::GetData(void* buffer, uint32_t* length) const {
    return CopyOut(buffer, length, m_block, m_used, 1);
}

// Merges: keys that only this bag has stay. If a value does not fit, the saved image restores the
// earlier records.
WBRESULT CPropertyBag::CopyFrom(const CPropertyBag& other) {
    const std::vector<uint8_t> saved(m_block, m_block + m_used);
    for (uint32_t at = 0; at < other.m_used;) {
        const uint32_t next = other.NextRecord(at);
        if (!next) break;
        const WBRESULT r = Set(RecordKey(other.m_block + at), other.m_block + at + kHeader,
                               RecordLength(other.m_block + at));
        if (r != WB_OK) {
            Assign(saved.data(), uint32_t(saved.size()));
            return r;
        }
        at = next;
    }
    return WB_OK;
}

bool CPropertyBag::First(uint16_t* key) {
    m_cursor = 0;
    if (!key || !NextRecord(0)) return false;
    *key = RecordKey(m_block);
    return true;
}

// m_cursor is the offset of the record last returned, so First must come before it. At the last
// record `next` equals m_used, the second check fails and the cursor stays put.
bool CPropertyBag::Next(uint16_t* key) {
    const uint32_t next = NextRecord(m_cursor);
    if (!key || !next || !NextRecord(next)) return false;
    m_cursor = next;
    *key = RecordKey(m_block + next);
    return true;
}
