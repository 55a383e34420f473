// Fuzzes the rollback journal's reader: whatever a kill or a damaged disk
// leaves in the file, the reader takes only whole, checked records, never
// more memory than the bytes it was given, and the list fields of what it
// read decode within their field.
#include "services/JournalFormat.h"
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t used = 0;
    const auto records = wbjournal::DecodeRecords(data, size, &used);
    if (used > size) abort();
    size_t total = 0;
    for (const auto& record : records) {
        if (record.fields.size() > wbjournal::kMaxFields) abort();
        for (const auto& field : record.fields) {
            total += field.size();
            std::vector<std::string> items;
            if (wbjournal::ReadListField(field, &items)) {
                size_t inside = 0;
                for (const auto& item : items) inside += item.size() + 4;
                if (inside != field.size()) abort();
            }
        }
    }
    if (total > size) abort();
    // What was read encodes to the bytes it came from.
    std::string again;
    for (const auto& record : records) again += wbjournal::EncodeRecord(record);
    if (again.size() != used || (used && again.compare(0, used, reinterpret_cast<const char*>(data), used) != 0)) abort();
    return 0;
}
