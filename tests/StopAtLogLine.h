#pragma once
#include <windows.h>
#include <string>

namespace wbtest {

// Follows a process started with DEBUG_ONLY_THIS_PROCESS (by this thread)
// and ends it inside a WriteFile call, before that call returns: the one
// whose bytes contain `marker`, or the `thenWrites`-th one after it. The kill
// lands exactly where the program logs that line (0), or in the work it does
// next (1: the next file it writes, its journal's next record or its next
// log line), however fast that work goes. True when it ended there; false
// when the process ended first, the limit (scaled) passed or the breakpoint
// could not be placed (then it is ended too); `why` says which.
bool EndWhereItWrites(HANDLE process, const std::string& marker, unsigned thenWrites, DWORD timeoutMs,
                      std::string* why);

}  // namespace wbtest
