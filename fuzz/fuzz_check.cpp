// Fuzzes the script check: script text in, diagnostics out, in bounded time.
#include "ScriptCheck.h"
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    wbcheck::Input in;
    in.script.assign(reinterpret_cast<const char*>(data), size);
    in.haveFiles = true;
    wbcheck::AddPackagePath(&in, "PackageFiles\\bin\\a.txt", false);
    const auto list = wbcheck::CheckScript(in);
    wbcheck::FormatJson("f", list);
    return 0;
}
