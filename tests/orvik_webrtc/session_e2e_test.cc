// The whole streaming engine against the devserver on loopback: both login
// phases over real WSS, the real WebRTC plug-in answering the devserver's
// webrtcbin offerer, the data channel both ways with every input text,
// cursor images, statistics, the data channel's loss and return, every
// failure of the error table staged by the devserver's controls, and trust.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "orvik_webrtc/services/stream_stats_manager.h"
#include "orvik_webrtc/services/streaming_settings.h"
#include "support/devserver_session.h"
#include "support/stream_test_support.h"

using namespace orvik_webrtc;
using namespace streamtest;

namespace {

// The connect request as the engine writes it with the devserver's login
// and no TURN settings of the session's own.
const std::string kConnectRequest =
    R"({"type":"connect_request","connection_type":"host","vm_uuid":null,)"
    R"("client_info":{"client_type":"gtk","platform":"linux","version":"4.1.0+f4fb90c","video_codecs":["h264"]},)"
    R"("auth":null,"connection_params":{"video_bitrate":10,"video_fps":30,)"
    R"("turn":{"useTurn":false,"turnServers":["0.0.0.0"],"turnuser":"administrator","turnpassword":"zelvutoq"}}})";

// Each call is a fresh request to the devserver, so a predicate that calls this inside
// runLoopUntil polls the record until the expected texts have arrived.
nlohmann::json recorded(const std::string& channel) {
  return devserver().ctl("GET", "/control/streaming/messages?channel=" + channel)["messages"];
}

// Keeps the order of the record. A message without a text member becomes an empty string instead
// of being dropped, so an index here is also the index in recorded().
std::vector<std::string> recordedTexts(const std::string& channel) {
  std::vector<std::string> out;
  for (const auto& m : recorded(channel)) out.push_back(m.value("text", ""));
  return out;
}

using Devserver = DevserverTest;
using Session = DevserverSession;

// One session is carried through all stages because each builds on the last: login, negotiation,
// decoded video, then the data channel. The record is cleared before the input texts and again
// before the visibility request, so the counts and indexes there cover that stage alone.
TEST_F(Devserver, AWholeSessionLogsInStreamsAndCarriesInputCursorAndStatistics) {
  Session s;
  ASSERT_EQ(s.connect(), "");
  EXPECT_EQ(s.service.state(), "connected");

  // Both phases on the record, byte for byte.
  auto login = recordedTexts("login");
  // ASSERT, not EXPECT, because the next check indexes the list.
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0],
            R"({"type":"post_request","connection_type":"host","vm_uuid":null,"auth":{"username":"administrator","password":"wuvq"}})");
  // The first session text is the connect request. Waiting for a second shows that the client went
  // on to answer or to send candidates.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return recordedTexts("session").size() >= 2; }, 10000));
  auto session = recordedTexts("session");
  EXPECT_EQ(session[0], kConnectRequest);

  ASSERT_TRUE(s.waitReady()) << "data channel open and remote stream there";
  EXPECT_EQ(s.engine().dataChannel()->label(), "input");
  EXPECT_TRUE(s.engine().isConnected());
  // Read again, since more texts may have come in while the session became ready. There must be
  // exactly one answer, while the number of candidates depends on the machine's network interfaces
  // and only has a lower bound.
  session = recordedTexts("session");
  int answers = 0, candidates = 0;
  for (const auto& t : session) {
    auto m = nlohmann::json::parse(t);
    // The comparison yields 0 or 1, which is added to the count.
    answers += m["type"] == "answer";
    candidates += m["type"] == "ice";
  }
  EXPECT_EQ(answers, 1);
  EXPECT_GE(candidates, 1) << "local candidates went to the server";
  ASSERT_EQ(s.provider.remoteStream->videoTracks().size(), 1u);
  EXPECT_EQ(s.provider.remoteStream->audioTracks().size(), 1u);

  // The connect request asks for 30 frames a second, so 30 decoded frames are about one second of
  // running video, not just a first picture.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.framesDecoded() >= 30; }, 15000))
      << "decoded frames: " << s.framesDecoded();

  // A cursor image arrives when the channel opens.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.provider.remoteCursor().hasReceivedData(); }, 10000));
  const auto& png = *s.provider.remoteCursor().pngData();
  // A PNG signature is eight bytes long. The size is asserted first so that begin() + 8 in the
  // next check stays within the data.
  ASSERT_GE(png.size(), 8u);
  EXPECT_EQ(std::string(png.begin(), png.begin() + 8), "\x89PNG\r\n\x1a\n");
  EXPECT_GT(s.provider.remoteCursor().width(), 0);
  // And one on demand, with a new serial.
  int64_t serial = s.provider.remoteCursor().serial();
  devserver().ctl("POST", "/control/streaming/sessions/current/cursor", nlohmann::json::object());
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.provider.remoteCursor().serial() != serial; }, 5000));

  // Every input text, received by the server exactly as sent.
  devserver().ctl("DELETE", "/control/streaming/messages");
  // A fixed time makes the texts comparable byte for byte: t + 5 ends in 128, t + 16 in 139 and t
  // + 32 in 155.
  const int64_t t = 1718000000123;
  EXPECT_TRUE(s.provider.sendKeyboardEventWithLockState(true, 97, t, 0, 1));
  EXPECT_TRUE(s.provider.sendKeyboardEventWithLockState(false, 97, t + 5, 1, 0));
  // Without lock state the text carries neither time nor lock fields, just the key in decimal:
  // 0xffe3 is written as 65507.
  EXPECT_TRUE(s.provider.sendKeyboardEvent(true, 0xffe3));
  EXPECT_TRUE(s.provider.sendKeyboardEvent(false, 0xffe3));
  EXPECT_TRUE(s.provider.sendMouseEvent(640, 360, 0, 0));
  EXPECT_TRUE(s.provider.sendMouseEvent(640, 360, 1, 0));
  EXPECT_TRUE(s.provider.sendMouseEvent(10, 20, 0, -2));
  EXPECT_TRUE(s.provider.sendRelativeMouseEvent(-3, 12, 0));
  // The fourth argument moves to the end of the text, behind the position. In the move below,
  // 0.75, 0.1234, 0.98765 becomes 0.1234,0.9877,0.750: four decimals for the position, three for
  // the last value, and the time after them.
  EXPECT_TRUE(s.provider.sendTouchEvent("down", t, 0, 0.5, 0.5, 0.25));
  EXPECT_TRUE(s.provider.sendTouchEvent("move", t + 16, 1, 0.75, 0.1234, 0.98765));
  EXPECT_TRUE(s.provider.sendTouchEvent("up", t + 32, 1, 0.0, 0.1234, 0.98765));
  for (const char* combo : {"ctrl+alt+del", "ctrl+shift+esc", "alt+tab", "alt+f4", "win"})
    EXPECT_TRUE(s.provider.sendCombinationKey(combo));
  EXPECT_TRUE(s.provider.sendReleaseAllKeys());
  // In the order of the calls above, because the comparison below also proves that the channel
  // keeps their order.
  std::vector<std::string> expected = {
      R"({"type":"input","data":"kd,97,1718000000123,0,1"})",
      R"({"type":"input","data":"ku,97,1718000000128,1,0"})",
      R"({"type":"input","data":"kd,65507"})",
      R"({"type":"input","data":"ku,65507"})",
      R"({"type":"input","data":"m,640,360,0,0"})",
      R"({"type":"input","data":"m,640,360,1,0"})",
      R"({"type":"input","data":"m,10,20,0,-2"})",
      R"({"type":"input","data":"mr,-3,12,0,0"})",
      R"({"type":"input","data":"touch,down,0,0.5000,0.2500,0.500,1718000000123"})",
      R"({"type":"input","data":"touch,move,1,0.1234,0.9877,0.750,1718000000139"})",
      R"({"type":"input","data":"touch,up,1,0.1234,0.9877,0.000,1718000000155"})",
      R"({"type":"input","data":"combo,ctrl+alt+del"})",
      R"({"type":"input","data":"combo,ctrl+shift+esc"})",
      R"({"type":"input","data":"combo,alt+tab"})",
      R"({"type":"input","data":"combo,alt+f4"})",
      R"({"type":"input","data":"combo,win"})",
      R"({"type":"input","data":"release_all"})",
  };
  // Waits with >= so that a surplus text ends the wait too and then shows up as a difference in
  // the comparison, instead of as a bare timeout.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return recordedTexts("data").size() >= expected.size(); }, 5000));
  EXPECT_EQ(recordedTexts("data"), expected);

  // Cursor visibility: the server's answer comes back on the channel.
  devserver().ctl("DELETE", "/control/streaming/messages");
  EXPECT_TRUE(s.provider.setCursorVisible(false));
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return recordedTexts("data").size() == 1; }, 5000));
  auto visibility = nlohmann::json::parse(recordedTexts("data")[0]);
  // The timestamp differs from run to run, so the fixed start is compared here and the timestamp
  // is only checked for its type. rfind with position 0 returns 0 only if the text begins with the
  // prefix.
  EXPECT_EQ(recordedTexts("data")[0].rfind(R"({"type":"set_cursor_visible","visible":false,"timestamp":)", 0), 0u);
  EXPECT_TRUE(visibility["timestamp"].is_number_integer());
  ASSERT_TRUE(toolkit::runLoopUntil(
      [&] {
        // Other messages may arrive on the channel as well, so all received texts are searched,
        // not just the last.
        for (const auto& t : s.texts)
          if (t.find("cursor_visible_updated") != std::string::npos) return true;
        return false;
      },
      5000));

  // A statistics round trip, merged with the client's own figures as the
  // session screen merges them.
  std::vector<StreamStats> snapshots;
  // The manager never touches the channel itself. The first callback sends its request through the
  // provider, the listener below hands it the answer, and the second callback receives the
  // finished snapshot.
  StreamStatsManager manager(
      [&](const Json& request) { s.provider.requestStats(request.value("request_id", std::string("unknown"))); },
      [&](const StreamStats& st) { snapshots.push_back(st); });
  auto first = s.provider.getLocalWebRTCStats();  // starts the byte counters
  ASSERT_TRUE(finish(first));
  // Gives the counters a second of traffic, so that the reading taken with the server's answer has
  // a difference from which a bitrate above zero can come.
  toolkit::runLoopFor(1000);
  auto sub = s.engine().dataChannelMessageStream().listen([&](const std::string& text) {
    // With exceptions off, a text that is not JSON gives a discarded value. That is not an object,
    // so the next line ignores it.
    auto m = Json::parse(text, nullptr, false);
    if (!m.is_object() || m.value("type", "") != "info_response") return;
    // Everything the coroutine needs is passed as a parameter, because captures would live in this
    // temporary lambda, which is gone once the statement ends, while the coroutine may still be
    // suspended at co_await. Parameters are kept in its frame: the message as a copy, the provider
    // and the manager as references that must outlive it.
    [](ReruvozovidProvider& p, StreamStatsManager& mgr, Json server) -> toolkit::Task<void> {
      Json local = co_await p.getLocalWebRTCStats();
      // The client's figures are written over the server's, so where both have a key the local
      // value wins.
      for (auto& [k, v] : local.items()) server[k] = v;
      mgr.handleStatsResponse(server);
    }(s.provider, manager, m)
                                                   .detach();
  });
  // The listener is already in place at this point, so the answer cannot pass unseen.
  manager.requestStats();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !snapshots.empty(); }, 5000));
  const auto& st = snapshots[0];
  EXPECT_EQ(st.cpuUsageFormatted(), "12.3%");
  EXPECT_EQ(st.memoryUsageFormatted(), "45.6%");
  EXPECT_EQ(st.codec, "H264");
  EXPECT_GT(st.fps, 0);
  EXPECT_GT(st.videoBitrate, 0);
  EXPECT_TRUE(st.decoderImplementation.has_value());
  EXPECT_GE(st.latency, 0);
  // Handling the answer also ends the pending request.
  EXPECT_FALSE(manager.isRequesting());
  auto get = recordedTexts("data");
  ASSERT_FALSE(get.empty());
  // The record still holds the visibility text from before, so the request is looked up from the
  // end. Only the part of the id after stats_ changes between runs.
  EXPECT_EQ(get.back().rfind(R"({"type":"get_info","client_timestamp":0,"request_id":"stats_)", 0), 0u);
  EXPECT_TRUE(s.errors.empty());
}

TEST_F(Devserver, ALostDataChannelIsWaitedForAt2_4And6SecondsAndANewOneIsTaken) {
  Session s;
  ASSERT_EQ(s.connect(), "");
  ASSERT_TRUE(s.waitReady());
  devserver().ctl("POST", "/control/streaming/sessions/current/data-channel/close");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.engine().reconnectAttempts() == 1; }, 5000));
  // Time counts from the moment the first attempt is seen, not from the control call, so the delay
  // until the client notices the loss stays out of the figures.
  double closedAt = nowMs();
  EXPECT_FALSE(s.engine().isReady());
  EXPECT_FALSE(s.provider.sendKeyboardEvent(true, 97));
  std::vector<double> at;
  // The waits add up: the second attempt comes after 2 s, the third after 2 + 4 = 6 s, and the
  // failure after 2 + 4 + 6 = 12 s. The tolerances below widen along with the sums.
  for (int n = 2; n <= 3; ++n) {
    ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.engine().reconnectAttempts() == n; }, 8000));
    at.push_back(nowMs() - closedAt);
  }
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !s.errors.empty(); }, 8000));
  at.push_back(nowMs() - closedAt);
  // The whole vector is compared, so the failure must be reported once, not once per attempt.
  EXPECT_EQ(s.errors, std::vector<std::string>{"dataChannelReconnectFailed"});
  EXPECT_NEAR(at[0], 2000, 400);
  EXPECT_NEAR(at[1], 6000, 600);
  EXPECT_NEAR(at[2], 12000, 800);

  // The server opens a new channel: input flows again.
  devserver().ctl("POST", "/control/streaming/sessions/current/data-channel/open", nlohmann::json{{"label", "input2"}});
  // By now the client has given up waiting. Becoming ready again shows that a channel opened by
  // the server is accepted even then, and that the attempt counter starts over.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.engine().isReady(); }, 10000));
  EXPECT_EQ(s.engine().dataChannel()->label(), "input2");
  EXPECT_EQ(s.engine().reconnectAttempts(), 0);
  devserver().ctl("DELETE", "/control/streaming/messages");
  EXPECT_TRUE(s.provider.sendKeyboardEvent(true, 98));
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return recordedTexts("data").size() == 1; }, 5000));
  EXPECT_EQ(recordedTexts("data")[0], R"({"type":"input","data":"kd,98"})");
  EXPECT_EQ(recorded("data")[0]["label"], "input2");
}

TEST_F(Devserver, ASocketErrorAfterAcceptanceReachesOnDisconnect) {
  Session s;
  ASSERT_EQ(s.connect(), "");
  devserver().ctl("POST", "/control/streaming/sessions/current/socket-error");
  // connect() has already returned success, so the loss can only surface through the recorded
  // reasons: first the error, then the unexpected end, in that order.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.reasons.size() == 2; }, 8000));
  EXPECT_EQ(s.reasons, (std::vector<DisconnectReason>{DisconnectReason::error, DisconnectReason::unexpected}));
  EXPECT_FALSE(s.service.isConnected());
}

TEST_F(Devserver, ARelativeWsUrlIsJoinedAfterTheLoginPath) {
  // Must be staged before connect(), which is when the login reply is produced.
  devserver().ctl("POST", "/control/streaming/login", nlohmann::json{{"action", "relative_ws_url"}});
  Session s;
  EXPECT_EQ(s.connect(), "");
  EXPECT_TRUE(s.service.isConnected());
}

// ---- the error table, staged by the devserver ------------------------------

struct Staged {
  const char* name;
  const char* control;  // "login" or "session", or "" for none
  // The body posted to the control; null in cases that stage nothing.
  nlohmann::json script;
  // Changes the login before connecting, for failures caused by the client's own parameters. An
  // empty function leaves it as it is.
  std::function<void(ConnectParams&)> adjust;
  std::string expected;
  // True where the rest of the text depends on the underlying error, so only its beginning is
  // fixed.
  bool prefix = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a dump
// of the object's bytes.
void PrintTo(const Staged& c, std::ostream* os) { *os << c.name; }

class StagedFailure : public Devserver, public testing::WithParamInterface<Staged> {};

TEST_P(StagedFailure, ConnectFailsWithTheTableText) {
  const auto& c = GetParam();
  // Tests the first character, so an empty control name means there is nothing to stage.
  if (*c.control) devserver().ctl("POST", std::string("/control/streaming/") + c.control, c.script);
  Session s;
  // A copy for this case, so the adjustment does not reach other cases.
  auto p = devserverLogin();
  if (c.adjust) c.adjust(p);
  std::string failure = s.connect(p);
  EXPECT_EQ(s.service.state(), "failed");
  // The text returned by connect() and the one kept by the service must agree, whichever phase
  // failed.
  EXPECT_EQ(s.service.errorMessage(), failure);
  expectFailureText(failure, c.expected, c.prefix);
}

// Each name becomes part of a test name, so it may contain only letters and digits. In
// ConnectRequestCannotBeBuilt, 0xc3 opens a two-byte UTF-8 sequence that 0x28 cannot continue, so
// the user name cannot be written as JSON.
INSTANTIATE_TEST_SUITE_P(
    Table, StagedFailure,
    testing::Values(
        Staged{"LoginSocketCannotBeOpened", "login", {{"action", "refuse_upgrade"}}, nullptr,
               "The server did not accept the WebSocket handshake."},
        Staged{"LoginSocketError", "login", {{"action", "socket_error"}}, nullptr, "WebSocket error: ", true},
        Staged{"LoginFrameNotJson", "login", {{"action", "not_json"}}, nullptr, "Parse error: ", true},
        Staged{"NoRequestInfoIn30Seconds", "login", {{"action", "silent"}}, nullptr, "Exception: Authentication timeout"},
        Staged{"MissingWsUrl", "login", {{"action", "missing_ws_url"}}, nullptr, "Exception: Missing ws_url in response"},
        Staged{"RefusedWithError", "login", {{"action", "refuse"}, {"error", "Account locked"}}, nullptr,
               "Exception: Account locked"},
        Staged{"RefusedWithoutError", "login", {{"action", "refuse"}}, nullptr, "Exception: Authentication failed"},
        Staged{"WrongPassword", "", nullptr, [](ConnectParams& p) { p.password = "nope"; },
               "Exception: Invalid username or password"},
        Staged{"SessionSocketCannotBeOpened", "session", {{"action", "refuse_upgrade"}}, nullptr,
               "The server did not accept the WebSocket handshake."},
        Staged{"ConnectRequestCannotBeBuilt", "", nullptr,
               [](ConnectParams& p) { p.turnuser = std::string("\xc3\x28", 2); }, "Failed to send connection request: ",
               true},
        Staged{"SessionSocketErrorBeforeAcceptance", "session", {{"action", "socket_error"}}, nullptr, "", true},
        Staged{"RejectedWithReason", "session", {{"action", "reject"}, {"reason", "Desktop busy"}}, nullptr,
               "Desktop busy"},
        Staged{"RejectedWithoutReason", "session", {{"action", "reject"}}, nullptr, "Connection rejected by server"},
        Staged{"NoAcceptanceIn10Seconds", "session", {{"action", "silent"}}, nullptr,
               "Connection timeout: Please check server address and network"},
        Staged{"ConnectedWithoutAcceptance", "session", {{"action", "connected_only"}}, nullptr,
               "Connection timeout: Please check server address and network"}),
    [](const testing::TestParamInfo<Staged>& info) { return std::string(info.param.name); });

// ---- trust -----------------------------------------------------------------

TEST_F(Devserver, AnUntrustedCertificateFailsAndThePrivateCaSettingAdmitsIt) {
  {
    // The setting is static and outlives the session, so it has to be set before each connect. The
    // second block leaves it on the devserver's CA file for the tests that follow.
    StreamingSettings::setPrivateCaFile("");
    Session s;
    std::string failure = s.connect();
    EXPECT_NE(failure.find("TLS certificate"), std::string::npos) << failure;
    EXPECT_EQ(s.service.state(), "failed");
    // The TLS handshake fails before any login text is sent, so the credentials never leave the
    // client.
    EXPECT_TRUE(recorded("login").empty());
  }
  {
    StreamingSettings::setPrivateCaFile(devserver().caFile);
    Session s;
    EXPECT_EQ(s.connect(), "");
    EXPECT_TRUE(s.service.isConnected());
  }
}

}  // namespace

int main(int argc, char** argv) { return runDevserverStreamingTests(argc, argv); }
