#pragma once
// What the answering side needs to know of a remote offer before webrtcbin
// sees it: its media sections, their kinds and the streams they belong to.

#include <gst/sdp/sdp.h>

#include <string>
#include <vector>

namespace webrtc {

struct RemoteMedia {
  unsigned index = 0;
  std::string kind;  // "audio", "video", "application", ...
  std::string mid;
  std::string streamId;  // from a=msid, "default" without one
  std::string trackId;   // from a=msid, else made from the mid or index
  bool remoteSends = false;  // sendrecv or sendonly, and not rejected (port 0)
};

// Parses an SDP text; throws WebRtcError naming what is wrong. The caller
// owns the message (gst_sdp_message_free).
GstSDPMessage* parseSdpMessage(const std::string& text);

// The media sections of a parsed message.
std::vector<RemoteMedia> describeMedia(const GstSDPMessage* message);

}  // namespace webrtc
