// The engine against offers shaped as other WebRTC stacks shape them, and
// against a server peer that goes away while its socket stays: the
// devserver's offer-shape settings and its peer-close control, the real
// WebRTC plug-in on loopback.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/devserver_session.h"
#include "support/stream_test_support.h"

using namespace orvik_webrtc;
using namespace streamtest;

namespace {

using Devserver = DevserverTest;
using Session = DevserverSession;

// Picks the messages of one type from the devserver's record of the session channel, in recorded
// order. The tests use it to see what the engine answered or reported.
std::vector<nlohmann::json> sessionMessages(const std::string& type) {
  std::vector<nlohmann::json> out;
  auto record = devserver().ctl("GET", "/control/streaming/messages?channel=session");
  for (const auto& m : record["messages"]) {
    // With exceptions turned off, text that is not JSON gives a discarded value. That is not an
    // object, so the next line skips it, as it does arrays and plain values.
    auto j = nlohmann::json::parse(m.value("text", ""), nullptr, false);
    if (j.is_object() && j.value("type", "") == type) out.push_back(j);
  }
  return out;
}

std::vector<std::string> dataTexts() {
  std::vector<std::string> out;
  auto record = devserver().ctl("GET", "/control/streaming/messages?channel=data");
  for (const auto& m : record["messages"])
    out.push_back(m.value("text", ""));
  return out;
}

// Compares whole texts; a message that merely contains the wanted text does not count.
bool hasText(const std::vector<std::string>& texts, const std::string& needle) {
  for (const auto& t : texts)
    if (t == needle) return true;
  return false;
}

// One form of offer with the marks it must leave in the answer. The shape is posted to the
// devserver as it stands, and the name becomes the test's name.
struct Shape {
  const char* name;
  nlohmann::json shape;
  // What the answer the engine sent must hold, and must not.
  std::vector<std::string> answerHas;
  std::vector<std::string> answerLacks;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

class OfferShape : public Devserver, public testing::WithParamInterface<Shape> {};

TEST_P(OfferShape, IsAnsweredAndTheDataChannelCarriesBothWays) {
  const auto& c = GetParam();
  // The shape is set before the session connects, so that the offer it receives is already made
  // that way.
  devserver().ctl("POST", "/control/streaming/settings", nlohmann::json{{"offerShape", c.shape}});
  Session s;
  ASSERT_EQ(s.connect(), "");
  ASSERT_TRUE(s.waitReady()) << "data channel open and the picture there";
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();

  auto answers = sessionMessages("answer");
  ASSERT_EQ(answers.size(), 1u);
  std::string answer = answers[0].value("sdp", "");
  for (const auto& has : c.answerHas) EXPECT_NE(answer.find(has), std::string::npos) << has << "\n" << answer;
  for (const auto& lacks : c.answerLacks) EXPECT_EQ(answer.find(lacks), std::string::npos) << lacks << "\n" << answer;

  // The answer has been read by now, so the record can be emptied. The key event looked for next
  // must then have been sent after this point.
  devserver().ctl("DELETE", "/control/streaming/messages");
  EXPECT_TRUE(s.provider.sendKeyboardEvent(true, 97));
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return hasText(dataTexts(), R"({"type":"input","data":"kd,97"})"); }, 5000));
  devserver().ctl("POST", "/control/streaming/sessions/current/data-channel/send",
                  nlohmann::json{{"text", "from the server"}});
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return hasText(s.texts, "from the server"); }, 5000));
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.framesDecoded() >= 10; }, 10000));
}

// The legacy form ends its media line in "DTLS/SCTP 5000" and names the channel in an sctpmap
// line, where " 1024" follows "webrtc-datachannel". The newer form ends its media line with that
// word, so finding it directly before a line break would mean the wrong form was answered. The
// last entry combines the settings, as they could disturb one another.
INSTANTIATE_TEST_SUITE_P(
    OtherStacks, OfferShape,
    testing::Values(
        Shape{"PerSectionIceCredentials", {{"iceCredentials", "per-section"}}, {"a=group:BUNDLE"}, {}},
        // Answered in the form it was offered in.
        Shape{"LegacyDataChannelLine",
              {{"dataChannelLine", "legacy"}},
              {"DTLS/SCTP 5000", "a=sctpmap:5000 webrtc-datachannel 1024"},
              {"UDP/DTLS/SCTP", "webrtc-datachannel\r\n"}},
        Shape{"NoTcpCandidates", {{"tcpCandidates", false}}, {}, {}},
        Shape{"CandidatesOneEachAfterTheOffer", {{"candidates", "after-offer"}}, {}, {}},
        Shape{"AllAtOnce",
              {{"iceCredentials", "per-section"},
               {"dataChannelLine", "legacy"},
               {"tcpCandidates", false},
               {"candidates", "after-offer"}},
              {"DTLS/SCTP 5000"},
              {}}),
    [](const testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

// ---- the server's peer goes, its socket stays ------------------------------

class PeerClosed : public Devserver, public testing::WithParamInterface<const char*> {};

// The steps must come in order: readiness ends, the channel closes, the peer connection is seen
// closed, and then the session reports the loss. The parameter names the way the server ends its
// peer.
TEST_P(PeerClosed, ClosesTheDataChannelAndReachesLinkLossWithinSeconds) {
  Session s;
  ASSERT_EQ(s.connect(), "");
  ASSERT_TRUE(s.waitReady());
  std::vector<std::string> channelStates;
  // Listening starts before the close is asked for, so that no state change is missed. The
  // subscription is kept in a variable for as long as the states are needed.
  auto sub = s.engine().connectionStateStream().listen([&](const Json& e) {
    if (e.value("type", "") == "data_channel") channelStates.push_back(e.value("state", ""));
  });
  double closedAt = nowMs();
  devserver().ctl("POST", "/control/streaming/sessions/current/peer/close", nlohmann::json{{"how", GetParam()}});
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !s.engine().isReady(); }, 5000)) << "the channel is still open";
  // "closing" already ends readiness; "closed" may come a turn of the loop
  // later, from webrtcbin's own thread.
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return !channelStates.empty() && channelStates.back() == "closed"; }, 5000))
      << (channelStates.empty() ? "no channel state" : channelStates.back());
  // The two waits above may take 5 seconds each; this holds them to less than 5 together, counted
  // from before the request was sent.
  EXPECT_LT(nowMs() - closedAt, 5000);
  EXPECT_TRUE(toolkit::runLoopUntil(
      [&] { return s.engine().peerConnection()->connectionState() == webrtc::PeerConnectionState::closed; }, 3000))
      << webrtc::toString(s.engine().peerConnection()->connectionState());
  EXPECT_FALSE(s.provider.sendKeyboardEvent(true, 97)) << "nothing is written on a closed channel";

  // The reconnect check finds the connection closed: link loss, not a wait.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !s.errors.empty(); }, 8000));
  // Comparing the whole list also shows that the loss was reported once and that no other error
  // came with it.
  EXPECT_EQ(s.errors, std::vector<std::string>{"peerConnectionFailed"});
  // The wait allows 8 seconds but the limit is 6, so a late report is shown as late and not as
  // missing.
  EXPECT_LT(nowMs() - closedAt, 6000);
  EXPECT_TRUE(s.service.isConnected()) << "the signalling socket stays";
}

INSTANTIATE_TEST_SUITE_P(Ways, PeerClosed, testing::Values("both", "sctp", "dtls"));

TEST_F(Devserver, ASendWhileThePeerGoesNeverLeavesTheChannelClosing) {
  Session s;
  ASSERT_EQ(s.connect(), "");
  ASSERT_TRUE(s.waitReady());
  devserver().ctl("POST", "/control/streaming/sessions/current/peer/close", nlohmann::json{{"how", "sctp"}});
  // Input goes on being written until the channel is seen closed.
  ASSERT_TRUE(toolkit::runLoopUntil(
      [&] {
        // The event is written inside the condition, so it is repeated as the loop turns and at
        // least one write comes before the first look at readiness. This makes a write meet the
        // channel while it is going down.
        s.provider.sendMouseEvent(1, 2, 1, 0);
        return !s.engine().isReady();
      },
      5000));
  // Readiness already ends at "closing", so the final state has to be waited for separately.
  ASSERT_TRUE(toolkit::runLoopUntil(
      [&] { return s.engine().dataChannel()->state() == webrtc::DataChannelState::closed; }, 5000));
}

// ---- an offer that cannot be answered --------------------------------------

TEST_F(Devserver, AnOfferThatFailsIsReportedToTheServerAndTheScreenAtOnce) {
  // The devserver is told to hold back its own offer, so the one sent by hand below is the one the
  // engine has to deal with.
  devserver().ctl("POST", "/control/streaming/session", nlohmann::json{{"action", "no_offer"}});
  Session s;
  ASSERT_EQ(s.connect(), "");
  // Valid SDP that webrtcbin refuses: a section without ICE credentials.
  std::string sdp =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:video0\r\na=sendonly\r\n"
      "a=setup:actpass\r\na=fingerprint:sha-256 "
      "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
      "a=rtpmap:96 H264/90000\r\n";
  double sentAt = nowMs();
  devserver().ctl("POST", "/control/streaming/sessions/current/send",
                  nlohmann::json{{"message", {{"type", "offer"}, {"sdp", sdp}}}});
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !s.errors.empty(); }, 5000));
  EXPECT_LT(nowMs() - sentAt, 5000);
  ASSERT_EQ(s.errors.size(), 1u);
  // Searching backwards from position 0 can match just at the start, so this tests for a prefix.
  EXPECT_EQ(s.errors[0].rfind("offerFailed: ", 0), 0u) << s.errors[0];
  EXPECT_NE(s.errors[0].find("ice-ufrag"), std::string::npos) << "the reason: " << s.errors[0];

  // The same failure must also reach the server, as an error message with a code and the reason
  // and with no answer beside it. The devserver keeps it as the session's last error, with
  // "client: " in front.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !sessionMessages("error").empty(); }, 5000));
  auto error = sessionMessages("error")[0];
  EXPECT_EQ(error.value("code", ""), "offer_failed");
  EXPECT_NE(error.value("message", "").find("ice-ufrag"), std::string::npos) << error.dump();
  EXPECT_TRUE(sessionMessages("answer").empty());
  auto described = devserver().ctl("GET", "/control/streaming/sessions/current")["session"];
  EXPECT_EQ(described.value("lastError", "").rfind("client: Failed to handle offer: ", 0), 0u) << described.dump();
}

// ---- small losses ----------------------------------------------------------

TEST_F(Devserver, AnEmptyTextFromTheServerReachesTheStream) {
  // SCTP cannot carry a message without bytes, so WebRTC marks an empty text with its own payload
  // identifier. The receiver has to turn that back into an empty string.
  Session s;
  ASSERT_EQ(s.connect(), "");
  ASSERT_TRUE(s.waitReady());
  s.texts.clear();
  for (const char* text : {"before", "", "after"})
    devserver().ctl("POST", "/control/streaming/sessions/current/data-channel/send", nlohmann::json{{"text", text}});
  // The last text serves as the end mark: if the empty one is lost, the comparison below shows the
  // gap without waiting for a timeout.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return hasText(s.texts, "after"); }, 5000))
      << devserver().ctl("GET", "/control/streaming/sessions/current")["session"].dump();
  // Keeps just the three texts sent here, so anything else the server puts on the channel does not
  // affect the comparison.
  std::vector<std::string> tail;
  for (const auto& t : s.texts)
    if (t == "before" || t.empty() || t == "after") tail.push_back(t);
  EXPECT_EQ(tail, (std::vector<std::string>{"before", "", "after"}))
      << devserver().ctl("GET", "/control/streaming/sessions/current")["session"].value("lastError", "");
}

TEST_F(Devserver, TheSelectedCandidatePairIsLoggedOnceChosen) {
  // The capture starts before the session, so lines written while connecting are in it.
  LogCapture log;
  Session s;
  ASSERT_EQ(s.connect(), "");
  ASSERT_TRUE(s.waitReady());
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return log.contains("是否使用 TURN 中继"); }, 8000)) << log.text();
  EXPECT_TRUE(log.contains("本地候选者: type=host, ip=127.0.0.1")) << log.text();
  EXPECT_TRUE(log.contains("远程候选者: type=host, ip=127.0.0.1")) << log.text();
  EXPECT_FALSE(log.contains("未找到选中的候选者对"));
  // Half a second more gives a repeated entry time to appear. The second search starts one
  // character after the first hit, so it can find a later entry but not the same one.
  toolkit::runLoopFor(500);
  std::string text = log.text();
  size_t first = text.find("ICE 候选者类型信息");
  EXPECT_EQ(text.find("ICE 候选者类型信息", first + 1), std::string::npos) << "logged once";
}

}  // namespace

int main(int argc, char** argv) { return runDevserverStreamingTests(argc, argv); }
