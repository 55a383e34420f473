#pragma once
#include <cstddef>
#include <cstdint>
#include "../support/RefCounted.h"
#include "../support/ResultCodes.h"

// Typed values in one fixed block: records of a 16-bit key, a 32-bit length
// and the data, looked up from the start (the first match wins).
class CPropertyBag : public CRefCounted {
public:
    explicit CPropertyBag(uint32_t capacity);
    ~CPropertyBag() override;

    virtual WBRESULT Set(uint16_t key, const void* data, uint32_t length);
    virtual WBRESULT SetDword(uint16_t key, uint32_t value);
    // `length` holds the buffer's size on entry and the data's length on return.
    virtual WBRESULT Get(uint16_t key, void* buffer, uint32_t* length) const;
    virtual uint32_t GetDword(uint16_t key, uint32_t defaultValue) const;
    virtual WBRESULT Assign(const void* bytes, uint32_t count);
    virtual WBRESULT GetData(void* buffer, uint32_t* length) const;
    virtual WBRESULT CopyFrom(const CPropertyBag& other);
    virtual bool First(uint16_t* key);
    virtual bool Next(uint16_t* key);
    virtual int Find(uint16_t key, const uint8_t** record, uint32_t* length, const uint8_t** data) const;

    uint32_t Used() const { return m_used; }

private:
    // Offset of the record after the one at `at`, or 0 when the block ends or is damaged.
    uint32_t NextRecord(uint32_t at) const;
    void Remove(uint32_t at);

    uint32_t m_capacity;
    uint8_t* m_block = nullptr;
    uint32_t m_used = 0;
    uint32_t m_cursor = 0;
};

constexpr uint16_t PropDialogWindow = 20;
