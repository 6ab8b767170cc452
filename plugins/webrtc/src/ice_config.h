#pragma once
// The ICE servers of a configuration in the form webrtcbin takes them.

#include <string>
#include <vector>

#include "webrtc/types.h"

namespace webrtc {

struct WebrtcbinIceServers {
  std::string stunServer;                // "stun://host:port", or empty
  std::vector<std::string> turnServers;  // "turn(s)://user:pass@host:port?transport=..."; never log these
  std::vector<std::string> turnUrls;     // the same servers as configured, without credentials
  std::vector<std::string> ignoredStun;  // further STUN URLs: webrtcbin takes one
};

// Throws WebRtcError for a URL it cannot use; the message names the URL,
// which carries no credential.
WebrtcbinIceServers toWebrtcbin(const std::vector<IceServer>& servers);

}  // namespace webrtc
