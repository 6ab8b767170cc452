#pragma once
// Checks a remote ICE candidate attribute before webrtcbin sees it: libnice
// drops what it cannot parse with nothing but a log line, so a bad
// candidate would otherwise vanish without an error.

#include <string>
#include <string_view>

namespace webrtc {

// Returns the candidate in the "candidate:..." form (an "a=" prefix
// removed); throws WebRtcError naming the bad field.
std::string checkCandidate(std::string_view text);

}  // namespace webrtc
