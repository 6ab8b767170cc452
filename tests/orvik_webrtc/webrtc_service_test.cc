// The WebRTC answering engine's own logic over a stand-in WebRTC library:
// its ICE configuration, the answer's Opus line, candidates, state events
// and error keys, the data channel's writes, reads and recovery, the local
// statistics and the teardown.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "orvik_webrtc/services/reruvozovid_webrtc_service.h"
#include "orvik_webrtc/services/streaming_settings.h"
#include "support/fake_webrtc.h"
#include "support/stream_test_support.h"

using namespace orvik_webrtc;
using namespace streamtest;
using webrtc::DataChannelState;
using webrtc::IceConnectionState;
using webrtc::PeerConnectionState;

namespace {

// ---- the ICE configuration -------------------------------------------------

struct IceCase {
  const char* name;
  IceSettings settings;
  // Compared as text, so the order of the entries and of their members counts too.
  std::string servers;  // the "iceServers" list, compact
  // "relay" is expected only where at least one usable TURN entry is left.
  const char* policy;
};

// Two entries without the enclosing brackets, so that a case can use them alone or put a TURN
// entry in front.
const std::string kStun = R"({"urls":"stun:stun.l.google.com:19302"},{"urls":"stun:stun1.l.google.com:19302"})";

TEST(IceConfiguration, EntriesBecomeTurnServersAheadOfTheTwoStunServers) {
  // The default password is state shared by the whole process, so it is set here for the case that
  // gives none, whatever ran earlier.
  StreamingSettings::setDefaultTurnPassword(StreamingSettings::kBuiltInTurnPassword);
  std::vector<IceCase> cases = {
      {"NoTurn", IceSettings{}, "[" + kStun + "]", "all"},
      {"TurnOffIgnoresServers", IceSettings{false, {"10.0.0.1"}, "u", "p"}, "[" + kStun + "]", "all"},
      {"HostPortUserCredential", IceSettings{true, {"10.0.0.1:5349#bob#s3cret#extra"}, "u", "p"},
       R"([{"urls":["turn:10.0.0.1:5349?transport=udp","turn:10.0.0.1:5349?transport=tcp"],"username":"bob","credential":"s3cret"},)" +
           kStun + "]",
       "relay"},
      {"BareHostTakesDefaultPortAndSessionLogin", IceSettings{true, {"turn.example"}, "alice", "pw"},
       R"([{"urls":["turn:turn.example:3478?transport=udp","turn:turn.example:3478?transport=tcp"],"username":"alice","credential":"pw"},)" +
           kStun + "]",
       "relay"},
      {"DefaultPasswordWhenNoneGiven", IceSettings{true, {"turn.example"}, "administrator", std::nullopt},
       R"([{"urls":["turn:turn.example:3478?transport=udp","turn:turn.example:3478?transport=tcp"],"username":"administrator","credential":"zelvutoq"},)" +
           kStun + "]",
       "relay"},
      {"TwoPartsAreTheAddressWhole", IceSettings{true, {"turnhost#bob"}, "u", "p"},
       R"([{"urls":["turn:turnhost#bob:3478?transport=udp","turn:turnhost#bob:3478?transport=tcp"],"username":"u","credential":"p"},)" +
           kStun + "]",
       "relay"},
      {"PlaceholderIsSkipped", IceSettings{true, {"0.0.0.0", "10.0.0.2:3478"}, "u", "p"},
       R"([{"urls":["turn:10.0.0.2:3478?transport=udp","turn:10.0.0.2:3478?transport=tcp"],"username":"u","credential":"p"},)" +
           kStun + "]",
       "relay"},
      // Only placeholders: relay-only ICE could never connect.
      {"OnlyPlaceholdersDoNotForceRelay", IceSettings{true, {"0.0.0.0"}, "u", "p"}, "[" + kStun + "]", "all"},
      {"EmptyListDoesNotForceRelay", IceSettings{true, {}, "u", "p"}, "[" + kStun + "]", "all"},
  };
  for (const auto& c : cases) {
    Json config = ReruvozovidWebrtcService::buildIceConfiguration(c.settings);
    EXPECT_EQ(config["iceServers"].dump(), c.servers) << c.name;
    EXPECT_EQ(config["iceTransportPolicy"], c.policy) << c.name;
    // Compares everything from the policy to the closing brace, which pins the remaining members,
    // their order, and that nothing follows them.
    EXPECT_EQ(config.dump().substr(config.dump().find("\"iceTransportPolicy\"")),
              std::string("\"iceTransportPolicy\":\"") + c.policy +
                  R"(","iceCandidatePoolSize":10,"bundlePolicy":"max-bundle","rtcpMuxPolicy":"require"})")
        << c.name;
  }
}

// The first entry brings its own login and the second falls back to the session's, so two
// different secrets could leak into the log. The names are all distinct, so a failure tells which
// one did.
TEST(IceConfiguration, ThePeerConnectionGetsItAndTheLogNoCredential) {
  FakePlatform platform;
  LogCapture log;
  ReruvozovidWebrtcService engine;
  auto task = engine.initialize(
      IceSettings{true, {"10.0.0.1:3478#ENTRY-USER#ENTRY-SECRET", "turn.example"}, "SESSION-USER", "PASS-SECRET"});
  ASSERT_EQ(failureOf(task), "");
  auto pc = platform.factory->last();
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->configuration.iceTransportPolicy, webrtc::IceTransportPolicy::relay);
  EXPECT_EQ(pc->configuration.bundlePolicy, webrtc::BundlePolicy::maxBundle);
  // Two TURN entries plus the two STUN servers. It has to be an ASSERT because the entries are
  // indexed next.
  ASSERT_EQ(pc->configuration.iceServers.size(), 4u);
  EXPECT_EQ(pc->configuration.iceServers[0].credential, "ENTRY-SECRET");
  EXPECT_EQ(pc->configuration.iceServers[1].credential, "PASS-SECRET");

  std::string text = log.text();
  // The logged list shows the first entry cut at its first '#', leaving only the address.
  EXPECT_NE(text.find("配置 TURN 服务器: [10.0.0.1:3478, turn.example]"), std::string::npos) << text;
  EXPECT_NE(text.find("ICE 服务器配置: "), std::string::npos);
  for (const char* secret : {"ENTRY-USER", "ENTRY-SECRET", "SESSION-USER", "PASS-SECRET"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  EXPECT_TRUE(engine.remoteCursor().noDataTimerActive()) << "the cursor's no-data timer starts with the connection";
}

// The text the factory fails with must come out of the task unchanged, with no wrapping.
TEST(IceConfiguration, AFactoryRefusalReachesTheCaller) {
  FakePlatform platform;
  platform.factory->failCreate = "no webrtcbin";
  ReruvozovidWebrtcService engine;
  auto task = engine.initialize(IceSettings{});
  EXPECT_EQ(failureOf(task), "no webrtcbin");
}

// ---- the answer ------------------------------------------------------------

TEST(AudioQuality, OpusFmtpLinesGetTheHighQualitySuffix) {
  const std::string suffix = ";stereo=1;maxaveragebitrate=128000;maxplaybackrate=48000;useinbandfec=1";
  struct Case {
    std::string in, out;
  };
  // The cases fix several rules: the codec name matches in either letter case, the line ending
  // stays as it was (\r\n or \n), a parameter already present is not merged (useinbandfec=1 then
  // appears twice), and an fmtp line with no Opus rtpmap for its payload type stays as it is.
  std::vector<Case> cases = {
      {"", ""},
      {"a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n",
       "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1" + suffix + "\r\n"},
      {"a=rtpmap:111 OPUS/48000/2\na=fmtp:111 minptime=10\n", "a=rtpmap:111 OPUS/48000/2\na=fmtp:111 minptime=10" + suffix + "\n"},
      {"a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n",
       "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"},
      // 11 is not 111: only the exact payload type counts.
      {"a=rtpmap:111 opus/48000/2\r\na=fmtp:11 x=1\r\n", "a=rtpmap:111 opus/48000/2\r\na=fmtp:11 x=1\r\n"},
      {"a=fmtp:111 x=1", "a=fmtp:111 x=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReruvozovidWebrtcService::fixSdpForAudioQuality(c.in), c.out) << c.in;
}

TEST(Offer, IsAnsweredWithTheAdjustedAnswerAndInitialisesWhenNeeded) {
  FakePlatform platform;
  ReruvozovidWebrtcService engine;
  // There is no initialize() before this call on purpose: handleOffer() has to create the
  // connection itself.
  auto task = engine.handleOffer("v=0 offer");
  ASSERT_TRUE(finish(task));
  auto pc = platform.factory->last();
  ASSERT_TRUE(pc) << "an offer before initialize makes the connection with the defaults";
  EXPECT_EQ(pc->configuration.iceTransportPolicy, webrtc::IceTransportPolicy::all);
  ASSERT_EQ(pc->remote.size(), 1u);
  EXPECT_EQ(pc->remote[0].type, "offer");
  EXPECT_EQ(pc->remote[0].sdp, "v=0 offer");
  ASSERT_EQ(pc->local.size(), 1u);
  EXPECT_EQ(pc->local[0].type, "answer");
  // The suffix must already be in the description set locally, not just in the text handed back,
  // so both sides work from the same SDP.
  EXPECT_NE(pc->local[0].sdp.find("a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;"), std::string::npos);
  std::string answer;
  // The task has finished, so this runs straight through and fills answer before the next line.
  // References are passed as parameters because captures would belong to the lambda temporary,
  // which is gone after this statement.
  auto read = [](toolkit::Task<std::string>& t, std::string& out) -> toolkit::Task<void> { out = co_await t; }(task, answer);
  EXPECT_EQ(answer, pc->local[0].sdp);
}

TEST(Offer, ARefusedOfferFailsTheCaller) {
  FakePlatform platform;
  ReruvozovidWebrtcService engine;
  // Not awaited: the next line already reads the connection, so the test relies on initialize()
  // creating it before it returns.
  auto init = engine.initialize(IceSettings{});
  platform.factory->last()->failRemote = "bad offer";
  auto task = engine.handleOffer("garbage");
  ASSERT_TRUE(finish(task));
  std::string failure;
  auto read = [](toolkit::Task<std::string>& t, std::string& out) -> toolkit::Task<void> {
    try {
      co_await t;
    } catch (const std::exception& e) {
      out = e.what();
    }
  }(task, failure);
  EXPECT_EQ(failure, "bad offer");
  // A refused remote description must stop the exchange before an answer is set.
  EXPECT_TRUE(platform.factory->last()->local.empty());
}

TEST(Candidates, RemoteOnesReachTheConnectionAndLocalOnesTheCallback) {
  FakePlatform platform;
  ReruvozovidWebrtcService engine;
  LogCapture log;
  // There is no connection yet, so this candidate is logged and dropped; it is not queued for
  // later.
  auto before = engine.addIceCandidate("candidate:1", 0);
  EXPECT_TRUE(log.contains("RERUVOzovid WebRTC: PeerConnection not initialized"));
  auto init = engine.initialize(IceSettings{});
  auto pc = platform.factory->last();
  auto empty = engine.addIceCandidate("", 0);
  auto given = engine.addIceCandidate("candidate:2 1 udp 1 127.0.0.1 5000 typ host", 1);
  // Of the three calls only the last counts: the first came before the connection existed, and the
  // second was empty.
  ASSERT_EQ(pc->candidates.size(), 1u);
  EXPECT_EQ(pc->candidates[0].candidate, "candidate:2 1 udp 1 127.0.0.1 5000 typ host");
  EXPECT_EQ(pc->candidates[0].sdpMLineIndex, 1);
  EXPECT_EQ(pc->candidates[0].sdpMid, "");

  std::vector<webrtc::IceCandidate> local;
  // The callback is set after initialize(), so the engine has to look it up when a candidate
  // arrives, not when the connection is made.
  engine.onLocalIceCandidate = [&](const webrtc::IceCandidate& c) { local.push_back(c); };
  pc->onIceCandidate(webrtc::IceCandidate("candidate:3", 0, "0"));
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].candidate, "candidate:3");
}

// ---- states and error keys -------------------------------------------------

struct Engine : testing::Test {
  // Every test of this fixture starts with a connection but no data channel. The listeners join
  // after initialize(), so events sent before that are not in the lists.
  void SetUp() override {
    auto init = engine.initialize(IceSettings{});
    pc = platform.factory->last();
    subs.push_back(engine.errorStream().listen([this](const std::string& k) { errors.push_back(k); }));
    subs.push_back(engine.connectionStateStream().listen([this](const Json& e) { states.push_back(e.dump()); }));
    subs.push_back(engine.dataChannelMessageStream().listen([this](const std::string& t) { texts.push_back(t); }));
  }
  // Takes the two steps a real channel takes: it is announced to the engine first and becomes open
  // afterwards.
  std::shared_ptr<FakeDataChannel> open(const std::string& label = "input") {
    auto ch = pc->openChannel(label);
    ch->setState(DataChannelState::open);
    return ch;
  }
  // Declared before engine, so it is constructed first and destroyed last; the engine gets its
  // connections from this platform's factory.
  FakePlatform platform;
  ReruvozovidWebrtcService engine;
  std::shared_ptr<FakePeerConnection> pc;
  std::vector<toolkit::Subscription> subs;
  std::vector<std::string> errors, states, texts;
};

// Six states are fired and each gives an event, but only four give a key: the first disconnect
// comes before any connection, and connected is no error. By firing order, states[1] is the
// connected event and states[4] the first ICE one.
TEST_F(Engine, ConnectionStatesGiveEventsAndErrorKeys) {
  pc->fireState(PeerConnectionState::disconnected);  // not connected before: no key
  pc->fireState(PeerConnectionState::connected);
  EXPECT_TRUE(engine.isConnected());
  pc->fireState(PeerConnectionState::disconnected);
  pc->fireState(PeerConnectionState::failed);
  pc->fireIceState(IceConnectionState::disconnected);
  pc->fireIceState(IceConnectionState::failed);
  EXPECT_EQ(errors, (std::vector<std::string>{"webrtcConnectionDisconnected", "webrtcPeerConnectionFailed",
                                              "iceConnectionDisconnected", "iceConnectionFailed"}));
  ASSERT_GE(states.size(), 6u);
  EXPECT_EQ(states[1], R"({"type":"peer_connection","state":"connected","isConnected":true})");
  EXPECT_EQ(states[4], R"({"type":"ice_connection","state":"disconnected"})");
}

// The pair is followed by its ids: P1 names L1 and R1, whose details are logged. One candidate has
// its host under "address" and the other under "ip", so both spellings must be read. The remote
// type relay is enough for the TURN line to say yes.
TEST_F(Engine, ConnectedIceLogsTheSelectedPair) {
  webrtc::RtcStatsReport report;
  report.stats.push_back({"L1", "local-candidate", 0, {{"candidateType", "host"}, {"address", "127.0.0.1"}, {"port", 5000}, {"protocol", "udp"}}});
  report.stats.push_back({"R1", "remote-candidate", 0, {{"candidateType", "relay"}, {"ip", "10.0.0.9"}, {"port", 3478}, {"protocol", "udp"}}});
  report.stats.push_back({"P1", "candidate-pair", 0, {{"state", "succeeded"}, {"localCandidateId", "L1"}, {"remoteCandidateId", "R1"}}});
  pc->reports[""] = report;
  LogCapture log;
  pc->fireIceState(IceConnectionState::connected);
  // The statistics are fetched asynchronously, so the log lines appear only after the loop has
  // run.
  toolkit::runLoopFor(50);
  std::string text = log.text();
  EXPECT_NE(text.find("本地候选者: type=host, ip=127.0.0.1, port=5000, protocol=udp"), std::string::npos) << text;
  EXPECT_NE(text.find("远程候选者: type=relay, ip=10.0.0.9, port=3478, protocol=udp"), std::string::npos);
  EXPECT_NE(text.find("是否使用 TURN 中继: 是 ✅"), std::string::npos);
}

TEST_F(Engine, TracksBroadcastTheirStreamAndAudioAsksForTheLoudspeaker) {
  std::vector<std::string> streams;
  auto sub = engine.remoteStream().listen([&](const std::shared_ptr<webrtc::MediaStream>& s) { streams.push_back(s->id()); });
  auto stream = std::make_shared<FakeStream>("s1");
  auto video = std::make_shared<FakeTrack>("v", "video");
  auto audio = std::make_shared<FakeTrack>("a", "audio");
  stream->tracks = {video, audio};
  pc->fireTrack(video, {stream});
  pc->fireTrack(audio, {stream});
  // A track without a stream broadcasts nothing, which is why three tracks give two entries.
  pc->fireTrack(video, {});
  EXPECT_EQ(streams, (std::vector<std::string>{"s1", "s1"}));
  // Waited for, since the request may come on a later turn of the loop. Three tracks but a single
  // audio one make the expected count 1.
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return platform.factory->speakerCalls == 1; }, 2000));
}

// ---- the data channel ------------------------------------------------------

TEST_F(Engine, WritesNeedAnOpenChannelAndPointerMovesYieldToABackedUpBuffer) {
  LogCapture log;
  EXPECT_FALSE(engine.sendDataMessage("x"));
  EXPECT_TRUE(log.contains("RERUVOzovid WebRTC: Data channel not ready"));
  auto ch = pc->openChannel();
  EXPECT_FALSE(engine.sendDataMessage("x")) << "connecting is not open";
  ch->setState(DataChannelState::open);
  EXPECT_TRUE(engine.sendDataMessage("a"));

  struct Case {
    uint64_t buffered;
    bool checkBuffer;
    bool sent;
  };
  // The limit is inclusive: 65536 buffered bytes still pass and 65537 do not. 20000 is sent but
  // logged as high, and with the check off even 1000000 goes through.
  for (auto c : {Case{65536, true, true}, Case{65537, true, false}, Case{20000, true, true}, Case{1000000, false, true}}) {
    ch->buffered = c.buffered;
    EXPECT_EQ(engine.sendDataMessage("b", c.checkBuffer), c.sent) << c.buffered << " " << c.checkBuffer;
  }
  EXPECT_TRUE(log.contains("RERUVOzovid WebRTC: Data channel buffer full (65537 bytes), skipping message"));
  EXPECT_TRUE(log.contains("RERUVOzovid WebRTC: Data channel buffer high (20000 bytes)"));
  // Empties the buffer again so that the failing send is the only possible reason for the false
  // below.
  ch->buffered = 0;
  ch->failSend = true;
  EXPECT_FALSE(engine.sendDataMessage("c"));
  EXPECT_TRUE(log.contains("RERUVOzovid WebRTC: Failed to send data message"));
}

// Pins the exact text of each message. In touch messages the arguments change places: the last two
// come first with four decimals, then the fourth with three, then the timestamp. So 0.12345,
// 0.99996, 0.00004 become 1.0000, 0.0000, 0.123. Key 0xffe1 is written in decimal, 65505, and
// without a timestamp the message ends there.
TEST_F(Engine, InputMessagesAreTheEnvelopesTheServerReads) {
  auto ch = open();
  const int64_t t = 1718000000123;
  EXPECT_TRUE(engine.sendKeyboardEventWithLockState(true, 97, t, 0, 1));
  EXPECT_TRUE(engine.sendKeyboardEvent(false, 0xffe1));
  EXPECT_TRUE(engine.sendMouseEvent(640, 360, 0, 0));
  EXPECT_TRUE(engine.sendMouseEvent(-2, 5, 4, -3));
  EXPECT_TRUE(engine.sendRelativeMouseEvent(-3, 12, 0));
  EXPECT_TRUE(engine.sendTouchEvent("down", t, 0, 0.5, 0.5, 0.25));
  EXPECT_TRUE(engine.sendTouchEvent("move", t, 9, 0.12345, 0.99996, 0.00004));
  EXPECT_TRUE(engine.sendCombinationKey("ctrl+alt+del"));
  EXPECT_TRUE(engine.sendReleaseAllKeys());
  EXPECT_EQ(ch->sent, (std::vector<std::string>{
                          R"({"type":"input","data":"kd,97,1718000000123,0,1"})",
                          R"({"type":"input","data":"ku,65505"})",
                          R"({"type":"input","data":"m,640,360,0,0"})",
                          R"({"type":"input","data":"m,-2,5,4,-3"})",
                          R"({"type":"input","data":"mr,-3,12,0,0"})",
                          R"({"type":"input","data":"touch,down,0,0.5000,0.2500,0.500,1718000000123"})",
                          R"({"type":"input","data":"touch,move,9,1.0000,0.0000,0.123,1718000000123"})",
                          R"({"type":"input","data":"combo,ctrl+alt+del"})",
                          R"({"type":"input","data":"release_all"})",
                      }));
  // Only the pure move is dropped when the buffer is backed up.
  ch->buffered = 70000;
  // 70000 is above the 65536 limit. A nonzero third or fourth argument makes the event one that
  // must not be lost, so it is sent regardless of the buffer.
  EXPECT_FALSE(engine.sendMouseEvent(1, 1, 0, 0));
  EXPECT_TRUE(engine.sendMouseEvent(1, 1, 1, 0));
  EXPECT_TRUE(engine.sendMouseEvent(1, 1, 0, 1));
}

TEST_F(Engine, CursorVisibilityAndStatisticsRequests) {
  LogCapture log;
  EXPECT_FALSE(engine.requestStats("stats_1")) << "no channel yet";
  EXPECT_TRUE(log.contains("RERUVOzovid WebRTC: Cannot request stats, data channel not ready"));
  auto ch = open();
  EXPECT_TRUE(engine.requestStats("stats_1718000000123"));
  // Taken before the call, so the message's own timestamp can only be equal or later.
  int64_t before = ReruvozovidWebrtcService::nowMs();
  EXPECT_TRUE(engine.setCursorVisible(false));
  ASSERT_EQ(ch->sent.size(), 2u);
  EXPECT_EQ(ch->sent[0], R"({"type":"get_info","client_timestamp":0,"request_id":"stats_1718000000123"})");
  auto visibility = Json::parse(ch->sent[1]);
  // The timestamp varies from run to run, so only the text before it is compared; its value is
  // checked against before.
  EXPECT_EQ(ch->sent[1].rfind(R"({"type":"set_cursor_visible","visible":false,"timestamp":)", 0), 0u);
  EXPECT_GE(visibility["timestamp"].get<int64_t>(), before);
}

TEST_F(Engine, IncomingTextsReachTheStreamWhateverTheyHold) {
  auto ch = open();
  ch->receive(R"({"type":"info_response","cpu_usage":3})");
  ch->receive("not json at all");
  // A binary frame never appears in texts, even though its bytes would fit a string.
  ch->receiveBinary("\x01\x02");
  ch->receive(R"({"type":"cursor_visible_updated","success":"yes"})");  // a bad member is swallowed
  ch->receive("[1,2,3]");
  // 100000 nested arrays are held back from the stream altogether. So six frames arrive and four
  // come out, while "[1,2,3]", valid JSON but no object, passes.
  ch->receive(std::string(100000, '[') + std::string(100000, ']'));  // readers would overflow their stack
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"type":"info_response","cpu_usage":3})", "not json at all",
                                             R"({"type":"cursor_visible_updated","success":"yes"})", "[1,2,3]"}));
}

TEST_F(Engine, CursorMessagesGoToTheRemoteCursor) {
  auto ch = open();
  LogCapture log;
  // A 1x1 PNG is not needed: the bytes are only passed on.
  ch->receive(R"({"type":"cursor","png_data":"iVBORw==","hotspot":{"x":3,"y":4.5},"original_size":{"width":32,"height":24}})");
  // The cursor is updated after receive() returns, so the loop has to run before its state is
  // read.
  toolkit::runLoopFor(50);
  auto& cursor = engine.remoteCursor();
  ASSERT_TRUE(cursor.pngData());
  // "iVBORw==" is base64 for the four bytes 89 50 4E 47, the start of a PNG signature.
  EXPECT_EQ(*cursor.pngData(), (std::vector<uint8_t>{0x89, 'P', 'N', 'G'}));
  // The message had no serial, and a missing one reads as 0.
  EXPECT_EQ(cursor.serial(), 0);
  EXPECT_EQ(cursor.hotspotY(), 4.5);
  EXPECT_EQ(cursor.width(), 32);
  EXPECT_TRUE(cursor.shown()) << "no native cursor here: it is drawn";

  ch->receive(R"({"type":"cursor","override_type":"Default","png_data":"iVBORw==","serial":9,"hotspot":{"x":0,"y":0},"original_size":{"width":1,"height":1}})");
  toolkit::runLoopFor(50);
  EXPECT_FALSE(cursor.shown()) << "a hiding override wins over an image";
  // The same message carried serial 9; that it is still 0 shows the image part was not taken at
  // all.
  EXPECT_EQ(cursor.serial(), 0);

  // Each message breaks one rule: data that is not base64, a hotspot coordinate given as a string,
  // and a serial that is not a whole number. Each must log one failure and leave the cursor as it
  // was.
  for (const char* bad : {R"({"type":"cursor","png_data":"!!!!","hotspot":{"x":0,"y":0},"original_size":{"width":1,"height":1}})",
                          R"({"type":"cursor","png_data":"iVBORw==","hotspot":{"x":"0","y":0},"original_size":{"width":1,"height":1}})",
                          R"({"type":"cursor","png_data":"iVBORw==","serial":1.5,"hotspot":{"x":0,"y":0},"original_size":{"width":1,"height":1}})"})
    ch->receive(bad);
  ch->receive(R"({"type":"cursor","png_data":"iVBORw=="})");  // neither form: ignored
  toolkit::runLoopFor(50);
  int failures = 0;
  for (const auto& l : log.logLines()) failures += l == "Failed to handle cursor message";
  // Three, not four: the message with neither a complete image nor an override is ignored without
  // a log line.
  EXPECT_EQ(failures, 3);
  EXPECT_EQ(cursor.serial(), 0);
  // One good image, one override, three bad messages and one ignored make six.
  EXPECT_EQ(texts.size(), 6u) << "cursor messages reach the stream too";
}

TEST_F(Engine, AReplacedChannelIsDetached) {
  auto first = open("input");
  auto second = pc->openChannel("input2");
  second->setState(DataChannelState::open);
  // Drops the events of the two openings, so that anything found in states below came from the old
  // channel.
  states.clear();
  first->receive(R"({"type":"late"})");
  first->setState(DataChannelState::closed);
  // If the engine still listened to the first channel, its close would mark the second as lost and
  // start a reconnect.
  EXPECT_TRUE(engine.isReady()) << "the old channel's close is not the new one's";
  EXPECT_FALSE(engine.isReconnecting());
  EXPECT_TRUE(states.empty());
  EXPECT_TRUE(texts.empty());
  EXPECT_EQ(first->closeCalls, 0) << "replaced, not closed";
  EXPECT_TRUE(engine.sendDataMessage("to the new one"));
  EXPECT_EQ(second->sent, std::vector<std::string>{"to the new one"});
}

TEST_F(Engine, AChannelClosedBeforeItOpenedStartsNoReconnect) {
  auto ch = pc->openChannel();
  // The channel goes from connecting to closed without ever being open, so there was nothing to
  // lose.
  ch->setState(DataChannelState::closed);
  EXPECT_FALSE(engine.isReconnecting());
  EXPECT_EQ(engine.reconnectAttempts(), 0);
}

TEST_F(Engine, ALostChannelIsWaitedForAt2_4And6SecondsThenReported) {
  // Set directly, without firing an event: the engine reads this state when a wait ends to decide
  // whether waiting on makes sense.
  pc->state = PeerConnectionState::connected;
  auto ch = open();
  LogCapture log;
  std::vector<double> attempts;  // when each wait ended
  double closedAt = nowMs();
  ch->setState(DataChannelState::closing);
  ch->setState(DataChannelState::closed);  // "closing" first still counts as losing an open channel
  EXPECT_TRUE(engine.isReconnecting());
  // The count goes up when a wait begins, not when it ends, so it is 1 straight after the close.
  EXPECT_EQ(engine.reconnectAttempts(), 1);
  EXPECT_EQ(states.back(), R"({"type":"data_channel","state":"closed","isReady":false})");
  for (int n = 2; n <= 3; ++n) {
    // The count reaches 2 when the first wait ends and 3 when the second does. The longest wait is
    // 6 s, so 8 s is enough for each.
    ASSERT_TRUE(toolkit::runLoopUntil([&] { return engine.reconnectAttempts() == n; }, 8000));
    attempts.push_back(nowMs() - closedAt);
  }
  // No fourth attempt follows; the end of the third wait shows only as the error key.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !errors.empty(); }, 8000));
  attempts.push_back(nowMs() - closedAt);
  EXPECT_EQ(errors, std::vector<std::string>{"dataChannelReconnectFailed"});
  EXPECT_FALSE(engine.isReconnecting());
  // Waits of 2, 4 and 6 s, one after the other.
  EXPECT_NEAR(attempts[0], 2000, 300);
  // Times are counted from the close, so the waits add up: 2, then 2 + 4 = 6, then 6 + 6 = 12
  // seconds. The tolerance grows with them because delays of the loop add up as well.
  EXPECT_NEAR(attempts[1], 6000, 400);
  EXPECT_NEAR(attempts[2], 12000, 500);
  std::string text = log.text();
  for (const char* line : {"RERUVOzovid WebRTC: Attempting data channel reconnect (1/3)",
                           "RERUVOzovid WebRTC: Attempting data channel reconnect (3/3)",
                           "RERUVOzovid WebRTC: PeerConnection still alive, waiting for data channel to reconnect...",
                           "RERUVOzovid WebRTC: Data channel reconnect failed after 3 attempts"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(Engine, ANewChannelEndsTheWaitAndACloseDuringItStartsNoSecond) {
  pc->state = PeerConnectionState::connected;
  auto ch = open();
  ch->setState(DataChannelState::closed);
  ASSERT_EQ(engine.reconnectAttempts(), 1);
  // A second channel that closes while the wait runs changes nothing.
  auto other = open("other");
  other->setState(DataChannelState::closed);
  // Losing the other channel leaves the count at 1; a 2 would mean that two waits had been
  // counted.
  EXPECT_EQ(engine.reconnectAttempts(), 1);
  auto again = open("again");
  EXPECT_TRUE(engine.isReady());
  EXPECT_FALSE(engine.isReconnecting());
  // An open channel also resets the count, so a later loss has all three attempts again.
  EXPECT_EQ(engine.reconnectAttempts(), 0);
  // Longer than the first wait of 2 s, so a timer left running would have fired by now.
  toolkit::runLoopFor(2500);
  EXPECT_EQ(engine.reconnectAttempts(), 0) << "the pending attempt was cancelled";
  EXPECT_TRUE(errors.empty());
}

TEST_F(Engine, AFailedConnectionAtTheAttemptIsReportedAtOnce) {
  auto ch = open();
  ch->setState(DataChannelState::closed);
  // Changed silently, so the only way to notice is the check at the end of the first wait. That
  // check has its own key, peerConnectionFailed, unlike the webrtcPeerConnectionFailed of a fired
  // state.
  pc->state = PeerConnectionState::failed;
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !errors.empty(); }, 4000));
  EXPECT_EQ(errors, std::vector<std::string>{"peerConnectionFailed"});
  EXPECT_FALSE(engine.isReconnecting());
  // Still 1: no second wait is begun on a connection that cannot come back.
  EXPECT_EQ(engine.reconnectAttempts(), 1);
}

// ---- local statistics ------------------------------------------------------

webrtc::RtcStatsReport videoReport(int64_t bytes) {
  // The video entry names its codec by id: codecId C1 leads to the codec entry, whose "video/h264"
  // is reported as "H264".
  webrtc::RtcStatsReport r;
  r.stats.push_back({"IV", "inbound-rtp", 0,
                     {{"kind", "video"}, {"bytesReceived", bytes}, {"framesPerSecond", 29.5},
                      {"decoderImplementation", "avdec_h264"}, {"codecId", "C1"}}});
  r.stats.push_back({"C1", "codec", 0, {{"mimeType", "video/h264"}}});
  return r;
}

webrtc::RtcStatsReport audioReport(int64_t bytes) {
  webrtc::RtcStatsReport r;
  // Has no codec or decoder members, so those values in a result can come only from the video
  // report.
  r.stats.push_back({"IA", "inbound-rtp", 0, {{"kind", "audio"}, {"bytesReceived", bytes}}});
  return r;
}

// Runs getVideoStats() to its end and hands out the value. A task that failed would throw inside
// the reading coroutine and leave out null.
Json stats(ReruvozovidWebrtcService& engine) {
  auto task = engine.getVideoStats();
  EXPECT_TRUE(finish(task));
  Json out;
  auto read = [](toolkit::Task<Json>& t, Json& o) -> toolkit::Task<void> { o = co_await t; }(task, out);
  return out;
}

// A bitrate needs two readings, so the first call with a stream reports 0 and only stores its byte
// counts.
TEST_F(Engine, LocalStatisticsMeasureFromThePreviousCall) {
  EXPECT_EQ(stats(engine).dump(),
            R"({"fps":0.0,"codec":"Unknown","video_bitrate":0,"audio_bitrate":0,"decoder_implementation":"Unknown","hardware_accelerated":false})")
      << "no stream yet";
  auto stream = std::make_shared<FakeStream>("s");
  stream->tracks = {std::make_shared<FakeTrack>("v", "video"), std::make_shared<FakeTrack>("a", "audio")};
  pc->fireTrack(stream->tracks[0], {stream});
  pc->reports["video"] = videoReport(100000);
  pc->reports["audio"] = audioReport(10000);
  LogCapture log;
  Json first = stats(engine);
  EXPECT_EQ(first.dump(),
            R"({"fps":29.5,"codec":"H264","video_bitrate":0,"audio_bitrate":0,"decoder_implementation":"avdec_h264","hardware_accelerated":false})");
  // One request for each track, video first. The earlier call without a stream asked for nothing,
  // or the list would be longer.
  EXPECT_EQ(pc->statsAsked, (std::vector<std::string>{"video", "audio"}));

  // Measured around the engine's own interval, so the two differ by the time the calls take; the
  // tolerances below cover that.
  double start = nowMs();
  toolkit::runLoopFor(500);
  pc->reports["video"] = videoReport(100000 + 125000);  // 1 Mbit in about half a second
  pc->reports["audio"] = audioReport(10000 + 4000);
  Json second = stats(engine);
  double seconds = (nowMs() - start) / 1000.0;
  // 125000 bytes are 1000 kbit. Over about half a second that gives roughly 2000 kbit/s, and the
  // 4000 audio bytes, 32 kbit, roughly 64.
  EXPECT_NEAR(second["video_bitrate"].get<double>(), 1000.0 / seconds, 40);
  EXPECT_NEAR(second["audio_bitrate"].get<double>(), 32.0 / seconds, 3);
  int detected = 0;
  for (const auto& l : log.logLines()) detected += l == "Decoder detected: avdec_h264 (Software ❌)";
  EXPECT_EQ(detected, 1) << "logged the first time only";

  pc->failStats = true;
  Json failed = stats(engine);
  // A failed reading is no error for the caller: the result is still complete, with the bitrate at
  // 0.
  EXPECT_EQ(failed["video_bitrate"], 0);
  EXPECT_EQ(failed["decoder_implementation"], "avdec_h264") << "the decoder seen before stays";
  EXPECT_TRUE(log.contains("Failed to get video stats: no stats"));
}

TEST_F(Engine, HardwareDecodersAreRecognisedByName) {
  auto stream = std::make_shared<FakeStream>("s");
  stream->tracks = {std::make_shared<FakeTrack>("v", "video")};
  pc->fireTrack(stream->tracks[0], {stream});
  struct Case {
    const char* name;
    bool hardware;
  };
  // One engine serves all four names, so each new decoder must replace the remembered one. The
  // software decoder comes last to show that the flag goes back to false.
  for (auto c : {Case{"OMX.qcom.video.decoder.avc", true}, Case{"vaapih264dec (Hardware)", true},
                 Case{"VTDecoder", true}, Case{"openh264dec", false}}) {
    auto r = videoReport(0);
    // Entry 0 is the inbound-rtp one that videoReport() adds first.
    r.stats[0].values["decoderImplementation"] = c.name;
    pc->reports["video"] = r;
    EXPECT_EQ(stats(engine)["hardware_accelerated"], c.hardware) << c.name;
  }
}

// ---- teardown --------------------------------------------------------------

TEST_F(Engine, DisposeClosesTheChannelThenTheConnectionAndEndsEverything) {
  auto ch = open();
  auto task = engine.dispose();
  ASSERT_TRUE(finish(task));
  EXPECT_EQ(ch->closeCalls, 1);
  EXPECT_EQ(pc->closeCalls, 1);
  // Counted by the fake at the moment the connection is closed, which proves the order; the two
  // totals above could not.
  EXPECT_EQ(pc->channelsClosedBeforeClose, 1) << "the channel is closed before the connection";
  EXPECT_FALSE(pc->callbacksSetAtClose) << "callbacks are removed first";
  EXPECT_TRUE(engine.isDisposed());
  // After dispose() the senders refuse with false and do not throw, so callers need no check of
  // their own.
  EXPECT_FALSE(engine.sendDataMessage("x"));
  EXPECT_FALSE(engine.sendKeyboardEvent(true, 97));
  EXPECT_FALSE(engine.requestStats("stats_1"));
  // The channel object outlives the engine's interest in it, so a late frame can still arrive and
  // must go nowhere.
  ch->receive("late");
  EXPECT_TRUE(texts.empty());
  // Opened only now, so the line looked for can come only from the second dispose().
  LogCapture log;
  auto again = engine.dispose();
  EXPECT_TRUE(log.contains("RERUVOzovid WebRTC: Already disposed"));
}

TEST_F(Engine, DisposeDuringAReconnectWaitCancelsIt) {
  pc->state = PeerConnectionState::connected;
  auto ch = open();
  ch->setState(DataChannelState::closed);
  auto task = engine.dispose();
  // Past the 2 s of the first wait: a timer that survived dispose() would have acted on the closed
  // connection by now.
  toolkit::runLoopFor(2300);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(engine.reconnectAttempts(), 0);
}

}  // namespace
