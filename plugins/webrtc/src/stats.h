#pragma once
// Turns webrtcbin's statistics into W3C-shaped reports and mends what
// GStreamer 1.22 reports wrongly or not at all on a receiving peer:
// - inbound streams may carry the wrong "kind" and the wrong "codec-id"
//   (the video stream shows up as kind "audio"): both are set from the
//   stream's own SSRC, whose pad caps say what it is;
// - codec reports are empty: they are filled from those caps;
// - local and remote candidate reports have their types swapped: the
//   candidate pairs say which is which;
// - no frame counts: the video sink's counts are added;
// - the selected pair is marked "succeeded", as the transport names it.
// There is no receiver round-trip time in 1.22, and none is made up.

#include <gst/gst.h>

#include <cstdint>
#include <string>
#include <vector>

#include "webrtc/types.h"

namespace webrtc {

// What the receiving side knows of one inbound RTP stream.
struct InboundStreamInfo {
  uint32_t ssrc = 0;
  unsigned mline = 0;
  std::string kind;          // "audio" or "video"
  std::string padName;       // webrtcbin's src pad, which names its codec report
  std::string encodingName;  // "H264", "OPUS"
  int payloadType = -1;
  int clockRate = 0;
  int channels = 0;
  std::string trackId;
  // Video only, counted at the sink.
  bool counted = false;
  uint64_t framesDecoded = 0;
  double framesPerSecond = 0;
  int frameWidth = 0;
  int frameHeight = 0;
  std::string decoderImplementation;
};

// reply: the structure a "get-stats" promise answers with.
RtcStatsReport convertStats(const GstStructure* reply, const std::vector<InboundStreamInfo>& inbound);

// Keeps the RTP stream reports of these SSRCs only (and everything that is
// not an RTP stream report).
void narrowToSsrcs(RtcStatsReport& report, const std::vector<uint32_t>& ssrcs);

// "bytes-received" -> "bytesReceived".
std::string camelCase(const std::string& kebab);

}  // namespace webrtc
