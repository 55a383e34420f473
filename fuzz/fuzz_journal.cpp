// Fuzzes the rollback journal's reader: whatever a kill or a damaged disk
// leaves in the file, the reader takes only whole, checked records, never
// more memory than the bytes it was given, and the list fields of what it
// read decode within their field. A span made up from the input's first
// bytes is read too: wherever it points, it is read only as a whole record.
#include "services/JournalFormat.h"
#include <cstdlib>
#include <cstring>

namespace {

// A record read from `span` must encode to exactly the bytes it lies on.
void CheckRead(const uint8_t* data, size_t size, const wbjournal::RecordSpan& span, const wbjournal::Record& record) {
    if (record.kind != span.kind || record.fields.size() > wbjournal::kMaxFields) abort();
    size_t total = 0;
    for (const auto& field : record.fields) {
        total += field.size();
        wbjournal::ListReader reader(field);
        size_t inside = 0;
        for (std::string item; reader.Next(&item);) inside += item.size() + 4;
        if (reader.Failed() ? inside > field.size() : inside != field.size()) abort();
    }
    if (total > span.size) abort();
    const std::string again = wbjournal::EncodeRecord(record);
    if (again.size() != span.size || std::memcmp(again.data(), data + span.offset, span.size) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t used = 0;
    const auto spans = wbjournal::IndexRecords(data, size, &used);
    if (used > size) abort();
    if (spans.capacity() * sizeof(wbjournal::RecordSpan) > size) abort();
    // The spans lie end to end from the start to `used`, each a record that
    // reads back as the bytes it came from.
    size_t end = 0;
    wbjournal::Record record;
    for (const auto& span : spans) {
        if (span.offset != end) abort();
        if (!wbjournal::ReadRecord(data, size, span, &record)) abort();
        CheckRead(data, size, span, record);
        end += span.size;
    }
    if (end != used) abort();
    if (size >= 10) {
        wbjournal::RecordSpan made;
        std::memcpy(&made.offset, data, 4);
        std::memcpy(&made.size, data + 4, 4);
        std::memcpy(&made.kind, data + 8, 2);
        if (wbjournal::ReadRecord(data, size, made, &record)) {
            if (made.offset > size || made.size > size - made.offset) abort();
            CheckRead(data, size, made, record);
        }
    }
    return 0;
}
