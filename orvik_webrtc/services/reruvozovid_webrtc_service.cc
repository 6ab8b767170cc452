/*
 * Runs the receiving side of a WebRTC session: it answers the remote offer, takes in remote tracks
 * and a data channel, and sends input as text over that channel. initialize builds the peer
 * connection and hangs callbacks on it, which turn its events into state events, error keys,
 * stream updates and a data-channel retry loop. Texts from the channel are inspected for cursor
 * updates and then passed on to listeners. _isDisposed, _channelsClosed and _isReconnecting gate
 * work that arrives late, since timers, callbacks and suspended coroutines can all run after the
 * state they were started for has changed.
 */
#include "orvik_webrtc/services/reruvozovid_webrtc_service.h"

#include <orvik_log/log_service.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>

#include "orvik_webrtc/services/log_redaction.h"
#include "orvik_webrtc/services/streaming_json.h"
#include "orvik_webrtc/services/streaming_errors.h"
#include "orvik_webrtc/services/streaming_platform.h"
#include "orvik_webrtc/services/streaming_settings.h"

namespace orvik_webrtc {
namespace {

orvik_log::LogService& logger() { return orvik_log::LogService::instance(); }

// Takes unsigned char because std::tolower is undefined for negative values, which a plain char
// can hold for non-ASCII bytes.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Keeps empty pieces and returns at least one part, even for an empty text, so callers may read
// element 0 without a check. For example "h:3479#u#p" split at '#' gives "h:3479", "u" and "p",
// while "h" gives just "h".
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    auto p = s.find(sep, start);
    parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return parts;
}

// The result holds at most 63 characters, as snprintf cuts longer output to fit the buffer.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// A string comes back without quotes; any other value comes back as compact JSON. The replace
// handler puts a substitute character in place of invalid UTF-8, where the default handler would
// throw, so this can be used while building log texts.
std::string jsonText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Standard Base64 with padding; throws on anything else.
std::vector<uint8_t> decodeBase64(const std::string& text) {
  // Maps a character to its 6-bit value, or to -1 when it is outside the alphabet. '=' gives -1
  // too, so the loop below has to deal with padding before it calls this.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // An empty text passes this check and yields an empty vector.
  if (text.size() % 4 != 0) throw std::invalid_argument("Invalid Base64: length is not a multiple of 4");
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the third and fourth place of the last group. Once one '=' has been
      // seen, any further character that isn't padding is refused, so "TQ=A" throws.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) throw std::invalid_argument("Invalid Base64: padding inside the text");
      v[k] = value(c);
      if (v[k] < 0) throw std::invalid_argument("Invalid Base64 character");
    }
    // Four 6-bit values make 24 bits, written out from the top byte down, less one byte for each
    // '='. "TWE=" gives 19, 22, 4 and 0, so n is 0x4D6100; with one pad the bytes 0x4D and 0x61
    // are kept and the last is left out.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

// Refuses anything but a JSON number, null included; what names the field in the error text.
double number(const Json& v, const char* what) {
  if (!v.is_number()) throw std::invalid_argument(std::string(what) + " is not a number");
  return v.get<double>();
}

// Tells _logSelectedCandidatePair whether the statistics already know a usable pair. It must
// accept the same pairs as the scan in that method, or the wait there would end on a report in
// which the scan finds nothing.
bool hasSelectedPair(const webrtc::RtcStatsReport& report) {
  for (const auto& s : report.stats) {
    if (s.type != "candidate-pair") continue;
    auto sel = s.values.find("selected");
    // Either sign is enough: a state of "succeeded" or a boolean selected that is true. A selected
    // of another type is ignored, not converted.
    if (s.values.value("state", "") == "succeeded" || (sel != s.values.end() && sel->is_boolean() && sel->get<bool>()))
      return true;
  }
  return false;
}

// The pointer leads into the report passed in, so it is valid only while that report lives and its
// stats stay unchanged. Returns null when no inbound-rtp entry has the wanted kind.
const webrtc::RtcStats* firstInbound(const webrtc::RtcStatsReport& report, const std::string& kind) {
  for (const auto& s : report.stats)
    if (s.type == "inbound-rtp" && s.values.value("kind", "") == kind) return &s;
  return nullptr;
}

}  // namespace

// Rethrows the stored exception to get at its message, since an exception_ptr can't be read
// directly. Something not derived from std::exception falls through to the fixed text.
static std::string offerFailureReason(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

// Out of line: GCC 12 rejects the list initialiser of the defaults when it
// is instantiated inside a coroutine.
IceSettings defaultIceSettings() { return IceSettings{}; }

ReruvozovidWebrtcService::ReruvozovidWebrtcService() : _remoteCursor(std::make_shared<RemoteCursor>()) {}

// Covers an object destroyed without dispose. The timer and the callbacks capture this, so they
// are cut off before the members go away, and the connection loses its callbacks before close so
// that closing can't call back into a half-destroyed object.
ReruvozovidWebrtcService::~ReruvozovidWebrtcService() {
  _reconnectTimer.cancel();
  _channelsClosed = true;
  if (_dataChannel) {
    _dataChannel->onStateChange = nullptr;
    _dataChannel->onMessage = nullptr;
  }
  if (_peerConnection) {
    _removeCallbacks();
    (void)_peerConnection->close();
  }
}

// Wall-clock time since the epoch, meant for timestamps that leave the process. It can jump when
// the system clock is set, which is why getVideoStats measures its intervals with steady_clock
// instead.
int64_t ReruvozovidWebrtcService::nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- initialisation ------------------------------------------------------

Json ReruvozovidWebrtcService::buildIceConfiguration(const IceSettings& settings) {
  // A password given in the settings wins over the default one. It applies only to entries that
  // don't carry their own credential.
  std::string password = settings.turnpassword.value_or(StreamingSettings::defaultTurnPassword());
  Json servers = Json::array();
  bool relayable = false;
  if (settings.useTurn && !settings.turnServers.empty()) {
    for (const auto& entry : settings.turnServers) {
      // This address is a placeholder, not a server. Skipping it leaves relayable false if nothing
      // else is listed, which keeps the policy below at "all".
      if (entry == "0.0.0.0") continue;
      auto parts = split(entry, '#');
      std::string address = entry, user = settings.turnuser, credential = password;
      // An entry may be a bare address or address#user#credential. "h:3479#u#p" gives address
      // "h:3479" with its own login; with fewer than three parts the whole entry is taken as the
      // address and the shared user and password are used.
      if (parts.size() >= 3) {
        address = parts[0];
        user = parts[1];
        credential = parts[2];
      }
      auto hostPort = split(address, ':');
      std::string host = hostPort[0];
      // 3478 is the standard TURN port, used when the address names none. Each server is then
      // offered over both UDP and TCP, so a network that blocks one transport may still reach it
      // by the other.
      std::string port = hostPort.size() > 1 ? hostPort[1] : "3478";
      servers.push_back(Json{{"urls", {"turn:" + host + ":" + port + "?transport=udp",
                                       "turn:" + host + ":" + port + "?transport=tcp"}},
                             {"username", user},
                             {"credential", credential}});
      relayable = true;
    }
  }
  // The STUN servers are added whether or not TURN is on, so the list is never empty.
  servers.push_back(Json{{"urls", std::string("stun:") + kStunHost1 + ":19302"}});
  servers.push_back(Json{{"urls", std::string("stun:") + kStunHost2 + ":19302"}});
  // Relay only is asked for with TURN on; with no TURN server left (only
  // placeholders) it could never connect, so every path stays allowed.
  return Json{{"iceServers", servers},
              {"iceTransportPolicy", settings.useTurn && relayable ? "relay" : "all"},
              {"iceCandidatePoolSize", 10},
              {"bundlePolicy", "max-bundle"},
              {"rtcpMuxPolicy", "require"}};
}

// Works on a copy, so the caller's configuration keeps its logins. Needed before any logging of
// the configuration, because the TURN entries hold user names and credentials.
Json ReruvozovidWebrtcService::withoutCredentials(Json configuration) {
  if (auto it = configuration.find("iceServers"); it != configuration.end() && it->is_array())
    for (auto& server : *it)
      if (server.is_object()) {
        server.erase("username");
        server.erase("credential");
      }
  return configuration;
}

// Builds the configuration, creates the connection and only then replaces the old one, so a
// failure in the first two steps leaves an existing connection in place. Can be called again to
// start over with new settings. Failures are logged and passed on to the caller.
toolkit::Task<void> ReruvozovidWebrtcService::initialize(IceSettings settings) {
  logger().info("RERUVOzovid WebRTC: Initializing");
  try {
    if (settings.useTurn && !settings.turnServers.empty()) {
      std::string shown;
      // Entries go through turnEntryForLog because they may carry a user name and credential after
      // the '#'.
      for (const auto& e : settings.turnServers) shown += (shown.empty() ? "" : ", ") + turnEntryForLog(e);
      logger().info("配置 TURN 服务器: [" + shown + "]");
    }
    Json configuration = buildIceConfiguration(settings);
    if (settings.useTurn && configuration["iceTransportPolicy"] == "all")
      logger().warn("RERUVOzovid WebRTC: TURN is on but no TURN server is given; not limiting ICE to relays");
    logger().info("ICE 服务器配置: " + withoutCredentials(configuration).dump());
    // The round trip through text hands fromJson a plain nlohmann::json, whatever type Json is.
    auto rtc = webrtc::RtcConfiguration::fromJson(nlohmann::json::parse(configuration.dump()));
    auto pc = StreamingPlatform::peerConnectionFactory()->createPeerConnection(rtc);
    if (_peerConnection) {
      // The callbacks come off first, so that closing the old connection isn't reported as a lost
      // session while its successor is being put in place.
      _removeCallbacks();
      (void)_peerConnection->close();
    }
    _peerConnection = std::move(pc);
    // Cleared so that the new connection gets its own candidate pair log;
    // _logSelectedCandidatePair runs once per connection.
    _candidatePairLogging = false;
    _installCallbacks();
    _remoteCursor->startTimeoutDetection();
    logger().info("RERUVOzovid WebRTC: Initialized");
  } catch (...) {
    logger().error("RERUVOzovid WebRTC: Failed to initialize", std::current_exception());
    throw;
  }
  co_return;
}

// The lambdas hold a bare this, so they must be taken off with _removeCallbacks before the service
// goes away or the connection is replaced. A callback added here needs its counterpart there.
void ReruvozovidWebrtcService::_installCallbacks() {
  auto& pc = *_peerConnection;
  pc.onConnectionState = [this](webrtc::PeerConnectionState s) { _onConnectionState(s); };
  pc.onIceConnectionState = [this](webrtc::IceConnectionState s) { _onIceConnectionState(s); };
  pc.onIceCandidate = [this](const webrtc::IceCandidate& c) {
    logger().debug("RERUVOzovid WebRTC: Generated ICE candidate");
    // Tested on each call because the handler is set from outside and dispose clears it.
    if (onLocalIceCandidate) onLocalIceCandidate(c);
  };
  pc.onTrack = [this](const webrtc::TrackEvent& e) { _onTrack(e); };
  pc.onDataChannel = [this](std::shared_ptr<webrtc::DataChannel> ch) { _onDataChannel(std::move(ch)); };
}

// Dereferences _peerConnection without a check; callers make sure that it is set.
void ReruvozovidWebrtcService::_removeCallbacks() {
  auto& pc = *_peerConnection;
  pc.onConnectionState = nullptr;
  pc.onIceConnectionState = nullptr;
  pc.onIceCandidate = nullptr;
  pc.onTrack = nullptr;
  pc.onDataChannel = nullptr;
}

// ---- offer and answer ----------------------------------------------------

std::string ReruvozovidWebrtcService::fixSdpForAudioQuality(const std::string& sdp) {
  // Appends Opus parameters to the fmtp line of each payload type that an rtpmap line names as
  // Opus. The text is walked line by line and everything else, line endings included, is copied as
  // it stands. An Opus payload without an fmtp line gets no parameters, as no line is added.
  if (sdp.empty()) return sdp;
  try {
    std::string lowered = lower(sdp);
    std::string out;
    out.reserve(sdp.size() + 128);
    size_t start = 0;
    while (start < sdp.size()) {
      size_t nl = sdp.find('\n', start);
      size_t end = nl == std::string::npos ? sdp.size() : nl;
      // Sets a trailing '\r' aside with the line break, so that parameters are appended before it
      // and not between '\r' and '\n'. A last line without a break is handled too, with an empty
      // lineBreak.
      size_t content = (end > start && sdp[end - 1] == '\r') ? end - 1 : end;
      std::string line = sdp.substr(start, content - start);
      std::string lineBreak = sdp.substr(content, (nl == std::string::npos ? end : nl + 1) - content);
      static const std::string prefix = "a=fmtp:";
      if (line.rfind(prefix, 0) == 0) {
        size_t p = prefix.size();
        size_t digits = p;
        while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
        // Wants digits, a space and at least one character of parameters. In "a=fmtp:111
        // minptime=10" the digits run from 7 to 10, so pt is "111".
        if (digits > p && digits + 1 < line.size() && line[digits] == ' ') {
          std::string pt = line.substr(p, digits - p);
          // The search uses the lowered copy since codec names may come in any case. For pt "111"
          // it looks for "a=rtpmap:111 opus", and the space after the number keeps a payload type
          // of 11 from matching.
          if (lowered.find("a=rtpmap:" + pt + " opus") != std::string::npos) {
            line += ";stereo=1;maxaveragebitrate=128000;maxplaybackrate=48000;useinbandfec=1";
            logger().info("Optimizing Opus audio codec (payload type: " + pt + ") with high-quality parameters");
          }
        }
      }
      out += line + lineBreak;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    logger().info("SDP audio quality optimization applied");
    return out;
  } catch (const std::exception& e) {
    logger().warn(std::string("Failed to optimize SDP for audio quality (continuing with original): ") + e.what());
    return sdp;
  }
}

// Sets the offer, creates the answer, tunes it and sets it as the local description, in the order
// WebRTC demands. The text returned is the one set locally, so both sides work from the same SDP.
// Creates a connection with default settings if initialize hasn't run.
toolkit::Task<std::string> ReruvozovidWebrtcService::handleOffer(std::string sdp) {
  logger().info("RERUVOzovid WebRTC: Handling offer");
  std::string adjusted;
  std::exception_ptr failure;
  try {
    if (!_peerConnection) co_await initialize(defaultIceSettings());
    // The local copy keeps the connection alive across the awaits below, during which initialize
    // or dispose may replace or drop the member.
    auto pc = _peerConnection;
    logger().info("Setting remote description (offer)...");
    webrtc::SessionDescription offer(std::string("offer"), sdp);
    co_await pc->setRemoteDescription(offer);
    logger().info("Remote description set successfully");
    logger().info("Creating answer...");
    webrtc::SessionDescription answer = co_await pc->createAnswer();
    adjusted = fixSdpForAudioQuality(answer.sdp);
    webrtc::SessionDescription local(answer.type, adjusted);
    co_await pc->setLocalDescription(local);
    logger().info("RERUVOzovid WebRTC: Answer created and optimized");
  } catch (const toolkit::Cancelled&) {
    // Cancellation is passed on without an error event, as it isn't a failed offer. The same split
    // is made in the other coroutines here.
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::string reason = offerFailureReason(failure);
    logger().error("RERUVOzovid WebRTC: Failed to handle offer: " + reason, failure);
    // At once, with the reason: otherwise the screen only learns of it from
    // its readiness time-out.
    _emitError(std::string(kOfferFailedKey) + ": " + reason);
    // The caller still gets the original exception; the error event above is sent in addition to
    // it.
    std::rethrow_exception(failure);
  }
  co_return adjusted;
}

// Needs an existing connection: a candidate that arrives before one is dropped with a warning, not
// queued. Apart from cancellation, a failure is only logged, so one bad candidate doesn't end the
// session.
toolkit::Task<void> ReruvozovidWebrtcService::addIceCandidate(std::string candidate, int mlineIndex) {
  if (!_peerConnection) {
    logger().warn("RERUVOzovid WebRTC: PeerConnection not initialized");
    co_return;
  }
  if (candidate.empty()) {
    logger().debug("RERUVOzovid WebRTC: ICE candidate is empty, skipping");
    co_return;
  }
  try {
    auto pc = _peerConnection;
    // The media id is left empty, so the candidate is matched to its media section by mlineIndex
    // alone.
    webrtc::IceCandidate remote(candidate, mlineIndex, std::string());
    co_await pc->addIceCandidate(remote);
    logger().debug("RERUVOzovid WebRTC: ICE candidate added");
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    logger().error("RERUVOzovid WebRTC: Failed to add ICE candidate", std::current_exception());
  }
}

// ---- tracks and states ---------------------------------------------------

void ReruvozovidWebrtcService::_onTrack(const webrtc::TrackEvent& event) {
  // Keeps the first stream of the event, which getVideoStats later reads its tracks from, and
  // announces it to listeners. A track that belongs to no stream is ignored.
  logger().info("RERUVOzovid WebRTC: Received remote track");
  if (event.streams.empty()) {
    logger().warn("Received track but no streams!");
    return;
  }
  _remoteStream = event.streams.front();
  if (!_channelsClosed) _remoteStreams.emit(_remoteStream);
  logger().info("Remote stream added to controller");
  if (event.track && event.track->kind() == "audio") _configureAndroidAudioOutput().detach();
}

// Started detached by _onTrack for audio tracks. After the wait it touches no member of the
// service, so it doesn't depend on the service still being there. A failure to switch is logged
// and otherwise ignored.
toolkit::Task<void> ReruvozovidWebrtcService::_configureAndroidAudioOutput() {
  co_await toolkit::delay(500);
  try {
    if (!StreamingPlatform::peerConnectionFactory()->setSpeakerphoneOn(true))
      throw std::runtime_error("the loudspeaker could not be switched on");
    logger().info("Android: 接收到音频轨道后，扬声器已启用");
  } catch (const std::exception& e) {
    logger().warn(std::string("Failed to enable speakerphone after receiving audio track: ") + e.what());
  }
}

// Errors travel as keys, not as finished sentences; handleOffer adds the reason after a colon.
// Nothing is sent once the channels are closed.
void ReruvozovidWebrtcService::_emitError(const std::string& key) {
  if (!_channelsClosed) _errors.emit(key);
}

void ReruvozovidWebrtcService::_emitState(Json event) {
  if (!_channelsClosed) _states.emit(event);
}

// Publishes the state first and the error key after it, so listeners see the new state before they
// hear of the problem.
void ReruvozovidWebrtcService::_onConnectionState(webrtc::PeerConnectionState state) {
  std::string name(webrtc::toString(state));
  logger().info("RERUVOzovid WebRTC: Connection state: " + name);
  // Read before the update below: a disconnect is reported as an error only when the state just
  // left was connected. Going from connecting to disconnected gives a state event but no error
  // key.
  bool wasConnected = _isConnected;
  _isConnected = state == webrtc::PeerConnectionState::connected;
  _emitState(Json{{"type", "peer_connection"}, {"state", name}, {"isConnected", _isConnected}});
  switch (state) {
    case webrtc::PeerConnectionState::failed:
      logger().error("RERUVOzovid WebRTC: PeerConnection failed");
      _emitError("webrtcPeerConnectionFailed");
      break;
    case webrtc::PeerConnectionState::disconnected:
      logger().warn("RERUVOzovid WebRTC: PeerConnection disconnected");
      if (wasConnected) _emitError("webrtcConnectionDisconnected");
      break;
    case webrtc::PeerConnectionState::closed:
      logger().info("RERUVOzovid WebRTC: PeerConnection closed");
      break;
    default:
      break;
  }
}

// Runs beside _onConnectionState with its own error keys, so one network loss can produce a key
// from each of them.
void ReruvozovidWebrtcService::_onIceConnectionState(webrtc::IceConnectionState state) {
  std::string name(webrtc::toString(state));
  logger().info("RERUVOzovid WebRTC: ICE connection state: " + name);
  _emitState(Json{{"type", "ice_connection"}, {"state", name}});
  switch (state) {
    case webrtc::IceConnectionState::connected:
    case webrtc::IceConnectionState::completed:
      // Detached because this callback can't wait; the task reads statistics repeatedly and may
      // take a while.
      _logSelectedCandidatePair().detach();
      break;
    case webrtc::IceConnectionState::failed:
      logger().error("RERUVOzovid WebRTC: ICE connection failed");
      _emitError("iceConnectionFailed");
      break;
    case webrtc::IceConnectionState::disconnected:
      logger().warn("RERUVOzovid WebRTC: ICE connection disconnected");
      _emitError("iceConnectionDisconnected");
      break;
    case webrtc::IceConnectionState::closed:
      logger().info("RERUVOzovid WebRTC: ICE connection closed");
      break;
    default:
      break;
  }
}

toolkit::Task<void> ReruvozovidWebrtcService::_logSelectedCandidatePair() {
  // Once per peer connection: ICE may report connected and completed.
  if (_candidatePairLogging) co_return;
  // Set before the first await, so a second ICE event that arrives while the statistics are being
  // read returns at once.
  _candidatePairLogging = true;
  try {
    auto pc = _peerConnection;
    if (!pc) co_return;
    // ICE reports connected before the statistics know the pair it chose:
    // read them until they do, for a bounded while.
    webrtc::RtcStatsReport report;
    for (int attempt = 0;; ++attempt) {
      report = co_await pc->getStats();
      // Checked after each suspension: the connection may have been replaced or the service
      // disposed meanwhile, and then the report no longer describes the current session.
      if (pc != _peerConnection || _isDisposed) co_return;
      // With kCandidatePairReads reads there is one wait fewer, since the last read is followed by
      // none. The loop also ends without a pair, and the check on selected below deals with that.
      if (hasSelectedPair(report) || attempt + 1 >= kCandidatePairReads) break;
      co_await toolkit::delay(kCandidatePairReadMs);
      if (pc != _peerConnection || _isDisposed) co_return;
    }
    struct Candidate {
      std::string type = "unknown", ip = "unknown", protocol = "unknown";
      long long port = 0;
    };
    std::map<std::string, Candidate> candidates;
    // Points into report.stats, so the report must not be changed from here on.
    const webrtc::RtcStats* selected = nullptr;
    for (const auto& s : report.stats) {
      if (s.type == "local-candidate" || s.type == "remote-candidate") {
        Candidate c;
        const auto& v = s.values;
        if (auto t = v.find("candidateType"); t != v.end() && t->is_string()) c.type = *t;
        // Prefers ip and falls back to address, as the two names are used for the same value in
        // different statistics.
        if (auto ip = v.find("ip"); ip != v.end() && ip->is_string()) c.ip = *ip;
        else if (auto a = v.find("address"); a != v.end() && a->is_string()) c.ip = *a;
        if (auto p = v.find("port"); p != v.end() && p->is_number()) c.port = p->get<long long>();
        if (auto pr = v.find("protocol"); pr != v.end() && pr->is_string()) c.protocol = *pr;
        candidates[s.id] = c;
      } else if (s.type == "candidate-pair") {
        bool succeeded = s.values.value("state", "") == "succeeded";
        auto sel = s.values.find("selected");
        // When several pairs qualify, the last one in the report is used.
        if (succeeded || (sel != s.values.end() && sel->is_boolean() && sel->get<bool>())) selected = &s;
      }
    }
    if (!selected) {
      logger().warn("ICE: 未找到选中的候选者对");
      co_return;
    }
    // An id that isn't in the map creates a default entry, so the log shows "unknown" and port 0
    // where the candidate's own entry is absent.
    Candidate local = candidates[selected->values.value("localCandidateId", "")];
    Candidate remote = candidates[selected->values.value("remoteCandidateId", "")];
    auto line = [](const std::string& label, const Candidate& c) {
      return label + c.type + ", ip=" + c.ip + ", port=" + std::to_string(c.port) + ", protocol=" + c.protocol;
    };
    logger().info("========== ICE 候选者类型信息 ==========");
    logger().info(line("本地候选者: type=", local));
    logger().info(line("远程候选者: type=", remote));
    // Traffic goes through a relay if either end of the pair is a relay candidate, not just the
    // local one.
    bool relay = local.type == "relay" || remote.type == "relay";
    logger().info(std::string("是否使用 TURN 中继: ") + (relay ? "是 ✅" : "否 ❌"));
    logger().info("==========================================");
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    logger().error("Failed to log candidate pair", std::current_exception());
  }
}

// ---- the data channel ----------------------------------------------------

void ReruvozovidWebrtcService::_onDataChannel(std::shared_ptr<webrtc::DataChannel> channel) {
  // The remote side opens the channel, so this is also how a lost one comes back: the retry loop
  // waits for this call and for the open state that follows.
  if (!channel) return;
  logger().info("RERUVOzovid WebRTC: Received data channel: " + channel->label());
  // A replaced channel is detached: its late events must not pass for the
  // new channel's.
  if (_dataChannel) {
    _dataChannel->onStateChange = nullptr;
    _dataChannel->onMessage = nullptr;
  }
  _dataChannel = channel;
  _channelWasOpen = false;
  // The handlers compare against a raw pointer. Capturing the shared_ptr would make the channel
  // own itself through its own callback and never be freed. The comparison also stops events of a
  // channel that is no longer the current one.
  webrtc::DataChannel* raw = channel.get();
  channel->onStateChange = [this, raw](webrtc::DataChannelState s) {
    if (_dataChannel.get() == raw) _onDataChannelState(s);
  };
  channel->onMessage = [this, raw](const webrtc::DataChannelMessage& m) {
    if (_dataChannel.get() == raw) _onDataChannelMessage(m);
  };
}

// Keeps _isReady in step with the channel and starts the retry loop when a working channel closes.
// Reaching open ends the loop: the count goes back to zero and a pending timer is cancelled.
void ReruvozovidWebrtcService::_onDataChannelState(webrtc::DataChannelState state) {
  std::string name(webrtc::toString(state));
  logger().info("RERUVOzovid WebRTC: Data channel state: " + name);
  bool wasReady = _isReady;
  _isReady = state == webrtc::DataChannelState::open;
  _emitState(Json{{"type", "data_channel"}, {"state", name}, {"isReady", _isReady}});
  switch (state) {
    case webrtc::DataChannelState::open:
      logger().info("RERUVOzovid WebRTC: Data channel opened, input ready");
      _channelWasOpen = true;
      _reconnectAttempts = 0;
      _isReconnecting = false;
      _reconnectTimer.cancel();
      break;
    case webrtc::DataChannelState::closed: {
      logger().warn("RERUVOzovid WebRTC: Data channel closed");
      // _isReady alone isn't enough. On the path open, closing, closed it is already false by the
      // time closed arrives, while _channelWasOpen still says that the channel had worked. A
      // channel that never opened starts no retry.
      bool hadBeenOpen = wasReady || _channelWasOpen;
      _channelWasOpen = false;
      // A round already running has its own timer; starting another here would use up the attempts
      // faster.
      if (!_isDisposed && hadBeenOpen && !_isReconnecting) {
        logger().info("RERUVOzovid WebRTC: Data channel unexpectedly closed, attempting reconnect...");
        _attemptDataChannelReconnect();
      }
      break;
    }
    case webrtc::DataChannelState::closing:
      logger().info("RERUVOzovid WebRTC: Data channel closing");
      break;
    default:
      break;
  }
}

// Counts an attempt and sets the timer for it, or gives up with an error key once the limit is
// reached. The count isn't cleared on giving up; opening a channel or disposing does that.
void ReruvozovidWebrtcService::_attemptDataChannelReconnect() {
  if (_reconnectAttempts >= kMaxReconnectAttempts) {
    logger().error("RERUVOzovid WebRTC: Data channel reconnect failed after 3 attempts");
    _emitError("dataChannelReconnectFailed");
    _isReconnecting = false;
    return;
  }
  _isReconnecting = true;
  int n = ++_reconnectAttempts;
  logger().info("RERUVOzovid WebRTC: Attempting data channel reconnect (" + std::to_string(n) + "/" +
                std::to_string(kMaxReconnectAttempts) + ")");
  // The wait grows with each attempt: 2000 for the first, 4000 for the second, 6000 for the third.
  _reconnectTimer.start(static_cast<unsigned>(n) * 2000, [this] { _onReconnectTimer(); });
}

// Checks the connection through _reconnectDataChannel, which schedules the next attempt itself.
// The catch block keeps the loop going when that call throws, as it does without a connection, and
// reports the failure if no attempt is left.
void ReruvozovidWebrtcService::_onReconnectTimer() {
  if (_isDisposed) {
    logger().debug("RERUVOzovid WebRTC: Service disposed, canceling reconnect");
    return;
  }
  try {
    _reconnectDataChannel();
  } catch (...) {
    logger().error("RERUVOzovid WebRTC: Data channel reconnect attempt failed", std::current_exception());
    if (_reconnectAttempts >= kMaxReconnectAttempts) {
      _emitError("dataChannelReconnectFailed");
      _isReconnecting = false;
    } else {
      _attemptDataChannelReconnect();
    }
  }
}

// Creates no channel: it looks at the connection and decides whether waiting still makes sense. A
// failed or closed connection can't bring a channel back, so that ends the loop at once with its
// own error key.
void ReruvozovidWebrtcService::_reconnectDataChannel() {
  if (!_peerConnection) throw ReruvozovidException("PeerConnection is null, cannot reconnect");
  logger().info("RERUVOzovid WebRTC: Starting data channel reconnection...");
  auto state = _peerConnection->connectionState();
  std::string name(webrtc::toString(state));
  logger().debug("RERUVOzovid WebRTC: Current connection state: " + name);
  if (state == webrtc::PeerConnectionState::failed || state == webrtc::PeerConnectionState::closed) {
    logger().warn("RERUVOzovid WebRTC: PeerConnection is failed/closed, full reconnect needed");
    _emitError("peerConnectionFailed");
    _isReconnecting = false;
    return;
  }
  if (state == webrtc::PeerConnectionState::connected || state == webrtc::PeerConnectionState::connecting) {
    logger().info("RERUVOzovid WebRTC: PeerConnection still alive, waiting for data channel to reconnect...");
  } else {
    logger().info("RERUVOzovid WebRTC: Waiting for automatic recovery (state: " + name + ")");
  }
  // Still waiting for the server's new channel: the next attempt looks
  // again, and the one after the last gives up with an error key, so that a
  // channel that never returns is reported.
  _attemptDataChannelReconnect();
}

// Handles a text here first and then forwards it unchanged to listeners, including JSON that isn't
// an object and types this class doesn't know. Binary messages are ignored.
void ReruvozovidWebrtcService::_onDataChannelMessage(const webrtc::DataChannelMessage& message) {
  if (message.binary) return;
  const std::string& text = message.text;
  try {
    Json parsed = parseServerJson(text);
    if (parsed.is_object()) {
      // The inner try keeps a handler's error away from the invalid_argument branch below. Without
      // it, a well-formed message with one bad field, such as a success that isn't a bool, would
      // be dropped instead of forwarded.
      try {
        _handleStructuredMessage(parsed);
      } catch (...) {
      }
    }
  } catch (const std::invalid_argument& e) {
    // Whoever reads the stream would parse it again and fall over it.
    logger().warn(std::string("RERUVOzovid WebRTC: Dropped a data-channel text: ") + e.what());
    return;
  } catch (...) {
  }
  if (!_channelsClosed) _messages.emit(text);
}

// Acts on cursor messages and only logs the others, which listeners receive through the stream. A
// message without a type is treated as type "null" and ends in the last branch.
void ReruvozovidWebrtcService::_handleStructuredMessage(const Json& message) {
  auto t = message.find("type");
  std::string type = t == message.end() ? "null" : jsonText(*t);
  if (type == "cursor") {
    _handleCursorMessage(message);
  } else if (type == "info_response") {
    logger().debug("WebRTC: Received info_response (forwarded to stream)");
  } else if (type == "bitrate_updated") {
    logger().debug("WebRTC: Received bitrate_updated (forwarded to stream)");
  } else if (type == "cursor_visible_updated") {
    // An absent or null flag counts as false; any other type that isn't a bool throws, and
    // _onDataChannelMessage absorbs that.
    auto flag = [&](const char* key) {
      auto it = message.find(key);
      if (it == message.end() || it->is_null()) return false;
      if (!it->is_boolean()) throw std::invalid_argument(std::string(key) + " is not a bool");
      return it->get<bool>();
    };
    bool success = flag("success");
    bool visible = flag("visible");
    if (success) {
      logger().info(std::string("WebRTC: Cursor visibility updated: ") + (visible ? "visible" : "hidden"));
    } else {
      auto e = message.find("error");
      logger().warn("WebRTC: Failed to update cursor visibility: " +
                    (e == message.end() || e->is_null() ? std::string("Unknown error") : jsonText(*e)));
    }
  } else {
    logger().debug("Unhandled structured message type: " + type);
  }
}

// Either hides the remote cursor or gives it a new image. A message lacking the image, the hotspot
// or the size is passed over silently, while one with a field of the wrong type is logged as an
// error. Nothing is thrown to the caller.
void ReruvozovidWebrtcService::_handleCursorMessage(const Json& message) {
  try {
    auto override = message.find("override_type");
    // Only these two names hide the cursor; with any other override the image fields are used as
    // usual.
    if (override != message.end() && override->is_string() && (*override == "None" || *override == "Default")) {
      _remoteCursor->hide().detach();
      logger().debug("Remote cursor hidden (override: " + override->get<std::string>() + ")");
      return;
    }
    auto png = message.find("png_data");
    auto hotspot = message.find("hotspot");
    auto size = message.find("original_size");
    if (png == message.end() || hotspot == message.end() || size == message.end()) return;
    if (!png->is_string()) throw std::invalid_argument("png_data is not a text");
    if (!hotspot->is_object() || !size->is_object()) throw std::invalid_argument("hotspot or original_size is not a map");
    auto member = [](const Json& obj, const char* key) -> const Json& {
      // Static so that a reference can be returned for a missing key. number() then rejects the
      // null with the field's name in the message.
      static const Json null;
      auto it = obj.find(key);
      return it == obj.end() ? null : *it;
    };
    std::vector<uint8_t> bytes = decodeBase64(png->get<std::string>());
    double hx = number(member(*hotspot, "x"), "hotspot x");
    double hy = number(member(*hotspot, "y"), "hotspot y");
    double w = number(member(*size, "width"), "width");
    double h = number(member(*size, "height"), "height");
    // Stays 0 when the message carries no serial.
    int64_t serial = 0;
    if (auto s = message.find("serial"); s != message.end() && !s->is_null()) {
      if (!s->is_number_integer()) throw std::invalid_argument("serial is not an integer");
      serial = s->get<int64_t>();
    }
    // Reached only after every field has been checked, so a faulty message leaves the current
    // cursor as it was.
    _remoteCursor->updateCursor(std::move(bytes), serial, hx, hy, w, h).detach();
  } catch (...) {
    logger().error("Failed to handle cursor message", std::current_exception());
  }
}

// ---- writing -------------------------------------------------------------

bool ReruvozovidWebrtcService::sendDataMessage(const std::string& text, bool checkBuffer) {
  // All outgoing texts pass through here. True means that the text was handed to the channel, not
  // that it arrived. Errors come back as false and never as an exception, so input handlers can
  // call it freely.
  if (_isDisposed) return false;
  if (!_dataChannel || _dataChannel->state() != webrtc::DataChannelState::open) {
    logger().warn("RERUVOzovid WebRTC: Data channel not ready");
    return false;
  }
  try {
    // Callers pass checkBuffer only for texts that may be lost. Above kBufferFull such a text is
    // skipped so that a slow link doesn't pile up stale input; above kBufferHigh it is still sent,
    // with a log line.
    if (checkBuffer) {
      uint64_t amount = _dataChannel->bufferedAmount();
      if (amount > kBufferFull) {
        logger().debug("RERUVOzovid WebRTC: Data channel buffer full (" + std::to_string(amount) +
                       " bytes), skipping message");
        return false;
      }
      if (amount > kBufferHigh)
        logger().debug("RERUVOzovid WebRTC: Data channel buffer high (" + std::to_string(amount) + " bytes)");
    }
    _dataChannel->send(text);
    return true;
  } catch (...) {
    logger().error("RERUVOzovid WebRTC: Failed to send data message", std::current_exception());
    return false;
  }
}

// Wraps the event in the input envelope: sendKeyboardEvent(true, 65) goes out as
// {"type":"input","data":"kd,65"}. A new kind of event must keep to the same character limits.
bool ReruvozovidWebrtcService::sendInputEvent(const std::string& eventText, bool checkBuffer) {
  // Event texts never hold a quote or a backslash, so no escaping is needed.
  return sendDataMessage("{\"type\":\"input\",\"data\":\"" + eventText + "\"}", checkBuffer);
}

// Sends the long form, with time and lock states after the key. Like the other key events it skips
// the buffer check, as a lost "ku" would leave the key held down on the other side.
bool ReruvozovidWebrtcService::sendKeyboardEventWithLockState(bool down, int keysym, int64_t time, int capsLock,
                                                              int numLock) {
  return sendInputEvent(std::string(down ? "kd" : "ku") + "," + std::to_string(keysym) + "," + std::to_string(time) +
                            "," + std::to_string(capsLock) + "," + std::to_string(numLock),
                        false);
}

bool ReruvozovidWebrtcService::sendKeyboardEvent(bool down, int keysym) {
  return sendInputEvent(std::string(down ? "kd" : "ku") + "," + std::to_string(keysym), false);
}

bool ReruvozovidWebrtcService::sendMouseEvent(int x, int y, int buttons, int wheel) {
  // Only a plain move, without button or wheel, may be skipped when the buffer is full. A move
  // from (10, 20) style event reads "m,10,20,0,0"; clicks and scrolling are sent regardless.
  return sendInputEvent("m," + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(buttons) + "," +
                            std::to_string(wheel),
                        buttons == 0 && wheel == 0);
}

// Skips the buffer check even for plain moves, since each text carries a distance and a lost one
// would leave the pointer off by that much. The closing 0 stands where sendMouseEvent puts the
// wheel.
bool ReruvozovidWebrtcService::sendRelativeMouseEvent(int dx, int dy, int buttons) {
  std::string text = "mr," + std::to_string(dx) + "," + std::to_string(dy) + "," + std::to_string(buttons) + ",0";
  // Small moves stay out of the log because they come in large numbers: a step of 10 is not
  // logged, one of 11 is, and so is any step with a button down.
  if (buttons != 0 || std::abs(dx) > 10 || std::abs(dy) > 10) logger().info("📤 Sending relative mouse: " + text);
  return sendInputEvent(text, false);
}

// The order in the text differs from that of the parameters: id, x, y, pressure and last the time.
// Type "down", time 1000, id 1, pressure 0.5 at (0.25, 0.75) gives
// "touch,down,1,0.2500,0.7500,0.500,1000".
std::string ReruvozovidWebrtcService::touchEventText(const std::string& type, int64_t time, int id, double pressure,
                                                     double x, double y) {
  return "touch," + type + "," + std::to_string(id) + "," + fixed(x, 4) + "," + fixed(y, 4) + "," +
         fixed(pressure, 3) + "," + std::to_string(time);
}

bool ReruvozovidWebrtcService::sendTouchEvent(const std::string& type, int64_t time, int id, double pressure, double x,
                                              double y) {
  return sendInputEvent(touchEventText(type, time, id, pressure, x, y), false);
}

bool ReruvozovidWebrtcService::sendCombinationKey(const std::string& name) {
  logger().info("RERUVOzovid WebRTC: Sending combination key: " + name);
  return sendInputEvent("combo," + name, false);
}

// Meant for loss of focus, when the key-up events of held keys no longer reach this side and the
// keys would stay pressed remotely.
bool ReruvozovidWebrtcService::sendReleaseAllKeys() {
  logger().info("RERUVOzovid WebRTC: Releasing all keys (focus lost)");
  return sendInputEvent("release_all", false);
}

// The return value covers only the sending. Whether the change took effect is told by a
// cursor_visible_updated message, handled in _handleStructuredMessage.
bool ReruvozovidWebrtcService::setCursorVisible(bool visible) {
  Json message{{"type", "set_cursor_visible"}, {"visible", visible}, {"timestamp", nowMs()}};
  logger().info(std::string("RERUVOzovid WebRTC: Setting cursor visibility: ") + (visible ? "visible" : "hidden"));
  return sendDataMessage(message.dump(), false);
}

bool ReruvozovidWebrtcService::requestStats(const std::string& requestId) {
  if (_isDisposed) {
    logger().warn("RERUVOzovid WebRTC: Cannot request stats, service disposed");
    return false;
  }
  // _isReady follows the channel's state events, while sendDataMessage asks the channel itself, so
  // the request can still fail there.
  if (!_isReady) {
    logger().error("RERUVOzovid WebRTC: Cannot request stats, data channel not ready");
    return false;
  }
  // requestId is put into the JSON as it stands, so it must not contain quotes, backslashes or
  // control characters.
  std::string text = "{\"type\":\"get_info\",\"client_timestamp\":0,\"request_id\":\"" + requestId + "\"}";
  logger().info("RERUVOzovid WebRTC: Sending stats request (id: " + requestId + ")");
  logger().debug("Stats request message: " + text);
  bool ok = sendDataMessage(text, false);
  if (ok) logger().info("RERUVOzovid WebRTC: Stats request sent successfully (id: " + requestId + ")");
  else logger().error("❌ RERUVOzovid WebRTC: Failed to send stats request (id: " + requestId + ")");
  return ok;
}

// ---- local statistics ----------------------------------------------------

toolkit::Task<Json> ReruvozovidWebrtcService::getVideoStats() {
  // These defaults are returned as they are before a connection and a stream exist. Later, each
  // value found in the statistics replaces its default, so a missing field never makes the call
  // fail.
  Json result{{"fps", 0.0},         {"codec", "Unknown"},
              {"video_bitrate", 0}, {"audio_bitrate", 0},
              {"decoder_implementation", "Unknown"}, {"hardware_accelerated", false}};
  if (!_peerConnection || !_remoteStream) co_return result;
  auto pc = _peerConnection;
  auto stream = _remoteStream;
  // Taken once, before the awaits, so that the video and audio rates are worked out over the same
  // interval.
  auto now = std::chrono::steady_clock::now();
  auto previous = _lastStatsTime;
  // Turns two byte counters into kilobits per second, or nothing if there is no earlier reading or
  // no time has passed. The first call therefore reports a bitrate of 0 and only stores the
  // counters.
  auto rate = [&](int64_t bytes, int64_t last) -> std::optional<long long> {
    if (!previous) return std::nullopt;
    double seconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *previous).count()) / 1000.0;
    if (seconds <= 0) return std::nullopt;
    // For example 250000 more bytes over 2 seconds are 2000000 bits, or 1000 kbit/s.
    return std::llround(static_cast<double>(bytes - last) * 8.0 / seconds / 1000.0);
  };
  try {
    auto videos = stream->videoTracks();
    if (!videos.empty()) {
      webrtc::RtcStatsReport report = co_await pc->getStats(videos.front());
      if (const auto* inbound = firstInbound(report, "video")) {
        const auto& v = inbound->values;
        if (auto f = v.find("framesPerSecond"); f != v.end() && f->is_number()) result["fps"] = f->get<double>();
        if (auto b = v.find("bytesReceived"); b != v.end() && b->is_number()) {
          int64_t bytes = b->get<int64_t>();
          if (auto r = rate(bytes, _lastVideoBytesReceived)) result["video_bitrate"] = *r;
          _lastVideoBytesReceived = bytes;
        }
        if (auto d = v.find("decoderImplementation"); d != v.end() && d->is_string()) {
          std::string name = d->get<std::string>();
          std::string l = lower(name);
          bool hardware = false;
          // Hardware decoding is judged from the decoder's name alone: one of these words anywhere
          // in it, in any case, is enough.
          for (const char* word : {"mediacodec", "omx", "videotoolbox", "vtdecoder", "qcom", "exynos", "hardware"})
            if (l.find(word) != std::string::npos) hardware = true;
          // Logged only while no decoder is known, so regular polling doesn't repeat the line.
          if (!_decoderImplementation)
            logger().info("Decoder detected: " + name + " (" + (hardware ? "Hardware ✅" : "Software ❌") + ")");
          _decoderImplementation = name;
          _hardwareAccelerated = hardware;
        }
        if (auto c = v.find("codecId"); c != v.end() && c->is_string()) {
          for (const auto& s : report.stats) {
            if (s.type != "codec" || s.id != c->get<std::string>()) continue;
            if (auto m = s.values.find("mimeType"); m != s.values.end() && m->is_string()) {
              std::string mime = m->get<std::string>();
              // "video/H264" becomes "H264". Without a slash, rfind gives npos, and adding 1 wraps
              // to 0, so the whole text is kept.
              std::string name = mime.substr(mime.rfind('/') + 1);
              std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::toupper(ch); });
              result["codec"] = name;
            }
            break;
          }
        }
      }
    }
    auto audios = stream->audioTracks();
    if (!audios.empty()) {
      webrtc::RtcStatsReport report = co_await pc->getStats(audios.front());
      if (const auto* inbound = firstInbound(report, "audio")) {
        if (auto b = inbound->values.find("bytesReceived"); b != inbound->values.end() && b->is_number()) {
          int64_t bytes = b->get<int64_t>();
          if (auto r = rate(bytes, _lastAudioBytesReceived)) result["audio_bitrate"] = *r;
          _lastAudioBytesReceived = bytes;
        }
      }
    }
    _lastStatsTime = now;
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    logger().error(std::string("Failed to get video stats: ") + e.what());
  }
  // Uses the remembered decoder, so a report that leaves out the name still shows the last one
  // seen. dispose forgets it.
  if (_decoderImplementation) {
    result["decoder_implementation"] = *_decoderImplementation;
    result["hardware_accelerated"] = _hardwareAccelerated.value_or(false);
  }
  co_return result;
}

// ---- teardown ------------------------------------------------------------

toolkit::Task<void> ReruvozovidWebrtcService::dispose() {
  // A second call returns at once, also while the first is still waiting for the connection to
  // close, because _isDisposed is set before that await.
  if (_isDisposed) {
    logger().debug("RERUVOzovid WebRTC: Already disposed");
    co_return;
  }
  try {
    logger().info("RERUVOzovid WebRTC: Disposing");
    // The timer stops before anything is torn down, so no reconnect attempt can start against a
    // connection that is being closed.
    _reconnectTimer.cancel();
    _isReconnecting = false;
    _reconnectAttempts = 0;
    _remoteCursor->dispose();
    _isDisposed = true;
    _isConnected = false;
    _isReady = false;
    _decoderImplementation.reset();
    _hardwareAccelerated.reset();
    onLocalIceCandidate = nullptr;

    // The member is emptied first and the handlers are removed before close, so the closed event
    // of a deliberate shutdown can't be taken for a lost channel and start a retry. An error here
    // is logged and the connection is still closed.
    if (auto channel = std::exchange(_dataChannel, nullptr)) {
      try {
        channel->onStateChange = nullptr;
        channel->onMessage = nullptr;
        channel->close();
      } catch (const std::exception& e) {
        logger().warn(std::string("RERUVOzovid WebRTC: Error closing data channel: ") + e.what());
      }
    }
    if (auto pc = _peerConnection) {
      try {
        // Removed before the await, so the states passed through while closing reach no listener
        // as error keys.
        _removeCallbacks();
        co_await pc->close();
      } catch (const toolkit::Cancelled&) {
        throw;
      } catch (const std::exception& e) {
        logger().warn(std::string("RERUVOzovid WebRTC: Error disposing peer connection: ") + e.what());
      }
      _peerConnection.reset();
    }
    _remoteStream.reset();
    _channelsClosed = true;
    logger().info("RERUVOzovid WebRTC: Disposed successfully");
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    logger().error("RERUVOzovid WebRTC: Failed to dispose", std::current_exception());
  }
}

}  // namespace orvik_webrtc
