/*
 * Implements the fakes' recording and event firing. Calls from the engine are stored in public
 * vectors and counters and answered with futures that are already complete, or with an error the
 * test has chosen. Events go the other way: a test calls a fire, open, receive or set method,
 * which updates the fake and then runs the engine's callback synchronously, if one is set. The
 * platform object makes the engine find the fake factory through the bound registry.
 */
#include "fake_webrtc.h"

#include "orvik_webrtc/services/streaming_platform.h"

namespace streamtest {

using namespace webrtc;

const char* const kFakeAnswer =
    "v=0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "a=rtpmap:111 OPUS/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1\r\n";

void FakeDataChannel::send(const std::string& text) {
  // A refused text is not recorded, so sent holds just the texts that went through.
  if (failSend) throw WebRtcError("refused");
  sent.push_back(text);
}

void FakeDataChannel::setState(DataChannelState s) {
  // Stored before the callback runs, so a handler that asks for state() sees the new value.
  _state = s;
  if (onStateChange) onStateChange(s);
}

void FakeDataChannel::receive(const std::string& text) {
  DataChannelMessage m;
  m.text = text;
  if (onMessage) onMessage(m);
}

void FakeDataChannel::receiveBinary(const std::string& bytes) {
  DataChannelMessage m;
  m.binary = true;
  m.data.assign(bytes.begin(), bytes.end());
  if (onMessage) onMessage(m);
}

toolkit::Future<void> FakePeerConnection::setRemoteDescription(const SessionDescription& offer) {
  // Recorded before the failure is chosen, so a refused offer also shows up in remote.
  remote.push_back(offer);
  if (!failRemote.empty()) return toolkit::Future<void>::ofError(std::make_exception_ptr(WebRtcError(failRemote)));
  return toolkit::Future<void>::ofValue();
}

toolkit::Future<SessionDescription> FakePeerConnection::createAnswer() {
  // The test's answerSdp wins when it is set; otherwise the answer is kFakeAnswer.
  return toolkit::Future<SessionDescription>::ofValue(SessionDescription("answer", answerSdp.empty() ? kFakeAnswer : answerSdp));
}

toolkit::Future<void> FakePeerConnection::setLocalDescription(const SessionDescription& answer) {
  local.push_back(answer);
  return toolkit::Future<void>::ofValue();
}

toolkit::Future<void> FakePeerConnection::addIceCandidate(const IceCandidate& candidate) {
  candidates.push_back(candidate);
  return toolkit::Future<void>::ofValue();
}

toolkit::Future<RtcStatsReport> FakePeerConnection::getStats(std::shared_ptr<MediaStreamTrack> selector) {
  // The question is noted even when the answer is an error; a null selector is noted as "".
  statsAsked.push_back(selector ? selector->kind() : "");
  if (failStats) return toolkit::Future<RtcStatsReport>::ofError(std::make_exception_ptr(WebRtcError("no stats")));
  // Indexing the map gives an empty report for a kind the test has not filled in, not a failure.
  return toolkit::Future<RtcStatsReport>::ofValue(reports[selector ? selector->kind() : ""]);
}

toolkit::Future<void> FakePeerConnection::close() {
  ++closeCalls;
  // Taken at the moment of closing, to show whether the owner cleared its handlers first. True if
  // even one of the five is still set.
  callbacksSetAtClose = onConnectionState || onIceConnectionState || onIceCandidate || onTrack || onDataChannel;
  // Adds up the close calls the channels have had so far. Two channels closed once each give 2;
  // channels closed only after this call add nothing.
  for (auto& c : channels) channelsClosedBeforeClose += c->closeCalls;
  return toolkit::Future<void>::ofValue();
}

void FakePeerConnection::fireState(PeerConnectionState s) {
  state = s;
  if (onConnectionState) onConnectionState(s);
}

void FakePeerConnection::fireIceState(IceConnectionState s) {
  iceState = s;
  if (onIceConnectionState) onIceConnectionState(s);
}

std::shared_ptr<FakeDataChannel> FakePeerConnection::openChannel(const std::string& label) {
  auto ch = std::make_shared<FakeDataChannel>(label);
  // Kept before the handler runs, so the test can reach the channel even if the engine ignores it.
  // It starts as connecting, and the test opens it with setState.
  channels.push_back(ch);
  if (onDataChannel) onDataChannel(ch);
  return ch;
}

void FakePeerConnection::fireTrack(std::shared_ptr<MediaStreamTrack> track, std::vector<std::shared_ptr<MediaStream>> streams) {
  TrackEvent e;
  e.track = std::move(track);
  e.streams = std::move(streams);
  if (onTrack) onTrack(e);
}

std::shared_ptr<PeerConnection> FakeFactory::createPeerConnection(const RtcConfiguration& configuration,
                                                                  const PeerConnectionOptions&) {
  // Thrown before anything is added to made, so last() still gives the previous connection, or
  // null.
  if (!failCreate.empty()) throw WebRtcError(failCreate);
  auto pc = std::make_shared<FakePeerConnection>(configuration);
  made.push_back(pc);
  return pc;
}

FakePlatform::FakePlatform() {
  registry.registerService<PeerConnectionFactory>(factory);
  orvik_webrtc::StreamingPlatform::bindRegistry(&registry);
}

// Unbinds before the members are destroyed, so the engine is not left with a pointer to a dead
// registry.
FakePlatform::~FakePlatform() { orvik_webrtc::StreamingPlatform::bindRegistry(nullptr); }

}  // namespace streamtest
