// The SDK's log. Levels 0 to 4 (0 while the application log is off); a line
// is written when its level is at most the level set. Every call throws the
// bridge's StateError before the library is bound.
#pragma once

#include <cstdint>
#include <string>

namespace orvik_sdk {

void logInit(int32_t level);
void logSetLevel(int32_t level);
// target: the category's name.
void logWrite(int32_t level, const std::string& target, const std::string& message);

}  // namespace orvik_sdk
