// The plug-in against a real webrtcbin offerer on loopback, with real GTK
// widgets on a private Xvfb: offer and answer, ICE, the offerer's data
// channel, decoded video and sound, statistics, errors and teardown.

#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>
#include <toolkit/client_view.h>
#include <toolkit/future.h>
#include <toolkit/main_loop.h>
#include <toolkit/task.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "screen_grab.h"
#include "test_offerer.h"
#include "turn_challenge.h"
#include "webrtc/webrtc_plugin.h"
#include "xvfb.h"

using namespace webrtc;

namespace {

std::shared_ptr<PeerConnectionFactory> gFactory;

// A sound output that counts what reaches it, to see the audio path end to end.
std::atomic<int> gAudioBuffers{0};

struct CountSink {
  GstBaseSink parent;
};
struct CountSinkClass {
  GstBaseSinkClass parent;
};
G_DEFINE_TYPE(CountSink, count_sink, GST_TYPE_BASE_SINK)
void count_sink_init(CountSink*) {}
void count_sink_class_init(CountSinkClass* klass) {
  static GstStaticPadTemplate sinkTemplate =
      GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-raw"));
  gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(klass), &sinkTemplate);
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "count", "Sink/Audio", "counts buffers", "test");
  GST_BASE_SINK_CLASS(klass)->render = [](GstBaseSink*, GstBuffer*) {
    gAudioBuffers.fetch_add(1);
    return GST_FLOW_OK;
  };
}

template <class T>
std::optional<T> await(toolkit::Future<T> future, int timeoutMs = 5000) {
  if (!toolkit::runLoopUntil([&] { return future.ready(); }, timeoutMs)) return std::nullopt;
  return future.get();
}

void awaitVoid(toolkit::Future<void> future, int timeoutMs = 5000) {
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return future.ready(); }, timeoutMs)) << "the future did not complete";
  future.get();
}

std::string errorOf(toolkit::Future<void> future) {
  if (!toolkit::runLoopUntil([&] { return future.ready(); }, 5000)) return "(no answer)";
  try {
    future.get();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

const RtcStats* firstOf(const RtcStatsReport& report, const std::string& type, const std::string& kind = "") {
  for (const auto& s : report.stats)
    if (s.type == type && (kind.empty() || s.values.value("kind", "") == kind)) return &s;
  return nullptr;
}

// One answering peer connection wired to one offerer, as the session engine
// wires it to the streaming server.
struct Session {
  explicit Session(testpeer::OffererOptions offererOptions = {}, PeerConnectionOptions options = localOptions())
      : offerer(std::move(offererOptions)) {
    RtcConfiguration config;
    config.bundlePolicy = BundlePolicy::maxBundle;
    pc = gFactory->createPeerConnection(config, options);
    pc->onConnectionState = [this](PeerConnectionState s) { connectionStates.push_back(s); };
    pc->onIceConnectionState = [this](IceConnectionState s) { iceStates.push_back(s); };
    pc->onIceGatheringState = [this](IceGatheringState s) { gatheringStates.push_back(s); };
    pc->onTrack = [this](const TrackEvent& e) { tracks.push_back(e); };
    pc->onDataChannel = [this](std::shared_ptr<DataChannel> ch) {
      channel = ch;
      stateOnArrival = ch->state();
      ch->onStateChange = [this](DataChannelState s) { channelStates.push_back(s); };
      ch->onMessage = [this](const DataChannelMessage& m) { messages.push_back(m.text); };
    };
    pc->onIceCandidate = [this](const IceCandidate& c) {
      localCandidates.push_back(c);
      if (forwardCandidates) offerer.addCandidate(c.sdpMLineIndex, c.candidate);
    };
    offerer.onOffer = [this](const std::string& sdp) {
      offerSdp = sdp;
      if (autoAnswer) answer(sdp).detach();
    };
    offerer.onCandidate = [this](int mline, const std::string& c) {
      if (forwardCandidates) (void)pc->addIceCandidate({c, mline, ""});
    };
  }

  static PeerConnectionOptions localOptions() {
    PeerConnectionOptions o;
    o.localAddresses = {"127.0.0.1"};
    return o;
  }

  toolkit::Task<void> answer(std::string sdp) {
    SessionDescription a;
    try {
      co_await pc->setRemoteDescription({"offer", sdp});
      a = co_await pc->createAnswer();
      co_await pc->setLocalDescription(a);
      offerer.setAnswer(a.sdp);
      answered = true;
    } catch (const std::exception& e) {
      answerError = e.what();
    }
  }

  void start() { offerer.start(); }

  bool waitOpen(int ms = 15000) {
    return toolkit::runLoopUntil([&] { return channel && channel->state() == DataChannelState::open; }, ms);
  }

  bool connected() const {
    return !connectionStates.empty() && connectionStates.back() == PeerConnectionState::connected;
  }

  std::optional<RtcStatsReport> stats(std::shared_ptr<MediaStreamTrack> t = nullptr) { return await(pc->getStats(t)); }

  uint64_t framesDecoded() {
    auto r = stats();
    if (!r) return 0;
    auto* v = firstOf(*r, "inbound-rtp", "video");
    return v ? v->values.value("framesDecoded", uint64_t{0}) : 0;
  }

  testpeer::Offerer offerer;
  std::shared_ptr<PeerConnection> pc;
  bool autoAnswer = true;
  bool forwardCandidates = true;
  std::string offerSdp;
  bool answered = false;
  std::string answerError;
  std::vector<PeerConnectionState> connectionStates;
  std::vector<IceConnectionState> iceStates;
  std::vector<IceGatheringState> gatheringStates;
  std::vector<TrackEvent> tracks;
  std::vector<IceCandidate> localCandidates;
  std::shared_ptr<DataChannel> channel;
  DataChannelState stateOnArrival = DataChannelState::closed;
  std::vector<DataChannelState> channelStates;
  std::vector<std::string> messages;
};

TEST(Plugin, RegistersTheFactoryWithTheClientView) {
  auto project = toolkit::EngineProject::create();
  project->setApplicationLibraryPath("/nonexistent/libclient_app.so");
  toolkit::ClientView view(project);
  auto registrar = view.registrarForPlugin("FlutterWebRTCPlugin");
  webrtc_plugin_register_with_registrar(registrar.get());
  auto factory = view.registry().service<PeerConnectionFactory>();
  ASSERT_NE(factory, nullptr);
  EXPECT_TRUE(factory->setSpeakerphoneOn(true));
  auto pc = factory->createPeerConnection({}, {});
  EXPECT_EQ(pc->connectionState(), PeerConnectionState::newState);
  awaitVoid(pc->close());
}

TEST(Session, AnswersConnectsAndCarriesTextBothWays) {
  Session s;
  s.start();
  ASSERT_TRUE(s.waitOpen()) << s.answerError;
  EXPECT_TRUE(s.answered);
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return s.connected(); }, 20000));

  // The offerer's channel arrives already open and is announced open once,
  // after it was handed over, however webrtcbin repeats it.
  EXPECT_EQ(s.channel->label(), "input");
  EXPECT_EQ(s.stateOnArrival, DataChannelState::connecting);
  toolkit::runLoopFor(300);
  EXPECT_EQ(s.channelStates, std::vector<DataChannelState>{DataChannelState::open});

  // Both tracks of the offer, in one stream.
  ASSERT_EQ(s.tracks.size(), 2u);
  EXPECT_EQ(s.tracks[0].track->kind(), "video");
  EXPECT_EQ(s.tracks[1].track->kind(), "audio");
  ASSERT_EQ(s.tracks[0].streams.size(), 1u);
  EXPECT_EQ(s.tracks[0].streams[0], s.tracks[1].streams[0]);
  EXPECT_EQ(s.tracks[0].streams[0]->videoTracks().size(), 1u);
  EXPECT_EQ(s.tracks[0].streams[0]->audioTracks().size(), 1u);

  // Local candidates on loopback, with their m-line.
  ASSERT_FALSE(s.localCandidates.empty());
  EXPECT_NE(s.localCandidates[0].candidate.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(s.localCandidates[0].sdpMLineIndex, 0);
  EXPECT_TRUE(toolkit::runLoopUntil(
      [&] { return !s.gatheringStates.empty() && s.gatheringStates.back() == IceGatheringState::complete; }, 5000));

  s.offerer.sendText("{\"type\":\"cursor\"}");
  s.offerer.sendText("not json");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.messages.size() == 2; }, 20000));
  EXPECT_EQ(s.messages, (std::vector<std::string>{"{\"type\":\"cursor\"}", "not json"}));

  s.channel->send("{\"type\":\"input\",\"data\":\"kd,97\"}");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.offerer.received().size() == 1; }, 20000));
  EXPECT_EQ(s.offerer.received()[0], "{\"type\":\"input\",\"data\":\"kd,97\"}");

  awaitVoid(s.pc->close());
}

TEST(Session, BufferedAmountRisesWithABurstAndDrains) {
  Session s;
  s.start();
  ASSERT_TRUE(s.waitOpen());
  // The open handshake's own acknowledgement may still be on its way.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.channel->bufferedAmount() == 0; }, 20000));
  std::string chunk(16 * 1024, 'x');
  uint64_t highest = 0;
  for (int i = 0; i < 64; ++i) {
    s.channel->send(chunk);
    highest = std::max(highest, s.channel->bufferedAmount());
  }
  // Counted as soon as handed over, before the transport takes it.
  EXPECT_GE(highest, chunk.size());
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return s.channel->bufferedAmount() == 0; }, 15000));
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return s.offerer.received().size() == 64; }, 15000));
  awaitVoid(s.pc->close());
}

TEST(Session, DecodesVideoPlaysSoundAndReportsStatistics) {
  gAudioBuffers = 0;
  auto options = Session::localOptions();
  options.audioSink = "testcountsink";
  Session s({}, options);
  s.start();
  ASSERT_TRUE(s.waitOpen());
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.framesDecoded() >= 30; }, 15000));
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return gAudioBuffers > 20; }, 10000)) << "buffers: " << gAudioBuffers;

  auto report = s.stats();
  ASSERT_TRUE(report);
  const RtcStats* video = firstOf(*report, "inbound-rtp", "video");
  const RtcStats* audio = firstOf(*report, "inbound-rtp", "audio");
  ASSERT_NE(video, nullptr);
  ASSERT_NE(audio, nullptr) << "no audio stream report";
  EXPECT_NE(video->values["ssrc"], audio->values["ssrc"]);
  if (gAudioBuffers <= 20) ADD_FAILURE() << "audio report: " << audio->values.dump();
  EXPECT_GT(video->values.value("bytesReceived", 0), 0);
  EXPECT_GT(audio->values.value("bytesReceived", 0), 0);
  EXPECT_GT(video->values.value("framesPerSecond", 0.0), 10.0);
  EXPECT_EQ(video->values.value("frameWidth", 0), 320);
  EXPECT_EQ(video->values.value("frameHeight", 0), 240);
  std::string decoder = video->values.value("decoderImplementation", "");
  EXPECT_TRUE(decoder == "avdec_h264" || decoder == "openh264dec") << decoder;
  const RtcStats* codec = report->find(video->values.value("codecId", ""));
  ASSERT_NE(codec, nullptr);
  EXPECT_EQ(codec->values.value("mimeType", ""), "video/H264");
  EXPECT_EQ(report->find(audio->values.value("codecId", ""))->values.value("mimeType", ""), "audio/OPUS");

  // The selected pair and its two candidates, named the right way round.
  const RtcStats* pair = nullptr;
  for (const auto& st : report->stats)
    if (st.type == "candidate-pair" && st.values.value("state", "") == "succeeded") pair = &st;
  ASSERT_NE(pair, nullptr);
  const RtcStats* local = report->find(pair->values.value("localCandidateId", ""));
  const RtcStats* remote = report->find(pair->values.value("remoteCandidateId", ""));
  ASSERT_NE(local, nullptr);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(local->type, "local-candidate");
  EXPECT_EQ(remote->type, "remote-candidate");
  EXPECT_EQ(local->values.value("address", ""), "127.0.0.1");
  EXPECT_EQ(local->values.value("candidateType", ""), "host");

  // Narrowed to the audio track: the video stream's report is gone.
  auto audioOnly = s.stats(s.tracks[1].track);
  ASSERT_TRUE(audioOnly);
  EXPECT_EQ(firstOf(*audioOnly, "inbound-rtp", "video"), nullptr);
  EXPECT_NE(firstOf(*audioOnly, "inbound-rtp", "audio"), nullptr);
  awaitVoid(s.pc->close());
}

TEST(Session, ChannelClosedByTheOffererIsSeenClosed) {
  Session s;
  s.start();
  ASSERT_TRUE(s.waitOpen());
  s.offerer.closeChannel();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.channel->state() == DataChannelState::closed; }, 10000));
  EXPECT_EQ(s.channelStates.front(), DataChannelState::open);
  EXPECT_EQ(s.channelStates.back(), DataChannelState::closed);
  try {
    s.channel->send("late");
    ADD_FAILURE() << "send on a closed channel";
  } catch (const WebRtcError& e) {
    EXPECT_STREQ(e.what(), "data channel \"input\" is not open");
  }
  awaitVoid(s.pc->close());
}

TEST(Session, ChannelClosedHereBeforeAnyDataIsClosedAtBothEnds) {
  Session s;
  s.start();
  ASSERT_TRUE(s.waitOpen());
  s.channel->close();
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return s.channel->state() == DataChannelState::closed; }, 10000));
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return s.offerer.channelState() == "closed"; }, 10000));
  awaitVoid(s.pc->close());
}

TEST(Session, TeardownWhileStreamingStopsEverythingAndCallsNothing) {
  Session s;
  s.start();
  ASSERT_TRUE(s.waitOpen());
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.framesDecoded() >= 5; }, 15000));
  // A statistics read in flight must not race the shutdown.
  auto pending = s.pc->getStats();
  s.offerer.sendText("in flight");
  auto closed = s.pc->close();
  auto again = s.pc->close();
  size_t messages = s.messages.size(), states = s.connectionStates.size();
  awaitVoid(std::move(closed));
  awaitVoid(std::move(again));
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return pending.ready(); }, 3000));
  toolkit::runLoopFor(200);
  EXPECT_EQ(s.messages.size(), messages);
  EXPECT_EQ(s.connectionStates.size(), states);
  EXPECT_EQ(s.channel->state(), DataChannelState::closed);
  EXPECT_EQ(s.channel->bufferedAmount(), 0u);
  EXPECT_THROW(s.channel->send("x"), WebRtcError);
  auto late = s.pc->getStats();
  ASSERT_TRUE(late.ready());
  EXPECT_THROW(late.get(), WebRtcError);
}

// GStreamer 1.22.0 frees a data channel's state while tasks that use it can
// still run if webrtcbin goes soon after the channel appears; every early
// moment is tried.
TEST(Session, ClosingAtEveryStageOfSetUpIsClean) {
  enum Stage { duringOffer, afterAnswer, onChannel, onFirstStats, channelFirst, channelFirstAfterData };
  for (Stage stage : {duringOffer, afterAnswer, onChannel, onFirstStats, channelFirst, channelFirstAfterData}) {
    SCOPED_TRACE(stage);
    Session s;
    std::optional<toolkit::Future<void>> closed;
    auto closeNow = [&] {
      if (!closed) closed = s.pc->close();
    };
    if (stage == duringOffer) {
      s.autoAnswer = false;
      s.offerer.onOffer = [&](const std::string& sdp) {
        s.answer(sdp).detach();
        closeNow();
      };
    }
    if (stage == onChannel) {
      auto accept = s.pc->onDataChannel;
      s.pc->onDataChannel = [&, accept](std::shared_ptr<DataChannel> ch) {
        accept(ch);
        closeNow();
      };
    }
    s.start();
    if (stage == afterAnswer) toolkit::runLoopUntil([&] { return s.answered; }, 5000), closeNow();
    if (stage == onFirstStats) {
      ASSERT_TRUE(s.waitOpen());
      auto stats = s.pc->getStats();
      closeNow();
      toolkit::runLoopUntil([&] { return stats.ready(); }, 3000);
    }
    // As the session engine disposes: the channel, then at once the
    // connection (1.22.0 could deadlock closing a channel nothing was sent on).
    if (stage == channelFirst || stage == channelFirstAfterData) {
      ASSERT_TRUE(s.waitOpen());
      if (stage == channelFirstAfterData) s.channel->send("last words");
      s.channel->close();
      closeNow();
    }
    ASSERT_TRUE(toolkit::runLoopUntil([&] { return closed.has_value(); }, 10000));
    awaitVoid(std::move(*closed));
  }
}

TEST(Session, DroppingTheConnectionWhileStreamingTearsItDownInTheBackground) {
  auto s = std::make_unique<Session>();
  s->start();
  ASSERT_TRUE(s->waitOpen());
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s->framesDecoded() >= 5; }, 15000));
  auto stats = s->pc->getStats();
  s->channel.reset();
  s->tracks.clear();
  s->pc.reset();
  toolkit::runLoopFor(1500);
  EXPECT_TRUE(stats.ready());
  s.reset();
}


std::string failureOf(toolkit::Future<void> future) { return errorOf(std::move(future)); }

TEST(Errors, BadOffersAreRefusedAndLeaveTheConnectionUsable) {
  Session s;
  s.autoAnswer = false;
  s.start();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !s.offerSdp.empty(); }, 20000));
  // Without its ICE credentials the offer is well-formed SDP that webrtcbin
  // refuses.
  std::string noIce;
  for (size_t pos = 0; pos < s.offerSdp.size();) {
    size_t end = s.offerSdp.find("\r\n", pos);
    std::string line = s.offerSdp.substr(pos, end - pos);
    if (line.rfind("a=ice-ufrag", 0) != 0 && line.rfind("a=ice-pwd", 0) != 0) noIce += line + "\r\n";
    pos = end + 2;
  }
  struct Case {
    SessionDescription offer;
    std::string error;
  } cases[] = {
      {{"offer", ""}, "SDP is empty"},
      {{"offer", "hello"}, "SDP does not start with a version line (v=)"},
      {{"offer", "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video\r\n"},
       "SDP media section 0 is incomplete (m=<media> <port> <proto> <formats>)"},
      {{"answer", s.offerSdp}, "only a remote offer can be set: this peer answers"},
  };
  for (auto& c : cases) EXPECT_EQ(failureOf(s.pc->setRemoteDescription(c.offer)), c.error) << c.offer.sdp;
  std::string refused = failureOf(s.pc->setRemoteDescription({"offer", noIce}));
  EXPECT_EQ(refused.rfind("the remote offer was refused: ", 0), 0u) << refused;
  EXPECT_TRUE(s.tracks.empty());

  EXPECT_EQ(failureOf(s.pc->addIceCandidate({"candidate:1 1 UDP 1 127.0.0.1 9 typ host", 0})),
            "no remote description for the ICE candidate");
  auto early = s.pc->createAnswer();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return early.ready(); }, 2000));
  EXPECT_THROW(early.get(), WebRtcError);

  // The genuine offer still goes through, and the session comes up.
  s.answer(s.offerSdp).detach();
  ASSERT_TRUE(s.waitOpen()) << s.answerError;
  EXPECT_EQ(s.tracks.size(), 2u);
  awaitVoid(s.pc->close());
}

TEST(Errors, BadCandidatesAndLocalDescriptionsAreRefused) {
  Session s;
  s.autoAnswer = false;
  s.start();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !s.offerSdp.empty(); }, 20000));
  awaitVoid(s.pc->setRemoteDescription({"offer", s.offerSdp}));
  struct Case {
    IceCandidate candidate;
    std::string error;
  } cases[] = {
      {{"candidate:garbage", 0}, "ICE candidate has too few fields"},
      {{"typ host", 0}, "ICE candidate does not start with \"candidate:\""},
      {{"candidate:1 1 UDP 1 127.0.0.1 99999 typ host", 0}, "ICE candidate has a bad port"},
      {{"candidate:1 1 UDP 1 127.0.0.1 9 typ host", 7}, "the remote description has no m-line 7"},
      {{"candidate:1 1 UDP 1 127.0.0.1 9 typ host", -1}, "the remote description has no m-line -1"},
  };
  for (auto& c : cases) EXPECT_EQ(failureOf(s.pc->addIceCandidate(c.candidate)), c.error) << c.candidate.candidate;
  EXPECT_EQ(failureOf(s.pc->addIceCandidate({"", 0})), "");  // end of candidates

  EXPECT_EQ(failureOf(s.pc->setLocalDescription({"answer", "nonsense"})), "SDP does not start with a version line (v=)");
  EXPECT_EQ(failureOf(s.pc->setLocalDescription({"offer", s.offerSdp})),
            "only an answer can be the local description: this peer answers");
  awaitVoid(s.pc->close());
  EXPECT_EQ(failureOf(s.pc->setRemoteDescription({"offer", s.offerSdp})), "the peer connection is closed");
  EXPECT_EQ(failureOf(s.pc->addIceCandidate({"", 0})), "the peer connection is closed");
}

TEST(Errors, UnusableSettingsAreRefusedWhenTheConnectionIsMade) {
  auto makeWith = [](RtcConfiguration c, PeerConnectionOptions o) -> std::string {
    try {
      auto pc = gFactory->createPeerConnection(c, o);
      awaitVoid(pc->close());
    } catch (const WebRtcError& e) {
      return e.what();
    }
    return "";
  };
  RtcConfiguration turnWithoutCredential;
  turnWithoutCredential.iceServers = {{{"turn:127.0.0.1:3478"}, "administrator", ""}};
  EXPECT_EQ(makeWith(turnWithoutCredential, {}),
            "ICE server URL \"turn:127.0.0.1:3478\" needs a username and a credential");
  PeerConnectionOptions noSuchSink;
  noSuchSink.audioSink = "nosuchaudiosink";
  EXPECT_EQ(makeWith({}, noSuchSink), "sound output element nosuchaudiosink is not installed");
  PeerConnectionOptions badAddress;
  badAddress.localAddresses = {"not an address"};
  EXPECT_EQ(makeWith({}, badAddress), "ICE cannot gather on the address not an address");
  RtcConfiguration relay;
  relay.iceTransportPolicy = IceTransportPolicy::relay;
  relay.iceServers = {{{"turn:127.0.0.1:3478?transport=udp", "turn:127.0.0.1:3478?transport=tcp"}, "u", "p:w@d"},
                      {{"stun:127.0.0.1:19302"}, "", ""}};
  EXPECT_EQ(makeWith(relay, Session::localOptions()), "");
}

TEST(Ice, TurnCredentialsReachTheServerAsGiven) {
  // Separators of a URI in both, so that an escaping slip would show.
  const std::string user = "ad:min@orvik", password = "p@ss:w/rd%41 #z";
  testpeer::TurnChallenge turn(password);
  RtcConfiguration config;
  config.iceTransportPolicy = IceTransportPolicy::relay;
  config.iceServers = {{{"turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=udp"}, user, password}};
  testpeer::Offerer offerer;
  auto pc = gFactory->createPeerConnection(config, Session::localOptions());
  bool answered = false;
  offerer.onOffer = [&](const std::string& sdp) {
    [](PeerConnection& pc, std::string sdp, bool& answered) -> toolkit::Task<void> {
      co_await pc.setRemoteDescription({"offer", sdp});
      SessionDescription answer = co_await pc.createAnswer();
      co_await pc.setLocalDescription(answer);
      answered = true;
    }(*pc, sdp, answered)
        .detach();
  };
  offerer.start();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return turn.sawAuthenticatedRequest(); }, 10000));
  EXPECT_TRUE(answered);
  EXPECT_EQ(turn.username(), user);
  EXPECT_TRUE(turn.integrityValid()) << "the password reached libnice altered";
  awaitVoid(pc->close());
}

TEST(Ice, DeadRemoteAddressEndsInFailedStates) {
  // Only a dead remote address, then the end of candidates.
  Session s;
  s.forwardCandidates = false;
  s.start();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.answered; }, 20000)) << s.answerError;
  awaitVoid(s.pc->addIceCandidate({"candidate:1 1 UDP 2015363327 127.0.0.1 9 typ host", 0}));
  awaitVoid(s.pc->addIceCandidate({"", 0}));
  EXPECT_TRUE(toolkit::runLoopUntil(
      [&] { return !s.iceStates.empty() && s.iceStates.back() == IceConnectionState::failed; }, 30000));
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return !s.connectionStates.empty() && s.connectionStates.back() == PeerConnectionState::failed; }, 20000));
  EXPECT_EQ(s.channel, nullptr);
  awaitVoid(s.pc->close());
}


using testsupport::near;
using testsupport::Rgb;
using testsupport::ScreenGrab;

TEST(Renderer, ShowsTheTestPictureInTheWidgetWithBlackBars) {
  Session s;  // SMPTE bars, 320 x 240
  auto renderer = gFactory->createVideoRenderer();
  awaitVoid(renderer->initialize());
  int resized = 0;
  renderer->onResize = [&] { ++resized; };
  Gtk::Window window;
  window.set_decorated(false);
  window.set_default_size(800, 480);
  window.add(renderer->widget());
  window.move(0, 0);
  window.show_all();
  s.pc->onTrack = [&](const TrackEvent& e) {
    if (!renderer->srcObject() && e.track->kind() == "video") renderer->setSrcObject(e.streams[0]);
  };
  s.start();
  ASSERT_TRUE(s.waitOpen());
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.framesDecoded() >= 15; }, 15000));
  EXPECT_EQ(renderer->videoWidth(), 320);
  EXPECT_EQ(renderer->videoHeight(), 240);
  EXPECT_EQ(resized, 1);
  toolkit::runLoopFor(300);

  // 320 x 240 fills 640 x 480 of the 800 x 480 widget, centred.
  ScreenGrab shot(renderer->widget().gobj());
  ASSERT_TRUE(shot.ok());
  EXPECT_TRUE(near(shot.at(40, 240), {0, 0, 0}, 8)) << "left bar";
  EXPECT_TRUE(near(shot.at(760, 240), {0, 0, 0}, 8)) << "right bar";
  // The seven bars of videotestsrc's "smpte" (100%) pattern, upper part.
  const Rgb bars[] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0}, {255, 0, 255}, {255, 0, 0}, {0, 0, 255}};
  for (int i = 0; i < 7; ++i) {
    int x = 80 + (2 * i + 1) * 640 / 14;
    EXPECT_TRUE(near(shot.at(x, 120), bars[i])) << "bar " << i;
  }

  // The frames are scaled to the widget's size before they reach it: after a
  // resize they follow the new size mid-stream. 320 x 240 now fills 400 x 300
  // of 400 x 480, with bars above and below, and the stream keeps its size.
  window.resize(400, 480);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return renderer->widget().get_allocated_width() == 400; }, 5000));
  const uint64_t before = s.framesDecoded();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.framesDecoded() >= before + 10; }, 10000));
  toolkit::runLoopFor(300);
  ScreenGrab narrow(renderer->widget().gobj());
  ASSERT_TRUE(narrow.ok());
  EXPECT_TRUE(near(narrow.at(200, 40), {0, 0, 0}, 8)) << "top bar";
  EXPECT_TRUE(near(narrow.at(200, 440), {0, 0, 0}, 8)) << "bottom bar";
  for (int i = 0; i < 7; ++i) {
    int x = (2 * i + 1) * 400 / 14;
    EXPECT_TRUE(near(narrow.at(x, 150), bars[i])) << "bar " << i << " after the resize";
  }
  EXPECT_EQ(renderer->videoWidth(), 320);
  EXPECT_EQ(renderer->videoHeight(), 240);

  // The picture's own widget, to see it go once nothing holds the track.
  GtkWidget* picture = gtk_bin_get_child(GTK_BIN(renderer->widget().gobj()));
  ASSERT_NE(picture, nullptr);
  bool pictureGone = false;
  g_object_weak_ref(G_OBJECT(picture), [](gpointer gone, GObject*) { *static_cast<bool*>(gone) = true; }, &pictureGone);

  // Detached, the widget shows black and the renderer forgets the size.
  renderer->setSrcObject(nullptr);
  EXPECT_EQ(renderer->videoWidth(), 0);
  toolkit::runLoopFor(200);
  ScreenGrab blank(renderer->widget().gobj());
  EXPECT_TRUE(near(blank.at(400, 120), {0, 0, 0}, 8));
  awaitVoid(renderer->dispose());
  awaitVoid(s.pc->close());
  s.tracks.clear();
  s.pc.reset();
  toolkit::runLoopFor(100);
  EXPECT_TRUE(pictureGone) << "the video sink outlived its connection";
}

}  // namespace

// Under AddressSanitizer: GLib, GTK and GStreamer keep tables for the whole
// process (quarks, interned strings, the plug-in registry, the
// accessibility bus) and never free them. Nothing of ours is hidden by these.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:g_quark_from_string\n"
         "leak:g_quark_from_static_string\n"
         "leak:g_intern_string\n"
         "leak:g_intern_static_string\n"
         "leak:_dl_init\n"
         "leak:libdbus-1.so\n"
         "leak:atk_bridge_adaptor_init\n"
         // OpenSSL's per-thread state of the DTLS threads.
         "leak:libcrypto.so\n";
}
// Those tables are allocated inside the libraries, which have no frame
// pointers: only the slow unwinder sees far enough to match them.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  setenv("ORVIK_WEBRTC_AUDIO_SINK", "fakeaudiosink", 1);
  auto xvfb = testsupport::startGtkOnPrivateDisplay(argc, argv, 1280, 720);
  gst_init(&argc, &argv);
  gst_element_register(nullptr, "testcountsink", GST_RANK_NONE, count_sink_get_type());
  gFactory = createPeerConnectionFactory();
  int rc = RUN_ALL_TESTS();
  gFactory.reset();
  return rc;
}
