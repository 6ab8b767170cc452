// The SDK's log: one file under the state directory, bounded in size by
// rotation to a few numbered predecessors. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace orvik::sdk::impl::log {

enum Level : int { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3, kTrace = 4 };

struct Limits {
  uint64_t maxFileBytes = 2 * 1024 * 1024;  // the live file rotates beyond this
  int keepFiles = 3;                        // orvik.log.1 .. orvik.log.N
};

void setLevel(int level);  // clamped to 0..4
int level();
void write(int level, const std::string& target, const std::string& message);

// The live file's path (created on the first written line).
std::string path();

// For tests: other limits, and forgetting the open file so that a changed
// $XDG_STATE_HOME is picked up.
void setLimits(const Limits& limits);
void reset();

// Shorthands for the SDK's own lines.
inline void error(const std::string& t, const std::string& m) { write(kError, t, m); }
inline void warn(const std::string& t, const std::string& m) { write(kWarning, t, m); }
inline void info(const std::string& t, const std::string& m) { write(kInfo, t, m); }
inline void debug(const std::string& t, const std::string& m) { write(kDebug, t, m); }

}  // namespace orvik::sdk::impl::log
