#include "Expansion.h"
#include <cstring>
#include <vector>

namespace wbscript {

namespace {

bool StartsEntity(const std::string& s, size_t at) {
    static const char* const entities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
    for (const char* e : entities)
        if (s.compare(at, std::strlen(e), e) == 0) return true;
    return false;
}

}  // namespace

std::string EscapeXmlText(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        switch (c) {
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += StartsEntity(value, i) ? "&" : "&amp;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

WBRESULT ExpandPass(const char* in, char* out, size_t capacity, const VariableLookup& lookup, bool* found) {
    *found = false;
    size_t used = 0;
    auto emit = [&](const char* bytes, size_t n) {
        if (used + n + 1 > capacity) return false;  // room for the terminator
        std::memcpy(out + used, bytes, n);
        used += n;
        return true;
    };
    const char* p = in;
    for (;;) {
        const char* ref = std::strstr(p, "$(");
        if (!ref) break;
        *found = true;
        if (!emit(p, size_t(ref - p))) return ERR_BUFFER_TOO_SMALL;
        const char* close = std::strchr(ref + 2, ')');
        if (!close) return ERR_INVALID_DATA;
        const std::string name(ref + 2, size_t(close - ref - 2));
        std::string value;
        if (name.size() > kMaxVariableName || !lookup(name, &value)) return ERR_INVALID_DATA;
        const std::string escaped = EscapeXmlText(value);
        if (!emit(escaped.data(), escaped.size())) return ERR_BUFFER_TOO_SMALL;
        p = close + 1;  // the inserted value is not scanned again in this pass
    }
    if (!emit(p, std::strlen(p))) return ERR_BUFFER_TOO_SMALL;
    out[used] = 0;
    return WB_OK;
}

WBRESULT ExpandText(const char* text, size_t capacity, const VariableLookup& lookup, std::string* result) {
    if (!text || capacity == 0) return ERR_INVALID_DATA;
    std::vector<char> a(capacity, 0), b(capacity, 0);
    const size_t length = std::strlen(text);
    if (length + 1 > capacity) return ERR_BUFFER_TOO_SMALL;
    std::memcpy(a.data(), text, length);
    // A text that grows every pass runs into the buffer's end by itself; the
    // passes that do not lengthen it are counted and bounded.
    int stagnant = 0;
    size_t previous = length;
    while (stagnant < kMaxExpansionPasses) {
        bool found = false;
        const WBRESULT r = ExpandPass(a.data(), b.data(), capacity, lookup, &found);
        if (r != WB_OK) return r;
        a.swap(b);
        if (!found) {
            result->assign(a.data());
            return WB_OK;
        }
        const size_t now = std::strlen(a.data());
        if (now <= previous) ++stagnant;
        previous = now;
    }
    return ERR_INVALID_DATA;
}

}  // namespace wbscript
