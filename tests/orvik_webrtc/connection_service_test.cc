// The signalling client against a small secure WebSocket server on
// loopback: both login phases, the connect request byte for byte, every
// failure of the error table, the link's life after acceptance, and what the
// log may not show.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvik_webrtc/services/reruvozovid_connection_service.h"
#include "orvik_webrtc/services/streaming_settings.h"
#include "support/stream_test_support.h"
#include "support/wss_test_server.h"

using namespace orvik_webrtc;
using namespace streamtest;

namespace {

// Every test trusts the test CA unless it says otherwise.
class Signalling : public testing::Test {
 protected:
  // The CA file is a static setting that outlives the fixture, so TearDown resets it. Otherwise a
  // CA picked by one test would still be in force for the next.
  void SetUp() override { StreamingSettings::setPrivateCaFile(testCertificates().caFile); }
  void TearDown() override { StreamingSettings::setPrivateCaFile(""); }

  // The password contains a double quote on purpose: the byte-for-byte login check then also
  // proves that it is escaped in the JSON. Tests change the returned copy before passing it to
  // connect.
  ConnectParams params(const std::string& path = "/") {
    ConnectParams p;
    p.serverAddress = server.address();
    p.path = path;
    p.username = "alice";
    p.password = "pa\"ss";
    return p;
  }

  // Records what the service broadcasts.
  void watch(ReruvozovidConnectionService& s) {
    // The callbacks capture the fixture and write into its members, so the service must die first.
    // It does: it is either a local of the test body or a member of the derived fixture, which is
    // destroyed before the base members. The subscriptions are stored because the listening is
    // tied to them.
    subs.push_back(s.messageStream().listen([this](const Json& m) { messages.push_back(m); }));
    subs.push_back(s.disconnectStream().listen([this](DisconnectReason r) { reasons.push_back(r); }));
    subs.push_back(s.addListener([this] { ++notifications; }));
  }

  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.value("type", ""));
    return out;
  }

  WssTestServer server;
  std::vector<toolkit::Subscription> subs;
  std::vector<Json> messages;
  std::vector<DisconnectReason> reasons;
  int notifications = 0;
};

TEST_F(Signalling, BothPhasesLogInAndTheConnectRequestGoesOutByteForByte) {
  // The server announces "/ws/a" but listens for the session on "/stream/ws/a", so the login works
  // only if the client puts its own path in front of the announced address.
  routeStandardLogin(server, "/stream/", "/ws/a", "/stream/ws/a");
  ReruvozovidConnectionService service;
  watch(service);
  auto p = params("/stream");
  p.bitrate = "30";
  p.fps = "60";
  p.useTurn = true;
  p.turnServers = std::vector<std::string>{"10.0.0.1:3478", "0.0.0.0"};
  p.turnuser = "turner";
  p.turnpassword = "tp";
  auto task = service.connect(p);
  // These two checks run before the event loop is driven, so connect must have set the state by
  // the time it returns its task, not at some later step.
  EXPECT_EQ(service.state(), "connecting");
  EXPECT_TRUE(service.isConnecting());
  ASSERT_EQ(failureOf(task), "");

  EXPECT_EQ(service.state(), "connected");
  EXPECT_TRUE(service.isConnected());
  EXPECT_FALSE(service.isConnecting());
  EXPECT_EQ(service.errorMessage(), "");
  // The request_info answer of the first phase is used up inside the service. Listeners see just
  // the acceptance from the second phase.
  EXPECT_EQ(types(), std::vector<std::string>{"connection_accepted"});
  EXPECT_GT(notifications, 0);

  auto login = server.lastPeer("/stream/ws/connect");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->received.size(), 1u);
  EXPECT_EQ(login->received[0],
            R"({"type":"post_request","connection_type":"host","vm_uuid":null,"auth":{"username":"alice","password":"pa\"ss"}})");
  // The server notices the close some time after connect has finished, so this has to wait on the
  // loop instead of checking the flag directly.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return login->closed; }, 3000)) << "the login socket is closed after request_info";

  auto session = server.lastPeer("/stream/ws/a");
  ASSERT_TRUE(session);
  ASSERT_EQ(session->received.size(), 1u);
  // The comparison is on raw text, so member order counts as much as the values. The strings "30"
  // and "60" must go out as numbers, the TURN list must keep its order, and auth is null here
  // because the credentials were already sent on the login socket.
  EXPECT_EQ(session->received[0],
            std::string(R"({"type":"connect_request","connection_type":"host","vm_uuid":null,)") +
                R"("client_info":{"client_type":"gtk","platform":"linux","version":"4.1.0+f4fb90c","video_codecs":["h264"]},)" +
                R"("auth":null,"connection_params":{"video_bitrate":30,"video_fps":60,)" +
                R"("turn":{"useTurn":true,"turnServers":["10.0.0.1:3478","0.0.0.0"],"turnuser":"turner","turnpassword":"tp"}}})");
}

TEST_F(Signalling, SessionAddressFollowsThePathAndTheServersAnswer) {
  struct Case {
    const char* path;
    const char* wsUrl;
    const char* after;
  };
  // Exactly one slash must stand between path and answer, whichever side brings it. "/stream" with
  // "/ws/a" has one to keep, "/stream/" with "ws/a" has one already, and both give "/stream/ws/a".
  for (auto c : {Case{"/", "/ws/a", "/ws/a"}, Case{"/", "ws/a", "/ws/a"}, Case{"/stream", "/ws/a", "/stream/ws/a"},
                 Case{"/stream/", "ws/a", "/stream/ws/a"}, Case{"", "/ws/a", "/ws/a"}}) {
    EXPECT_EQ(ReruvozovidConnectionService::sessionUrl("h:1", c.path, c.wsUrl), std::string("wss://h:1") + c.after)
        << c.path << " + " << c.wsUrl;
  }
  EXPECT_EQ(ReruvozovidConnectionService::normalizePath(""), "/");
  EXPECT_EQ(ReruvozovidConnectionService::normalizePath("/a/"), "/a/");
  // Normalizing adds a missing slash at the end but none at the front: "a" becomes "a/", not
  // "/a/".
  EXPECT_EQ(ReruvozovidConnectionService::normalizePath("a"), "a/");

  // An empty path logs in at "/ws/connect".
  routeStandardLogin(server, "/", "/ws/session");
  ReruvozovidConnectionService service;
  auto task = service.connect(params(""));
  EXPECT_EQ(failureOf(task), "");
  EXPECT_TRUE(server.lastPeer("/ws/connect"));
}

// An empty optional stands for a parameter the caller never gave, which is a different input from
// the text "auto", though both lead to the same result.
struct ParamCase {
  std::optional<std::string> bitrate, fps;
  std::string expected;
};

TEST(ConnectionParams, BitrateAndFrameRateAreReadAsTheServerExpects) {
  const std::string turn =
      R"("turn":{"useTurn":false,"turnServers":["0.0.0.0"],"turnuser":"administrator","turnpassword":"zelvutoq"})";
  // Bitrate is accepted from 1 to 100 and frame rate from 1 to 120, both ends included. Anything
  // else makes the bitrate 10 and leaves video_fps out altogether. Fractions are refused, not
  // truncated: "1.5" gives 10, not 1. The two values are judged separately, so "-5" with "1" still
  // sends video_fps 1.
  std::vector<ParamCase> cases = {
      {std::nullopt, std::nullopt, R"({"video_bitrate":10,)" + turn + "}"},
      {"auto", "auto", R"({"video_bitrate":10,)" + turn + "}"},
      {"0", "0", R"({"video_bitrate":10,)" + turn + "}"},
      {"101", "121", R"({"video_bitrate":10,)" + turn + "}"},
      {"abc", "abc", R"({"video_bitrate":10,)" + turn + "}"},
      {"1.5", "2.5", R"({"video_bitrate":10,)" + turn + "}"},
      {"100", "120", R"({"video_bitrate":100,"video_fps":120,)" + turn + "}"},
      {"1", "30", R"({"video_bitrate":1,"video_fps":30,)" + turn + "}"},
      {"-5", "1", R"({"video_bitrate":10,"video_fps":1,)" + turn + "}"},
  };
  // The expected text contains the built-in TURN password, and the default is static state that
  // another test changes, so it is set here and not assumed.
  StreamingSettings::setDefaultTurnPassword(StreamingSettings::kBuiltInTurnPassword);
  for (const auto& c : cases) {
    ConnectParams p;
    p.bitrate = c.bitrate;
    p.fps = c.fps;
    EXPECT_EQ(ReruvozovidConnectionService::buildConnectionParams(p).dump(), c.expected)
        << c.bitrate.value_or("(absent)") << " / " << c.fps.value_or("(absent)");
  }
}

TEST(ConnectionParams, TheDefaultTurnPasswordIsASetting) {
  StreamingSettings::setDefaultTurnPassword("house-secret");
  ConnectParams p;
  // The setting is read when the parameters are built, and a password given in the parameters wins
  // over it. The last line puts the default back for later tests.
  EXPECT_EQ(ReruvozovidConnectionService::buildConnectionParams(p)["turn"]["turnpassword"], "house-secret");
  p.turnpassword = "given";
  EXPECT_EQ(ReruvozovidConnectionService::buildConnectionParams(p)["turn"]["turnpassword"], "given");
  StreamingSettings::setDefaultTurnPassword(StreamingSettings::kBuiltInTurnPassword);
}

// ---- the error table -----------------------------------------------------

// A frame with a reserved opcode: the client's WebSocket reports a protocol error.
const std::string kBadFrame = std::string("\x83\x00", 2);

// One row of the table. script sets up the server's routes and adjust changes the parameters;
// either may be null, and both run before connect is called.
struct FailureCase {
  const char* name;
  std::function<void(WssTestServer&)> script;
  std::function<void(ConnectParams&, WssTestServer&)> adjust;
  // The expected errorMessage, or its beginning when prefix is set.
  std::string expected;
  bool prefix = false;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name for a
// failing parameter in place of a dump of its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// The reply is captured by value because the handler runs long after this function has returned.
// It ignores what the client sent, so any login text gets the same answer.
WssTestServer::OnText answerLogin(nlohmann::json reply) {
  return [reply](Peer& peer, const std::string&) { peer.sendText(reply.dump()); };
}

// Fixes the first phase to a successful login, so that a test decides just what happens on the
// session socket. The given handler runs when the connect request arrives there, before any
// acceptance has been sent.
void sessionReplies(WssTestServer& s, WssTestServer::OnText reply) {
  s.route("/ws/connect", answerLogin({{"type", "request_info"}, {"success", true}, {"ws_url", "/ws/session"}}));
  s.route("/ws/session", std::move(reply));
}

class ErrorTable : public Signalling, public testing::WithParamInterface<FailureCase> {};

TEST_P(ErrorTable, ConnectFailsWithItsText) {
  const auto& c = GetParam();
  // A row without a script leaves the server with no routes. LoginSocketRefused does this because
  // it aims the client at port 1 of loopback instead; its expected text names the host without the
  // port.
  if (c.script) c.script(server);
  ReruvozovidConnectionService service;
  watch(service);
  auto p = params();
  // Runs after the defaults are filled in, so a row can override a single field.
  // ConnectRequestCannotBeBuilt puts bytes that are not valid UTF-8 into turnuser; the login does
  // not carry that field, so the failure appears only when the second-phase request is serialized.
  if (c.adjust) c.adjust(p, server);
  auto task = service.connect(p);
  // The limit is longer than the 30 second login wait, so a row that wrongly runs into that
  // timeout shows the timeout's text in the comparison.
  std::string failure = failureOf(task, 40000);
  EXPECT_EQ(service.state(), "failed");
  EXPECT_FALSE(service.isConnecting());
  EXPECT_FALSE(service.isConnected());
  EXPECT_EQ(service.errorMessage(), failure) << "connect fails with the text it records";
  expectFailureText(failure, c.expected, c.prefix);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ErrorTable,
    testing::Values(
        FailureCase{"LoginSocketRefused", nullptr,
                    [](ConnectParams& p, WssTestServer&) { p.serverAddress = "127.0.0.1:1"; },
                    "Could not connect to 127.0.0.1: Connection refused"},
        FailureCase{"LoginSocketReportsAnError",
                    [](WssTestServer& s) {
                      // The bad frame is built with an explicit length because its second byte is
                      // zero, and a plain C string would end there. That leaves a complete header:
                      // final frame, reserved opcode 3, no payload.
                      s.route("/ws/connect", [](Peer& peer, const std::string&) { peer.sendRaw(kBadFrame); });
                    },
                    nullptr, "WebSocket error: ", true},
        FailureCase{"LoginFrameIsNotJson",
                    [](WssTestServer& s) {
                      s.route("/ws/connect", [](Peer& peer, const std::string&) { peer.sendText("{not json"); });
                    },
                    nullptr, "Parse error: ", true},
        FailureCase{"LoginFrameIsBinary",
                    [](WssTestServer& s) {
                      // The content is a perfectly good answer; the frame type alone makes it
                      // fail. The login phase takes text frames only, while the session socket
                      // also reads binary ones.
                      s.route("/ws/connect", [](Peer& peer, const std::string&) {
                        peer.sendBinary(R"({"type":"request_info","success":true,"ws_url":"/ws/session"})");
                      });
                    },
                    nullptr, "Parse error: ", true},
        FailureCase{"LoginFrameIsAJsonList",
                    [](WssTestServer& s) {
                      // Valid JSON is not enough: a frame whose top level is not an object is
                      // reported as a parse error too.
                      s.route("/ws/connect", [](Peer& peer, const std::string&) { peer.sendText("[1,2]"); });
                    },
                    nullptr, "Parse error: ", true},
        FailureCase{"SuccessWithoutWsUrl",
                    [](WssTestServer& s) { s.route("/ws/connect", answerLogin({{"type", "request_info"}, {"success", true}})); },
                    nullptr, "Exception: Missing ws_url in response"},
        FailureCase{"RefusedWithReason",
                    [](WssTestServer& s) {
                      // The server's own reason is passed on behind "Exception: ". The row after
                      // this one sends neither success nor error, which shows that a missing
                      // success counts as a refusal and gets a stock text.
                      s.route("/ws/connect",
                              answerLogin({{"type", "request_info"}, {"success", false}, {"error", "Invalid credentials"}}));
                    },
                    nullptr, "Exception: Invalid credentials"},
        FailureCase{"RefusedWithoutReason",
                    [](WssTestServer& s) { s.route("/ws/connect", answerLogin({{"type", "request_info"}})); }, nullptr,
                    "Exception: Authentication failed"},
        FailureCase{"SessionSocketCannotBeOpened",
                    [](WssTestServer& s) {
                      // No route exists for "/nowhere", so the login succeeds and the second
                      // handshake is what fails. Its text is recorded without the "Exception: "
                      // prefix that login refusals carry.
                      s.route("/ws/connect",
                              answerLogin({{"type", "request_info"}, {"success", true}, {"ws_url", "/nowhere"}}));
                    },
                    nullptr, "The server did not accept the WebSocket handshake."},
        FailureCase{"ConnectRequestCannotBeBuilt",
                    [](WssTestServer& s) { routeStandardLogin(s); },
                    [](ConnectParams& p, WssTestServer&) { p.turnuser = std::string("\xff\xfe", 2); },
                    "Failed to send connection request: ", true},
        FailureCase{"SessionSocketErrorBeforeAcceptance",
                    [](WssTestServer& s) {
                      sessionReplies(s, [](Peer& peer, const std::string&) { peer.sendRaw(kBadFrame); });
                    },
                    nullptr, "", true},
        FailureCase{"RejectedWithReason",
                    [](WssTestServer& s) {
                      sessionReplies(s, [](Peer& peer, const std::string&) {
                        peer.sendText(R"({"type":"connection_rejected","reason":"Desktop busy"})");
                      });
                    },
                    nullptr, "Desktop busy"},
        FailureCase{"RejectedWithoutReason",
                    [](WssTestServer& s) {
                      // An explicit null must be treated like a missing reason and lead to the
                      // stock text. Reading it directly as a string would raise a type error in
                      // the JSON library.
                      sessionReplies(s, [](Peer& peer, const std::string&) {
                        peer.sendText(R"({"type":"connection_rejected","reason":null})");
                      });
                    },
                    nullptr, "Connection rejected by server"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(Signalling, SessionSocketErrorBeforeAcceptanceIsTheErrorsTextNotTheTimeout) {
  sessionReplies(server, [](Peer& peer, const std::string&) { peer.sendRaw(kBadFrame); });
  ReruvozovidConnectionService service;
  watch(service);
  double start = nowMs();
  auto task = service.connect(params());
  std::string failure = failureOf(task);
  // The acceptance wait lasts 10 seconds, so finishing in under 5 proves that the socket error
  // ended it and not the timer.
  EXPECT_LT(nowMs() - start, 5000) << "the error ends the wait at once";
  EXPECT_NE(failure, "");
  EXPECT_EQ(failure.find("Connection timeout"), std::string::npos) << failure;
  EXPECT_EQ(service.state(), "failed");
  ASSERT_FALSE(reasons.empty());
  EXPECT_EQ(reasons.front(), DisconnectReason::error);
}

TEST_F(Signalling, NoRequestInfoWithin30SecondsIsAnAuthenticationTimeout) {
  // The handler takes the login request and stays silent, so the socket is healthy and nothing but
  // the timer can end the wait. This test really takes 30 seconds; the lower bound below allows
  // 100 ms of timer slack.
  server.route("/ws/connect", [](Peer&, const std::string&) {});
  ReruvozovidConnectionService service;
  double start = nowMs();
  auto task = service.connect(params());
  EXPECT_EQ(failureOf(task, 40000), "Exception: Authentication timeout");
  EXPECT_GE(nowMs() - start, 29900);
  EXPECT_EQ(service.errorMessage(), "Exception: Authentication timeout");
}

TEST_F(Signalling, ConnectedWithoutAcceptanceStillTimesOutAfter10Seconds) {
  sessionReplies(server, [](Peer& peer, const std::string&) {
    peer.sendText(R"({"type":"connected","width":1920,"height":1080})");
  });
  ReruvozovidConnectionService service;
  watch(service);
  double start = nowMs();
  auto task = service.connect(params());
  // The "connected" message moves the state but is not the acceptance: isConnected stays false and
  // the 10 second timer keeps running. A caller that looks at the state alone would think the link
  // was up.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return service.state() == "connected"; }, 5000));
  EXPECT_FALSE(service.isConnected());
  EXPECT_EQ(failureOf(task), "Connection timeout: Please check server address and network");
  EXPECT_GE(nowMs() - start, 9900);
  EXPECT_EQ(service.state(), "failed");
  EXPECT_TRUE(types().empty()) << "\"connected\" is not forwarded";
}

TEST_F(Signalling, SessionClosedBeforeAcceptanceWaitsForTheTimeout) {
  sessionReplies(server, [](Peer& peer, const std::string&) { peer.close(); });
  ReruvozovidConnectionService service;
  watch(service);
  auto task = service.connect(params());
  // A clean close before acceptance changes the state but does not finish the connect task, which
  // still runs to its timeout. A socket error at the same point ends it at once and broadcasts a
  // reason; here none is broadcast.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return service.state() == "disconnected"; }, 5000));
  EXPECT_EQ(failureOf(task), "Connection timeout: Please check server address and network");
  EXPECT_TRUE(reasons.empty());
}

// ---- trust -----------------------------------------------------------------

TEST_F(Signalling, CertificateNotTrustedBySystemOrWrongCaFailsAndThePrivateCaAdmitsIt) {
  routeStandardLogin(server);
  struct Case {
    std::string ca;
    bool connects;
  };
  // The server and its certificate stay the same throughout, and only the CA setting changes. A
  // fresh service is made after each change, so nothing from the previous attempt can carry over.
  for (const auto& c : {Case{"", false}, Case{testCertificates("other").caFile, false},
                        Case{testCertificates().caFile, true}}) {
    StreamingSettings::setPrivateCaFile(c.ca);
    ReruvozovidConnectionService service;
    auto task = service.connect(params());
    std::string failure = failureOf(task);
    if (c.connects) {
      EXPECT_EQ(failure, "") << c.ca;
      EXPECT_TRUE(service.isConnected());
    } else {
      EXPECT_NE(failure, "") << c.ca;
      // The text has to name the certificate, so that a failure for some unrelated reason does not
      // pass as a trust failure.
      EXPECT_NE(failure.find("TLS certificate"), std::string::npos) << failure;
      EXPECT_EQ(service.state(), "failed");
    }
  }
}

TEST_F(Signalling, AnUnusablePrivateCaSettingFailsInsteadOfTrustingAnything) {
  routeStandardLogin(server);
  for (std::string ca : {std::string("relative/ca.pem"), std::string("/nonexistent/ca.pem")}) {
    StreamingSettings::setPrivateCaFile(ca);
    ReruvozovidConnectionService service;
    auto task = service.connect(params());
    std::string failure = failureOf(task);
    EXPECT_NE(failure.find(ca), std::string::npos) << failure;
    // The CA setting is checked before a connection is opened. A relative path and a missing file
    // both stop there, with the path in the error text, and there is no fallback to other trust.
    EXPECT_TRUE(server.peers().empty()) << "nothing reached the server";
  }
}

// ---- the link after acceptance ---------------------------------------------

class Accepted : public Signalling {
 protected:
  // The base SetUp must come first, because connect needs the CA setting. Watching starts before
  // connect, so the acceptance is recorded and then cleared at the end: index 0 is the first
  // message after it. A failed assertion here makes GoogleTest skip the test body.
  void SetUp() override {
    Signalling::SetUp();
    routeStandardLogin(server);
    watch(service);
    auto task = service.connect(params());
    ASSERT_EQ(failureOf(task), "");
    session = server.lastPeer("/ws/session");
    ASSERT_TRUE(session);
    messages.clear();
  }
  // The next forwarded message (waits for it).
  std::optional<Json> next(size_t index, int timeoutMs = 3000) {
    // The index counts from zero, so next(3) waits until four messages have arrived. Null means
    // the wait ran out.
    if (!toolkit::runLoopUntil([&] { return messages.size() > index; }, timeoutMs)) return std::nullopt;
    return messages[index];
  }
  ReruvozovidConnectionService service;
  std::shared_ptr<Peer> session;
};

TEST_F(Accepted, ServerMessagesAreForwardedOrConsumedByType) {
  // Five messages go in and four come out. "connected" is consumed by the service even after
  // acceptance, while an "error" from the server is forwarded like ordinary traffic and does not
  // end the link.
  session->sendText(R"({"type":"offer","sdp":"v=0"})");
  session->sendText(R"({"type":"connected","width":1280,"height":720})");
  session->sendText(R"({"type":"multi_clipboard_set","clipboards":{},"message_id":"m1"})");
  session->sendText(R"({"type":"info_response","cpu_usage":1})");
  session->sendText(R"({"type":"error","message":"boom","code":"E1"})");
  ASSERT_TRUE(next(3));
  EXPECT_EQ(types(), (std::vector<std::string>{"offer", "multi_clipboard_set", "info_response", "error"}));
  EXPECT_EQ(messages[0].dump(), R"({"type":"offer","sdp":"v=0"})") << "members keep their order";
}

TEST_F(Accepted, BinaryFrameIsReadOneCharacterPerByte) {
  std::string ice = R"({"type":"ice","candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host","mline_index":0})";
  session->sendBinary(ice);
  session->sendText(ice);
  // "é" as one byte 0xE9 (Latin-1) reaches the stream as the character é.
  session->sendBinary(std::string("{\"type\":\"x\",\"v\":\"\xe9\"}"));
  ASSERT_TRUE(next(2));
  EXPECT_EQ(messages[0], messages[1]);
  EXPECT_EQ(messages[2]["v"], "\xc3\xa9");
}

TEST_F(Accepted, MalformedFramesAreDroppedAndTheLinkGoesOn) {
  LogCapture log;
  session->sendText("{\"type\":\"offer\"");  // cut short
  session->sendText("[\"not\",\"an object\"]");
  session->sendBinary(std::string("\x00\xff\x10", 3));
  // Well-formed, but nested deep enough to run a recursive parser's stack out.
  session->sendText("{\"type\":" + std::string(60000, '[') + std::string(60000, ']') + "}");
  // This valid message is the marker: frames are handled in order, so once it arrives the four bad
  // ones before it have been dealt with and the drops can be counted.
  session->sendText(R"({"type":"ice","candidate":"c","mline_index":0})");
  ASSERT_TRUE(next(0));
  EXPECT_EQ(types(), std::vector<std::string>{"ice"});
  EXPECT_EQ(service.state(), "connected");
  int drops = 0;
  for (const auto& l : log.logLines()) drops += l == "RERUVOzovid: Failed to handle message";
  EXPECT_EQ(drops, 4);
}

TEST_F(Accepted, CleanCloseByTheServerBroadcastsNothing) {
  session->close();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return service.state() == "disconnected"; }, 3000));
  EXPECT_FALSE(service.isConnected());
  // Absence can't be waited for, so the loop runs a little longer to give a late broadcast the
  // chance to show up.
  toolkit::runLoopFor(100);
  EXPECT_TRUE(reasons.empty());
}

TEST_F(Accepted, SocketErrorBroadcastsErrorAndTheCloseAfterItUnexpected) {
  session->sendRaw(kBadFrame);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !reasons.empty(); }, 3000));
  EXPECT_EQ(reasons[0], DisconnectReason::error);
  // One fault gives two broadcasts in a fixed order: error when the socket reports it, then
  // unexpected when the socket closes. Listeners must cope with both.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return reasons.size() == 2; }, 5000));
  EXPECT_EQ(reasons[1], DisconnectReason::unexpected);
  EXPECT_EQ(service.state(), "disconnected");
  EXPECT_FALSE(service.isConnected());
  EXPECT_NE(service.errorMessage(), "");
}

TEST_F(Accepted, SocketErrorLeavesIsConnectedUntilTheClose) {
  bool sawFailedWhileConnected = false;
  // The state "failed" with isConnected still true lasts only from the error to the close, so it
  // is caught from inside the notification. Checking after the loop has run would miss it.
  auto l = service.addListener([&] {
    if (service.state() == "failed" && service.isConnected()) sawFailedWhileConnected = true;
  });
  session->sendRaw(kBadFrame);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return reasons.size() == 2; }, 5000));
  EXPECT_TRUE(sawFailedWhileConnected);
}

TEST_F(Accepted, RejectionAfterAcceptanceFailsTheStateButKeepsIsConnected) {
  session->sendText(R"({"type":"connection_rejected","reason":"kicked"})");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return service.state() == "failed"; }, 3000));
  // The rejection touches the state and the error text but not the link itself, so "failed" and
  // isConnected can hold together for as long as the socket stays open.
  EXPECT_TRUE(service.isConnected());
  EXPECT_EQ(service.errorMessage(), "kicked");
  EXPECT_TRUE(messages.empty()) << "not forwarded";
}

TEST_F(Accepted, SendMessageWritesCompactJsonAndDisconnectEndsTheLinkQuietly) {
  Json ping{{"type", "ping"}, {"timestamp", 1718000000123LL}};
  service.sendMessage(ping);
  // The connect request is already the first entry in received, so the ping is the second. Its
  // timestamp does not fit in 32 bits and must come through as a plain integer.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return session->received.size() == 2; }, 3000));
  EXPECT_EQ(session->received[1], R"({"type":"ping","timestamp":1718000000123})");

  auto task = service.disconnect();
  ASSERT_EQ(failureOf(task), "");
  EXPECT_EQ(service.state(), "disconnected");
  EXPECT_FALSE(service.isConnected());
  EXPECT_TRUE(reasons.empty());
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return session->closed; }, 3000));

  LogCapture log;
  // Sending after a disconnect logs a warning and returns without throwing, and the server's count
  // stays at two.
  service.sendMessage(ping);
  EXPECT_TRUE(log.contains("RERUVOzovid: WebSocket not connected, cannot send message"));
  EXPECT_EQ(session->received.size(), 2u);
}

TEST_F(Accepted, AfterDisposeNothingIsBroadcastOrNotified) {
  int before = notifications;
  service.dispose();
  // The peer still sends a message and a bad frame after dispose, which would normally cause a
  // forward, an error broadcast and notifications. None of the three may reach the listeners,
  // although their subscriptions still exist.
  session->sendText(R"({"type":"offer","sdp":"x"})");
  session->sendRaw(kBadFrame);
  toolkit::runLoopFor(500);
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(reasons.empty());
  EXPECT_EQ(notifications, before);
}

TEST_F(Signalling, SendMessageBeforePhaseTwoOnlyWarns) {
  ReruvozovidConnectionService service;
  LogCapture log;
  service.sendMessage(Json{{"type", "ping"}});
  EXPECT_TRUE(log.contains("RERUVOzovid: WebSocket not connected, cannot send message"));
}

TEST_F(Signalling, ASecondConnectWhileTheFirstRunsReturnsAtOnce) {
  routeStandardLogin(server);
  ReruvozovidConnectionService service;
  auto first = service.connect(params());
  auto second = service.connect(params());
  // The second call finishes without an error while the first is still under way, so its success
  // does not mean the link is up. The login count below confirms that it opened no socket of its
  // own.
  EXPECT_TRUE(second.done());
  EXPECT_EQ(failureOf(second), "");
  EXPECT_EQ(failureOf(first), "");
  int logins = 0;
  for (const auto& p : server.peers()) logins += p->path == "/ws/connect";
  EXPECT_EQ(logins, 1);
}

TEST_F(Signalling, DestroyingTheServiceMidLoginEndsItsWaitQuietly) {
  server.route("/ws/connect", [](Peer&, const std::string&) {});
  // The task lives outside the inner scope so that it outlasts the service it was started on. The
  // short extra loop run lets the login get as far as waiting for an answer before the service is
  // destroyed.
  std::optional<toolkit::Task<void>> task;
  {
    ReruvozovidConnectionService service;
    task.emplace(service.connect(params()));
    ASSERT_TRUE(toolkit::runLoopUntil([&] { return !server.peers().empty(); }, 3000));
    toolkit::runLoopFor(100);
  }
  // Three seconds is far below the 30 second login timeout, so finishing in time shows that the
  // destructor released the waiting coroutine.
  EXPECT_TRUE(finish(*task, 3000));
}

// ---- what the log may not show ---------------------------------------------

TEST_F(Signalling, NoLogLineCarriesTurnCredentialsOrTheSessionQuery) {
  routeStandardLogin(server, "/", "/ws/session?token=SESSION-SECRET", "/ws/session");
  LogCapture log;
  ReruvozovidConnectionService service;
  auto p = params();
  p.password = "LOGIN-SECRET";
  p.useTurn = true;
  // A list entry can carry its own user and password after "#" signs. The entry must reach the
  // server whole, while the log may keep just the address in front of the first "#".
  p.turnServers = std::vector<std::string>{"turn.example:3478#ENTRY-USER#ENTRY-SECRET", "10.1.1.1"};
  p.turnuser = "TURN-USER";
  p.turnpassword = "TURN-SECRET";
  auto task = service.connect(p);
  ASSERT_EQ(failureOf(task), "");
  auto session = server.lastPeer("/ws/session");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->query, "token=SESSION-SECRET");
  ASSERT_EQ(session->received.size(), 1u);
  EXPECT_NE(session->received[0].find("ENTRY-SECRET"), std::string::npos) << "the server gets them";
  EXPECT_NE(session->received[0].find("TURN-SECRET"), std::string::npos);

  std::string text = log.text();
  // These two checks make sure the parameters were logged at all, with the address still readable.
  // Without them the search for secrets would also pass on an empty log.
  EXPECT_NE(text.find("RERUVOzovid: Connection params: "), std::string::npos);
  EXPECT_NE(text.find("turn.example:3478"), std::string::npos);
  for (const char* secret : {"SESSION-SECRET", "ENTRY-USER", "ENTRY-SECRET", "TURN-USER", "TURN-SECRET", "LOGIN-SECRET"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
}

}  // namespace
