#pragma once
// The plug-in's own diagnostics go to the debug console with a prefix of
// their own. Nothing logged here may carry a TURN credential.

#include <toolkit/debug_print.h>

#include <string>
#include <string_view>

namespace webrtc {

inline void logLine(std::string_view line) { toolkit::debugPrint(std::string("webrtc: ").append(line)); }

}  // namespace webrtc
