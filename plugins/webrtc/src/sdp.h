#pragma once
// What the answering side needs to know of a remote offer before webrtcbin
// sees it: its media sections, their kinds and the streams they belong to.

#include <gst/sdp/sdp.h>

#include <map>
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

// A data-channel section written in the older form ("m=application <port>
// DTLS/SCTP 5000" with "a=sctpmap:5000 webrtc-datachannel 1024"), by its
// index: what its answer must be written back in.
struct LegacySctp {
  std::string port = "5000";
  std::string streams = "1024";
};

// What normaliseOffer changed: one line each, for the log, and the sections
// that came in the older data-channel form.
struct OfferRewrite {
  std::vector<std::string> notes;
  std::map<unsigned, LegacySctp> legacy;
};

// Rewrites, in place, the valid offers that webrtcbin 1.22 refuses or
// misreads:
// - the sections of a BUNDLE group with ICE credentials of their own: under
//   BUNDLE only the tagged (first) section's transport is used, so every
//   section of the group is given the tagged section's ufrag and password;
// - data-channel sections in the older form, which webrtcbin would reject
//   in its answer: written in the current form ("UDP/DTLS/SCTP
//   webrtc-datachannel" with "a=sctp-port").
OfferRewrite normaliseOffer(GstSDPMessage* offer);

// The older data-channel form back into the current one (a local answer
// the caller was handed in the older form), in place; answers how many
// sections it changed.
int modernDataChannels(GstSDPMessage* message);

// An answer's data-channel sections written in the older form the offer
// used, in place.
void legacyDataChannels(GstSDPMessage* answer, const std::map<unsigned, LegacySctp>& legacy);

}  // namespace webrtc
