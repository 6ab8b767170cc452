#pragma once
// The debug console: lines go to standard output. Output is throttled so that
// a burst of log lines cannot flood a slow terminal or journal and get lines
// dropped there: past a burst budget, lines wait in a queue that drains at a
// steady rate from the main loop.

#include <string_view>

namespace toolkit {

void debugPrint(std::string_view line);

// Writes out whatever is still queued (at exit, and for tests).
void flushDebugPrint();

}  // namespace toolkit
