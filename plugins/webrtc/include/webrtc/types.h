#pragma once
// Value types of the peer-connection API: configuration, descriptions,
// candidates, states and statistics. Header-only, so that the client can use
// them without linking the plug-in.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webrtc {

// Every failure the API reports: a bad argument, a malformed description or
// candidate, a call in the wrong state, or what GStreamer answered.
class WebRtcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct IceServer {
  // "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]" or "turns:...".
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

enum class IceTransportPolicy { all, relay };
enum class BundlePolicy { balanced, maxCompat, maxBundle };
enum class RtcpMuxPolicy { negotiate, require };

struct RtcConfiguration {
  std::vector<IceServer> iceServers;
  IceTransportPolicy iceTransportPolicy = IceTransportPolicy::all;
  // webrtcbin gathers only once the local description is set, so there is no
  // pool to fill in advance: the size is accepted and has no effect.
  int iceCandidatePoolSize = 0;
  BundlePolicy bundlePolicy = BundlePolicy::balanced;
  // webrtcbin always multiplexes RTP and RTCP on one transport, which is what
  // "require" asks; "negotiate" ends up the same.
  RtcpMuxPolicy rtcpMuxPolicy = RtcpMuxPolicy::require;

  // From the map form: {"iceServers": [{"urls": text or [texts], "username":
  // text, "credential": text}], "iceTransportPolicy": "all" | "relay",
  // "iceCandidatePoolSize": integer, "bundlePolicy": "balanced" |
  // "max-compat" | "max-bundle", "rtcpMuxPolicy": "negotiate" | "require"}.
  // Missing members keep their defaults; a member of the wrong type or value
  // throws WebRtcError (whose text never holds a credential).
  static RtcConfiguration fromJson(const nlohmann::json& map);
};

// Tuning of the receive side. The defaults are what the client runs with;
// bench/webrtc/README.md has the measurements behind them.
struct PeerConnectionOptions {
  // Jitter-buffer depth. The picture is drawn as soon as it is decoded, so
  // this does not delay a healthy stream; it is how long a missing packet is
  // waited for (reordering up to this much costs nothing, a real loss stalls
  // the picture this long) and it delays the first frame by as much.
  // webrtcbin's own 200 ms is far more than a LAN needs.
  unsigned latencyMs = 50;
  // Drop packets that would make the jitter buffer exceed the latency.
  // Off: at start-up it drops the first key frame, leaving a grey picture
  // until the sender's next one, and with no clock sync on the picture it
  // saves nothing later.
  bool dropOnLatency = false;
  // GStreamer element for the sound output. Empty: the environment variable
  // ORVIK_WEBRTC_AUDIO_SINK, else "autoaudiosink" (the system's output).
  // CI sets "fakeaudiosink".
  std::string audioSink;
  // Addresses ICE gathers host candidates on. Empty: the environment
  // variable ORVIK_WEBRTC_LOCAL_ADDRESSES (comma-separated), else libnice's
  // own choice of interfaces, which never includes loopback. When given, only
  // these are used, so a peer on 127.0.0.1 needs "127.0.0.1" here.
  std::vector<std::string> localAddresses;
};

// SessionDescription and IceCandidate have constructors on purpose: GCC 12
// frees a braced aggregate temporary twice when it is the argument of a
// co_await'ed call (co_await pc->setRemoteDescription({"offer", sdp})).
struct SessionDescription {
  SessionDescription() = default;
  SessionDescription(std::string type, std::string sdp) : type(std::move(type)), sdp(std::move(sdp)) {}
  std::string type;  // "offer" or "answer"
  std::string sdp;
};

struct IceCandidate {
  IceCandidate() = default;
  IceCandidate(std::string candidate, int sdpMLineIndex, std::string sdpMid = {})
      : candidate(std::move(candidate)), sdpMLineIndex(sdpMLineIndex), sdpMid(std::move(sdpMid)) {}
  // The candidate attribute ("candidate:..."); empty means end of candidates.
  std::string candidate;
  int sdpMLineIndex = 0;
  std::string sdpMid;  // informational; webrtcbin routes by m-line index
};

enum class PeerConnectionState { newState, connecting, connected, disconnected, failed, closed };
enum class IceConnectionState { newState, checking, connected, completed, failed, disconnected, closed };
// complete is the end of local candidates.
enum class IceGatheringState { newState, gathering, complete };
enum class DataChannelState { connecting, open, closing, closed };

inline std::string_view toString(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::newState: return "new";
    case PeerConnectionState::connecting: return "connecting";
    case PeerConnectionState::connected: return "connected";
    case PeerConnectionState::disconnected: return "disconnected";
    case PeerConnectionState::failed: return "failed";
    case PeerConnectionState::closed: return "closed";
  }
  return "unknown";
}

inline std::string_view toString(IceConnectionState s) {
  switch (s) {
    case IceConnectionState::newState: return "new";
    case IceConnectionState::checking: return "checking";
    case IceConnectionState::connected: return "connected";
    case IceConnectionState::completed: return "completed";
    case IceConnectionState::failed: return "failed";
    case IceConnectionState::disconnected: return "disconnected";
    case IceConnectionState::closed: return "closed";
  }
  return "unknown";
}

inline std::string_view toString(IceGatheringState s) {
  switch (s) {
    case IceGatheringState::newState: return "new";
    case IceGatheringState::gathering: return "gathering";
    case IceGatheringState::complete: return "complete";
  }
  return "unknown";
}

inline std::string_view toString(DataChannelState s) {
  switch (s) {
    case DataChannelState::connecting: return "connecting";
    case DataChannelState::open: return "open";
    case DataChannelState::closing: return "closing";
    case DataChannelState::closed: return "closed";
  }
  return "unknown";
}

// One statistics object. type is the W3C type name ("inbound-rtp", "codec",
// "candidate-pair", "local-candidate", ...); values holds its other members
// under their W3C names ("bytesReceived", "framesPerSecond", "codecId",
// "candidateType", ...).
struct RtcStats {
  std::string id;
  std::string type;
  double timestamp = 0;  // milliseconds
  nlohmann::json values = nlohmann::json::object();
};

struct RtcStatsReport {
  std::vector<RtcStats> stats;

  const RtcStats* find(std::string_view id) const {
    for (const auto& s : stats)
      if (s.id == id) return &s;
    return nullptr;
  }
};

inline RtcConfiguration RtcConfiguration::fromJson(const nlohmann::json& map) {
  if (!map.is_object()) throw WebRtcError("configuration: not a map");
  RtcConfiguration c;
  auto text = [](const nlohmann::json& v, const char* what) {
    if (!v.is_string()) throw WebRtcError(std::string("configuration: ") + what + " is not a text");
    return v.get<std::string>();
  };
  if (auto it = map.find("iceServers"); it != map.end() && !it->is_null()) {
    if (!it->is_array()) throw WebRtcError("configuration: iceServers is not a list");
    for (const auto& entry : *it) {
      if (!entry.is_object()) throw WebRtcError("configuration: an ICE server is not a map");
      IceServer server;
      auto urls = entry.find("urls");
      if (urls == entry.end()) throw WebRtcError("configuration: an ICE server has no urls");
      if (urls->is_array()) {
        for (const auto& u : *urls) server.urls.push_back(text(u, "an ICE server url"));
      } else {
        server.urls.push_back(text(*urls, "an ICE server url"));
      }
      if (auto u = entry.find("username"); u != entry.end() && !u->is_null()) server.username = text(*u, "username");
      if (auto p = entry.find("credential"); p != entry.end() && !p->is_null()) server.credential = text(*p, "credential");
      c.iceServers.push_back(std::move(server));
    }
  }
  if (auto it = map.find("iceTransportPolicy"); it != map.end() && !it->is_null()) {
    auto v = text(*it, "iceTransportPolicy");
    if (v == "all") c.iceTransportPolicy = IceTransportPolicy::all;
    else if (v == "relay") c.iceTransportPolicy = IceTransportPolicy::relay;
    else throw WebRtcError("configuration: unknown iceTransportPolicy \"" + v + "\"");
  }
  if (auto it = map.find("iceCandidatePoolSize"); it != map.end() && !it->is_null()) {
    if (!it->is_number_integer() || it->get<long long>() < 0 || it->get<long long>() > 255)
      throw WebRtcError("configuration: iceCandidatePoolSize is not an integer from 0 to 255");
    c.iceCandidatePoolSize = it->get<int>();
  }
  if (auto it = map.find("bundlePolicy"); it != map.end() && !it->is_null()) {
    auto v = text(*it, "bundlePolicy");
    if (v == "balanced") c.bundlePolicy = BundlePolicy::balanced;
    else if (v == "max-compat") c.bundlePolicy = BundlePolicy::maxCompat;
    else if (v == "max-bundle") c.bundlePolicy = BundlePolicy::maxBundle;
    else throw WebRtcError("configuration: unknown bundlePolicy \"" + v + "\"");
  }
  if (auto it = map.find("rtcpMuxPolicy"); it != map.end() && !it->is_null()) {
    auto v = text(*it, "rtcpMuxPolicy");
    if (v == "negotiate") c.rtcpMuxPolicy = RtcpMuxPolicy::negotiate;
    else if (v == "require") c.rtcpMuxPolicy = RtcpMuxPolicy::require;
    else throw WebRtcError("configuration: unknown rtcpMuxPolicy \"" + v + "\"");
  }
  return c;
}

}  // namespace webrtc
