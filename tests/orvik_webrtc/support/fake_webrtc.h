/*
 * Declares in-memory channels, tracks, streams, connections and a factory whose behaviour is
 * steered through public fields. A test sets the fail and answer fields before the engine acts,
 * lets the engine create a connection through the bound factory, takes that connection from the
 * factory, fires events on it and then reads what was recorded. The fakes do not move on by
 * themselves: connection, ICE and channel states change only when the test changes them. Objects
 * are shared between engine and fake, so the records can still be read after the engine lets go.
 */
#pragma once
// A stand-in for the WebRTC library behind the plug-in's interfaces, for the
// engine's own logic: what it was asked, and events fired by the test.

#include <toolkit/future.h>
#include <toolkit/plugin_registry.h>
#include <webrtc/factory.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace streamtest {

// One data channel seen from both ends: the engine uses the overrides, and the test plays the
// remote side with setState, receive and receiveBinary.
class FakeDataChannel : public webrtc::DataChannel {
 public:
  explicit FakeDataChannel(std::string label) : _label(std::move(label)) {}
  std::string label() const override { return _label; }
  int id() const override { return 1; }
  webrtc::DataChannelState state() const override { return _state; }
  uint64_t bufferedAmount() const override { return buffered; }
  void send(const std::string& text) override;
  // Only counts. The state stays as it was and no callback runs, so a test that needs the closed
  // event calls setState itself.
  void close() override { ++closeCalls; }

  // Moves the state as the plug-in does and tells the owner.
  void setState(webrtc::DataChannelState s);
  void receive(const std::string& text);
  void receiveBinary(const std::string& bytes);

  // Set by the test to imitate a backlog; send does not raise it.
  uint64_t buffered = 0;
  bool failSend = false;
  int closeCalls = 0;
  // Texts accepted by send, in order.
  std::vector<std::string> sent;

 private:
  std::string _label;
  webrtc::DataChannelState _state = webrtc::DataChannelState::connecting;
};

// A track with nothing behind it: id and kind are fixed when it is made, and it reports itself
// enabled at all times.
class FakeTrack : public webrtc::MediaStreamTrack {
 public:
  FakeTrack(std::string id, std::string kind) : _id(std::move(id)), _kind(std::move(kind)) {}
  std::string id() const override { return _id; }
  std::string kind() const override { return _kind; }
  bool enabled() const override { return true; }

 private:
  std::string _id, _kind;
};

class FakeStream : public webrtc::MediaStream {
 public:
  explicit FakeStream(std::string id) : _id(std::move(id)) {}
  std::string id() const override { return _id; }
  std::vector<std::shared_ptr<webrtc::MediaStreamTrack>> videoTracks() const override { return byKind("video"); }
  std::vector<std::shared_ptr<webrtc::MediaStreamTrack>> audioTracks() const override { return byKind("audio"); }
  // Tracks of both kinds in one list. The test may change it at any time, since the getters filter
  // it afresh on each call.
  std::vector<std::shared_ptr<webrtc::MediaStreamTrack>> tracks;

 private:
  // Keeps the order of tracks. With audio, video, video in the list, "video" gives the last two
  // and "audio" the first; a track of another kind appears in neither getter.
  std::vector<std::shared_ptr<webrtc::MediaStreamTrack>> byKind(const std::string& kind) const {
    std::vector<std::shared_ptr<webrtc::MediaStreamTrack>> out;
    for (auto& t : tracks)
      if (t->kind() == kind) out.push_back(t);
    return out;
  }
  std::string _id;
};

// Records the negotiation in the order the engine performs it and checks nothing: an answer may be
// created without an offer, and closing leaves state and iceState unchanged.
class FakePeerConnection : public webrtc::PeerConnection {
 public:
  explicit FakePeerConnection(webrtc::RtcConfiguration c) : configuration(std::move(c)) {}

  toolkit::Future<void> setRemoteDescription(const webrtc::SessionDescription& offer) override;
  toolkit::Future<webrtc::SessionDescription> createAnswer() override;
  toolkit::Future<void> setLocalDescription(const webrtc::SessionDescription& answer) override;
  toolkit::Future<void> addIceCandidate(const webrtc::IceCandidate& candidate) override;
  toolkit::Future<webrtc::RtcStatsReport> getStats(std::shared_ptr<webrtc::MediaStreamTrack> selector) override;
  webrtc::PeerConnectionState connectionState() const override { return state; }
  webrtc::IceConnectionState iceConnectionState() const override { return iceState; }
  // Gathering never advances here, so code that waits for it to complete would not get past this
  // fake.
  webrtc::IceGatheringState iceGatheringState() const override { return webrtc::IceGatheringState::newState; }
  toolkit::Future<void> close() override;

  // Events as the plug-in delivers them.
  void fireState(webrtc::PeerConnectionState s);
  void fireIceState(webrtc::IceConnectionState s);
  std::shared_ptr<FakeDataChannel> openChannel(const std::string& label = "input");
  void fireTrack(std::shared_ptr<webrtc::MediaStreamTrack> track, std::vector<std::shared_ptr<webrtc::MediaStream>> streams);

  // The configuration the engine asked for, kept for the test to inspect.
  webrtc::RtcConfiguration configuration;
  webrtc::PeerConnectionState state = webrtc::PeerConnectionState::newState;
  webrtc::IceConnectionState iceState = webrtc::IceConnectionState::newState;
  std::vector<webrtc::SessionDescription> remote, local;
  std::vector<webrtc::IceCandidate> candidates;
  // Empty means kFakeAnswer is used.
  std::string answerSdp;
  std::string failRemote;  // non-empty: setRemoteDescription fails with it
  // Reports by selector kind ("" for the whole connection).
  std::map<std::string, webrtc::RtcStatsReport> reports;
  bool failStats = false;
  // One entry per getStats call: the selector's kind, or "" for the whole connection.
  std::vector<std::string> statsAsked;
  int closeCalls = 0;
  // Overwritten by each close, so after several it describes the last one.
  bool callbacksSetAtClose = false;
  // Accumulates over close calls. With one channel closed once, a first close leaves 1 and a
  // second leaves 2, so read it together with closeCalls.
  int channelsClosedBeforeClose = 0;
  std::vector<std::shared_ptr<FakeDataChannel>> channels;
};

// Hands out fake connections and remembers them; the options passed along are ignored.
class FakeFactory : public webrtc::PeerConnectionFactory {
 public:
  std::shared_ptr<webrtc::PeerConnection> createPeerConnection(const webrtc::RtcConfiguration& configuration,
                                                               const webrtc::PeerConnectionOptions& options) override;
  // There is no renderer, so code under test has to cope with null here.
  std::shared_ptr<webrtc::VideoRenderer> createVideoRenderer() override { return nullptr; }
  bool setSpeakerphoneOn(bool) override {
    ++speakerCalls;
    return true;
  }

  std::string failCreate;
  int speakerCalls = 0;
  // Owns a share of each connection, oldest first, which keeps them readable after the engine
  // drops its own.
  std::vector<std::shared_ptr<FakePeerConnection>> made;
  std::shared_ptr<FakePeerConnection> last() const { return made.empty() ? nullptr : made.back(); }
};

// A registry with the fake factory, bound as the engine's platform while it
// lives; channel handlers may be added to it.
class FakePlatform {
 public:
  FakePlatform();
  ~FakePlatform();
  // The same object that the constructor registers, so settings such as failCreate made through
  // this pointer reach the engine's next connection.
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  toolkit::ServiceRegistry registry;
};

// An answer with an Opus and a video payload type.
extern const char* const kFakeAnswer;

}  // namespace streamtest
