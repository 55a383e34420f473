// Fuzzes the $(name) expansion: the input is split into a text and a few
// variable definitions, so values can hold references, entities and cycles.
#include "script/Expansion.h"
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Layout: text, then "\n"-separated NAME=VALUE lines after the first NUL.
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string text = input.substr(0, split);
    std::map<std::string, std::string> vars;
    if (split != std::string::npos) {
        size_t pos = split + 1;
        while (pos < input.size()) {
            size_t end = input.find('\n', pos);
            if (end == std::string::npos) end = input.size();
            const std::string line = input.substr(pos, end - pos);
            const size_t eq = line.find('=');
            if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1).c_str();
            pos = end + 1;
        }
    }
    const size_t capacity = 2 * text.size() + 2;
    std::string out;
    const WBRESULT r = wbscript::ExpandText(text.c_str(), capacity, [&vars](const std::string& name, std::string* v) {
        auto it = vars.find(name);
        if (it == vars.end()) return false;
        *v = it->second;
        return true;
    }, &out);
    if (r == WB_OK && (out.size() + 1 > capacity || out.find("$(") != std::string::npos)) std::abort();
    return 0;
}
