// The stream provider between the signalling service (over the loopback WSS
// server) and its engine (over the stand-in WebRTC library): the answer and
// the candidates on the signalling link, the callbacks, the remote stream
// and the end.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvik_webrtc/providers/reruvozovid_provider.h"
#include "orvik_webrtc/services/streaming_settings.h"
#include "support/fake_webrtc.h"
#include "support/stream_test_support.h"
#include "support/wss_test_server.h"

using namespace orvik_webrtc;
using namespace streamtest;

namespace {

// Members are built in declaration order and destroyed in reverse. The provider holds the service
// it is constructed from, so service must stay declared before it, and the fake platform and the
// server come earlier still, so that they outlive both.
class Provider : public testing::Test {
 protected:
  void SetUp() override {
    // The CA setting is static and outlives the fixture, so it is set before any connection is
    // tried and set back in TearDown. Otherwise it would carry over into the next test in the same
    // process.
    StreamingSettings::setPrivateCaFile(testCertificates().caFile);
    routeStandardLogin(server);
    // Each error stores the notification count at that moment, which lets a test check whether the
    // listeners ran before or after the callback.
    provider.onError = [this](const std::string& key) {
      errors.push_back(key);
      notificationsAtError.push_back(notifications);
    };
    provider.onDisconnect = [this](DisconnectReason r) { reasons.push_back(r); };
    sub = provider.addListener([this] { ++notifications; });
  }
  void TearDown() override { StreamingSettings::setPrivateCaFile(""); }

  // A failed ASSERT here returns only from this helper, not from the calling test, so session can
  // still be null afterwards. Passing false leaves the provider uninitialized, so that the first
  // offer has to do that work.
  void connect(bool initialize = true) {
    if (initialize) {
      auto init = provider.initialize(IceSettings{});
      ASSERT_TRUE(finish(init));
    }
    ConnectParams p;
    p.serverAddress = server.address();
    p.path = "/";
    auto task = service.connect(p);
    ASSERT_EQ(failureOf(task), "");
    session = server.lastPeer("/ws/session");
  }

  // Server messages after the connect request, decoded.
  std::vector<nlohmann::json> sent() {
    std::vector<nlohmann::json> out;
    // Entry 0 is the connect request, so counting starts at 1 and sent()[k] is session->received[k
    // + 1]. A null session gives an empty list.
    for (size_t i = 1; session && i < session->received.size(); ++i) out.push_back(nlohmann::json::parse(session->received[i]));
    return out;
  }

  FakePlatform platform;
  WssTestServer server;
  ReruvozovidConnectionService service;
  ReruvozovidProvider provider{service};
  std::shared_ptr<Peer> session;
  toolkit::Subscription sub;
  int notifications = 0;
  std::vector<std::string> errors;
  std::vector<int> notificationsAtError;
  std::vector<DisconnectReason> reasons;
};

TEST_F(Provider, AnswersTheOfferOnTheSignallingLink) {
  connect();
  // Taken after connect(), because initializing and connecting may notify as well; only the growth
  // caused by the offer counts.
  int before = notifications;
  session->sendText(R"({"type":"offer","sdp":"v=0 from server"})");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return sent().size() == 1; }, 3000));
  auto pc = platform.factory->last();
  ASSERT_EQ(platform.factory->made.size(), 1u) << "the offer uses the connection made by initialize";
  ASSERT_EQ(pc->remote.size(), 1u);
  EXPECT_EQ(pc->remote[0].sdp, "v=0 from server");
  // The text is compared byte for byte, so key order matters. ordered_json keeps "type" first,
  // while plain json would sort the keys and put "sdp" in front.
  EXPECT_EQ(session->received[1], nlohmann::ordered_json({{"type", "answer"}, {"sdp", pc->local[0].sdp}}).dump());
  EXPECT_EQ(session->received[1].rfind(R"({"type":"answer","sdp":)", 0), 0u);
  EXPECT_GT(notifications, before);
}

TEST_F(Provider, AnOfferBeforeInitializeIsAnsweredWithDefaultIceSettings) {
  connect(false);
  session->sendText(R"({"type":"offer","sdp":"v=0"})");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return sent().size() == 1; }, 3000));
  auto pc = platform.factory->last();
  EXPECT_EQ(pc->configuration.iceTransportPolicy, webrtc::IceTransportPolicy::all);
  EXPECT_EQ(pc->configuration.iceServers.size(), 2u) << "STUN only";
  EXPECT_TRUE(provider.isInitialized());
}

TEST_F(Provider, AFailedOfferSendsNoAnswerButTheReasonAndStillNotifies) {
  connect();
  // The refusal is set on the connection initialize already made, so this must come after
  // connect() and before the offer is sent.
  platform.factory->last()->failRemote = "refused";
  int before = notifications;
  session->sendText(R"({"type":"offer","sdp":"v=0"})");
  session->sendText(R"({"type":"offer","sdp":5})");  // not a text: dropped
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return notifications > before; }, 3000));
  // An unwanted second message cannot be waited for, so the loop runs 200 ms longer to give one
  // time to arrive before the count is checked.
  toolkit::runLoopFor(200);
  // The server is told at once why, in the shape of the protocol's error.
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0]["type"], "error");
  EXPECT_EQ(sent()[0]["code"], "offer_failed");
  EXPECT_NE(sent()[0]["message"].get<std::string>().find("refused"), std::string::npos) << sent()[0].dump();
  // The fake records a description even when it refuses it. A count of 1 therefore shows that the
  // offer with a numeric sdp did not get as far as the connection.
  EXPECT_EQ(platform.factory->last()->remote.size(), 1u);
}

TEST_F(Provider, CandidatesTravelBothWays) {
  connect();
  auto pc = platform.factory->last();
  session->sendText(R"({"type":"offer","sdp":"v=0"})");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return sent().size() == 1; }, 3000));

  // Calls the handler the provider's engine installed, as the library does when it finds a local
  // candidate. The index 0 goes out as mline_index, while the mid "0" is not part of the message.
  pc->onIceCandidate(webrtc::IceCandidate("candidate:1 1 udp 9 127.0.0.1 40000 typ host", 0, "0"));
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return sent().size() == 2; }, 3000));
  EXPECT_EQ(session->received[2], R"({"type":"ice","candidate":"candidate:1 1 udp 9 127.0.0.1 40000 typ host","mline_index":0})");

  LogCapture log;
  session->sendText(R"({"type":"ice","candidate":"candidate:2 1 udp 9 127.0.0.1 5 typ host","mline_index":1})");
  session->sendText(R"({"type":"ice","candidate":"candidate:3"})");
  session->sendText(R"({"type":"ice","candidate":null,"mline_index":0})");
  session->sendText(R"({"type":"ice","candidate":"candidate:4","mline_index":"0"})");
  // Of these four messages only the first is complete. The others lack the index, have a null
  // candidate or give the index as text, and together they may log a single failure line.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return log.contains("RERUVOzovid Provider: Failed to add ICE candidate"); }, 3000));
  ASSERT_EQ(pc->candidates.size(), 1u);
  EXPECT_EQ(pc->candidates[0].candidate, "candidate:2 1 udp 9 127.0.0.1 5 typ host");
  EXPECT_EQ(pc->candidates[0].sdpMLineIndex, 1);
  int failures = 0;
  for (const auto& l : log.logLines()) failures += l.find("Failed to add ICE candidate") != std::string::npos;
  EXPECT_EQ(failures, 1) << "a candidate without an m-line index is ignored without a line";
}

TEST_F(Provider, ErrorKeysAndDisconnectsReachTheCallbacks) {
  connect();
  auto pc = platform.factory->last();
  int before = notifications;
  // One state change has two effects: the error key goes to onError and a DisconnectReason::error
  // is recorded, which is the first entry checked at the end.
  pc->fireState(webrtc::PeerConnectionState::failed);
  EXPECT_EQ(errors, std::vector<std::string>{"webrtcPeerConnectionFailed"});
  EXPECT_EQ(notificationsAtError, std::vector<int>{before + 1}) << "listeners first, then the callback";

  // The explicit length 2 is needed because the data ends in a zero byte, where a string built
  // from a plain literal would stop.
  session->sendRaw(std::string("\x83\x00", 2));
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return reasons.size() == 2; }, 5000));
  EXPECT_EQ(reasons, (std::vector<DisconnectReason>{DisconnectReason::error, DisconnectReason::unexpected}));
}

TEST_F(Provider, KeepsTheRemoteStreamAndNotifies) {
  connect();
  auto pc = platform.factory->last();
  auto stream = std::make_shared<FakeStream>("desk");
  stream->tracks = {std::make_shared<FakeTrack>("v0", "video")};
  int before = notifications;
  pc->fireTrack(stream->tracks[0], {stream});
  EXPECT_EQ(provider.remoteStream, stream);
  EXPECT_EQ(notifications, before + 1);
}

TEST_F(Provider, InitializeTwiceMakesOneConnection) {
  // The loop is not run here, so the connection has to be made inside the call itself. The second
  // call brings other settings and still must not build another connection.
  auto a = provider.initialize(IceSettings{});
  auto b = provider.initialize(IceSettings{true, {"10.0.0.1"}, "u", "p"});
  EXPECT_EQ(platform.factory->made.size(), 1u);
}

TEST_F(Provider, AfterDisposeEverySenderAnswersFalse) {
  connect();
  auto pc = platform.factory->last();
  auto ch = pc->openChannel();
  ch->setState(webrtc::DataChannelState::open);
  // One send has to succeed on an open channel first. Without it, the false results below could
  // just as well come from a channel that was not ready.
  EXPECT_TRUE(provider.sendKeyboardEvent(true, 97));
  provider.dispose();
  EXPECT_FALSE(provider.sendKeyboardEventWithLockState(true, 97, 1, 0, 0));
  EXPECT_FALSE(provider.sendKeyboardEvent(true, 97));
  EXPECT_FALSE(provider.sendMouseEvent(1, 2, 0, 0));
  EXPECT_FALSE(provider.sendRelativeMouseEvent(1, 2, 0));
  EXPECT_FALSE(provider.sendTouchEvent("down", 1, 0, 0.5, 0.5, 0.5));
  EXPECT_FALSE(provider.sendCombinationKey("win"));
  EXPECT_FALSE(provider.sendReleaseAllKeys());
  EXPECT_FALSE(provider.setCursorVisible(true));
  EXPECT_FALSE(provider.requestStats("stats_1"));
  // The one message is the key press sent before dispose(); none of the refused calls reached the
  // channel.
  EXPECT_EQ(ch->sent.size(), 1u);
  LogCapture log;
  provider.dispose();
  EXPECT_TRUE(log.contains("RERUVOzovid WebRTC: Already disposed"));
}

}  // namespace
