// The devserver's streaming server, driven as the client drives it: both
// login phases over WSS with the test CA, a webrtcbin answerer on loopback,
// the data channel both ways, the recorded messages and every failure the
// controls can stage.

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "answerer.h"
#include "devserver/streaming/frame_stamp.h"
#include "devserver_harness.h"
#include "loop.h"
#include "wss_client.h"

using devtest::Json;
using nlohmann::ordered_json;
using streamtest::Answerer;
using streamtest::runFor;
using streamtest::runUntil;
using streamtest::WssClient;

namespace {

// Set only while the Streaming suite runs. The helpers below use it as their default argument,
// which is evaluated at each call, so tests outside that fixture have to pass their own server.
devtest::DevServer* gServer = nullptr;

std::string postRequest(const std::string& user, const std::string& password) {
  // ordered_json keeps the members as written, type first, where plain Json would sort them by
  // name.
  return ordered_json{{"type", "post_request"},
                      {"connection_type", "host"},
                      {"vm_uuid", nullptr},
                      {"auth", {{"username", user}, {"password", password}}}}
      .dump();
}

// The connect request exactly as the client writes it without TURN settings.
const std::string kConnectRequest =
    R"({"type":"connect_request","connection_type":"host","vm_uuid":null,)"
    R"("client_info":{"client_type":"gtk","platform":"linux","version":"1.0.0","video_codecs":["h264"]},)"
    R"("auth":null,"connection_params":{"video_bitrate":10,)"
    R"("turn":{"useTurn":false,"turnServers":["0.0.0.0"],"turnuser":"administrator","turnpassword":"zelvutoq"}}})";

std::string wss(const std::string& path, const devtest::DevServer& server = *gServer) {
  return "wss://127.0.0.1:" + std::to_string(server.port) + path;
}

// The session URL as the client joins it: the login path normalised to end
// in "/", whose last character goes when ws_url begins with "/".
std::string sessionUrl(std::string path, const std::string& wsUrl, const devtest::DevServer& server = *gServer) {
  // With path "/ws", both "/ws/session/ab" and "ws/session/ab" lead to "/ws/ws/session/ab"; with
  // path "/", both lead to "/ws/session/ab". The slash is never doubled and never lost.
  if (path.empty() || path.back() != '/') path += "/";
  if (!wsUrl.empty() && wsUrl.front() == '/') path.pop_back();
  return wss(path + wsUrl, server);
}

Json frameJson(const streamtest::Frame& f) {
  // Parsing without exceptions lets a frame that is no JSON fail the test with its bytes in the
  // message.
  Json j = Json::parse(f.bytes, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << f.bytes;
  return j;
}

// Phase 1 on `path` ("/" or "/ws"); answers ws_url.
std::string login(const std::string& path, const std::string& user = "administrator",
                  const std::string& password = "wuvq", const devtest::DevServer& server = *gServer) {
  // "/ws" leads to "/ws/ws/connect" and "/" to "/ws/connect". The path must not be empty, since
  // back() is undefined on an empty string.
  std::string normal = path.back() == '/' ? path : path + "/";
  WssClient socket(wss(normal + "ws/connect", server), server.caFile);
  EXPECT_TRUE(socket.isOpen()) << socket.error;
  socket.send(postRequest(user, password));
  EXPECT_TRUE(socket.waitFrames(1));
  // ASSERT cannot be used in a function that returns a value, so a missing answer is recorded
  // above and shows here as an empty URL.
  if (socket.frames.empty()) return "";
  Json answer = frameJson(socket.frames[0]);
  EXPECT_EQ(answer.value("success", false), true) << socket.frames[0].bytes;
  return answer.value("ws_url", "");
}

// Both phases with the default account; the session socket has sent its
// connect request.
std::unique_ptr<WssClient> openSession(const std::string& path = "/ws", const devtest::DevServer& server = *gServer,
                                       const std::string& user = "administrator", const std::string& password = "wuvq") {
  std::string wsUrl = login(path, user, password, server);
  // The result is never null: a socket that did not open is recorded as a failure and returned all
  // the same, so callers dereference it unchecked.
  auto session = std::make_unique<WssClient>(sessionUrl(path, wsUrl, server), server.caFile);
  EXPECT_TRUE(session->isOpen()) << session->error;
  session->send(kConnectRequest);
  return session;
}

// `query` is appended as it stands and has to bring its own "?", as in "?channel=data". Without it
// the messages of all channels come back.
Json messages(const std::string& query = "") {
  return gServer->ctl("GET", "/control/streaming/messages" + query)["messages"];
}

// The tests share one server, and the reset before each keeps scripted actions, settings and
// recorded messages out of the next. Session numbers start again too, which is why tests can name
// s1.
class Streaming : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gServer = new devtest::DevServer(); }
  static void TearDownTestSuite() {
    delete gServer;
    gServer = nullptr;
  }
  void SetUp() override { gServer->ctl("POST", "/control/streaming/reset"); }
};

TEST_F(Streaming, LoginWithTheMintedStreamingLoginIsByteExactAndServesOnce) {
  // The account comes from the application's API here: a token first, then the configuration of
  // one VM, which carries the user and password for streaming.
  std::string token = gServer->login();
  Json config = gServer->api("GET", "/api/v1/vms/107/config?connectType=orvik", std::nullopt, token).json();
  const Json& data = config["data"];
  ASSERT_EQ(data["ip"], "127.0.0.1");
  ASSERT_EQ(data["proxy"], "/ws");
  std::string user = data["pool"]["pool"]["orvik"]["user"];
  std::string pass = data["pool"]["pool"]["orvik"]["pass"];

  // Path "/ws", normalised "/ws/": the login socket is "/ws/" + "ws/connect".
  WssClient socket(wss("/ws/ws/connect"), gServer->caFile);
  ASSERT_TRUE(socket.isOpen()) << socket.error;
  const std::string request = postRequest(user, pass);
  socket.send(request);
  ASSERT_TRUE(socket.waitFrames(1));
  EXPECT_FALSE(socket.frames[0].binary);
  // The session id changes with each login, so a pattern stands in for it. The order of the
  // members and the lack of spaces are still fixed.
  EXPECT_TRUE(std::regex_match(socket.frames[0].bytes,
                               std::regex(R"(\{"type":"request_info","success":true,"ws_url":"/ws/session/[0-9a-f]{32}"\})")))
      << socket.frames[0].bytes;

  Json recorded = messages("?channel=login");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["text"], request);
  EXPECT_EQ(recorded[0]["peer"], "l1");

  // The same bytes once more on a new socket: the minted login is spent, and its refusal reads
  // like that of a wrong password.
  WssClient again(wss("/ws/ws/connect"), gServer->caFile);
  again.send(request);
  ASSERT_TRUE(again.waitFrames(1));
  EXPECT_EQ(again.frames[0].bytes, R"({"type":"request_info","success":false,"error":"Invalid username or password"})");
}

TEST_F(Streaming, SessionPhaseAcceptsTheConnectRequestAndOffersMedia) {
  std::string wsUrl = login("/");
  WssClient session(sessionUrl("/", wsUrl), gServer->caFile);
  ASSERT_TRUE(session.isOpen()) << session.error;
  session.send(kConnectRequest);
  // The third frame is the offer, which gets a longer limit than the two fixed answers before it.
  ASSERT_TRUE(session.waitFrames(3, 10000));
  EXPECT_EQ(session.frames[0].bytes, R"({"type":"connection_accepted","session_id":"s1"})");
  EXPECT_EQ(session.frames[1].bytes, R"({"type":"connected","width":640,"height":360})");
  Json offer = frameJson(session.frames[2]);
  ASSERT_EQ(offer["type"], "offer");
  const std::string sdp = offer["sdp"];
  // Parts are searched for because the rest of an SDP, such as credentials and fingerprints,
  // differs from run to run.
  for (const char* part : {"m=video", "H264", "m=audio", "OPUS", "m=application", "a=sendonly"})
    EXPECT_NE(sdp.find(part), std::string::npos) << part << " missing from\n" << sdp;

  Json recorded = messages("?channel=session");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["text"], kConnectRequest);

  // What the controls show of the request: no TURN password.
  Json s = gServer->ctl("GET", "/control/streaming/sessions/current")["session"];
  EXPECT_EQ(s["phase"], "accepted");
  // The request asked for 10 and the session shows 10000, a factor of 1000. The bitrate control
  // takes the larger form directly.
  EXPECT_EQ(s["bitrate"], 10000);
  EXPECT_EQ(s["clientInfo"]["client_type"], "gtk");
  EXPECT_FALSE(s["turn"].contains("turnpassword"));
  // The whole dump is searched as well, since the password could turn up under another member.
  EXPECT_EQ(s.dump().find("zelvutoq"), std::string::npos);
}

TEST_F(Streaming, SessionUrlIsReadRelativeToTheLoginPath) {
  struct Case {
    const char* path;
    bool relative;
  };
  // The last case is the one where the slash added to "/ws" has to stay; with an absolute URL the
  // added slash goes again.
  for (Case c : {Case{"/", false}, Case{"/ws", false}, Case{"/ws/", true}, Case{"/ws", true}}) {
    SCOPED_TRACE(std::string(c.path) + (c.relative ? " relative" : " absolute"));
    // Each round starts afresh, so that neither an action nor a session of the round before
    // decides this one.
    gServer->ctl("POST", "/control/streaming/reset");
    if (c.relative) gServer->ctl("POST", "/control/streaming/login", Json{{"action", "relative_ws_url"}});
    std::string wsUrl = login(c.path);
    // Checks that the scripted form really came back; otherwise a relative round would silently
    // repeat the absolute one.
    EXPECT_EQ(wsUrl.front() == '/', !c.relative) << wsUrl;
    WssClient session(sessionUrl(c.path, wsUrl), gServer->caFile);
    ASSERT_TRUE(session.isOpen()) << session.error;
    session.send(kConnectRequest);
    ASSERT_TRUE(session.waitFrames(1));
    EXPECT_EQ(frameJson(session.frames[0])["type"], "connection_accepted");
  }
  // A URL joined another way, here without the login path, names no session.
  std::string wsUrl = login("/ws");
  // The right address repeats the prefix, "/ws" followed by "/ws/session/...". Used bare, the URL
  // lacks the first "/ws".
  WssClient wrong(wss(wsUrl), gServer->caFile);
  EXPECT_FALSE(wrong.isOpen());
  EXPECT_EQ(wrong.status, 404u);
}

TEST_F(Streaming, SessionUrlOpensOnce) {
  std::string wsUrl = login("/ws");
  WssClient first(sessionUrl("/ws", wsUrl), gServer->caFile);
  ASSERT_TRUE(first.isOpen()) << first.error;
  // `first` is still connected at this point. Its handshake has used the URL up, so a second one
  // gets 404 like an address that names no session.
  WssClient second(sessionUrl("/ws", wsUrl), gServer->caFile);
  EXPECT_FALSE(second.isOpen());
  EXPECT_EQ(second.status, 404u);
}

// What the client can see of a failure: a frame, silence on a socket that stays open, an error on
// the socket, or a handshake turned down with 403.
enum class Expect { frame, nothing, socketError, refusedHandshake };

// One row of the login table. `control` is posted before the socket connects, `send` goes out once
// it is open, and `frame` counts only with Expect::frame.
struct LoginCase {
  const char* name;
  Json control;  // null: none
  std::string send;
  Expect expect;
  std::string frame = "";
};

TEST_F(Streaming, LoginFailuresReachTheClientAsTheyWouldFromARealServer) {
  const std::string good = postRequest("administrator", "wuvq");
  const std::vector<LoginCase> cases = {
      {"wrong password", nullptr, postRequest("administrator", "nope"), Expect::frame,
       R"({"type":"request_info","success":false,"error":"Invalid username or password"})"},
      {"refused with an error", Json{{"action", "refuse"}, {"error", "Account locked"}}, good, Expect::frame,
       R"({"type":"request_info","success":false,"error":"Account locked"})"},
      {"refused without an error", Json{{"action", "refuse"}}, good, Expect::frame,
       R"({"type":"request_info","success":false})"},
      {"no ws_url", Json{{"action", "missing_ws_url"}}, good, Expect::frame, R"({"type":"request_info","success":true})"},
      {"answer not JSON", Json{{"action", "not_json"}}, good, Expect::frame, "this is not JSON"},
      {"no request_info", Json{{"action", "silent"}}, good, Expect::nothing},
      {"socket error", Json{{"action", "socket_error"}}, good, Expect::socketError},
      {"handshake refused", Json{{"action", "refuse_upgrade"}}, good, Expect::refusedHandshake},
      {"request not JSON", nullptr, "{oops", Expect::frame,
       R"({"type":"request_info","success":false,"error":"Malformed post_request: not JSON"})"},
      {"request without auth", nullptr, R"({"type":"post_request","connection_type":"host","vm_uuid":null})",
       Expect::frame,
       R"({"type":"request_info","success":false,"error":"Malformed post_request: auth.username and auth.password must be strings"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gServer->ctl("POST", "/control/streaming/reset");
    // Has to come before the socket is made, because refuse_upgrade acts on the handshake itself.
    if (!c.control.is_null()) gServer->ctl("POST", "/control/streaming/login", c.control);
    WssClient socket(wss("/ws/ws/connect"), gServer->caFile);
    if (c.expect == Expect::refusedHandshake) {
      EXPECT_FALSE(socket.isOpen());
      EXPECT_EQ(socket.status, 403u);
      // Nothing was sent on this socket, so the check of the recorded message at the end does not
      // apply.
      continue;
    }
    ASSERT_TRUE(socket.isOpen()) << socket.error;
    socket.send(c.send);
    switch (c.expect) {
      case Expect::frame:
        ASSERT_TRUE(socket.waitFrames(1));
        EXPECT_EQ(socket.frames[0].bytes, c.frame);
        break;
      case Expect::nothing:
        // Silence can be shown only by waiting it out. That the socket is still open afterwards
        // tells a server that says nothing from one that hung up.
        runFor(1000);
        EXPECT_TRUE(socket.frames.empty());
        EXPECT_TRUE(socket.isOpen());
        break;
      case Expect::socketError:
        EXPECT_TRUE(runUntil([&] { return !socket.errors.empty(); }, 5000));
        EXPECT_TRUE(socket.frames.empty());
        break;
      // refusedHandshake has left through the `continue` above and does not get here.
      default:
        break;
    }
    // The request is on record whatever became of it, also when the server stayed silent, failed
    // the socket or could not parse the text.
    Json recorded = messages("?channel=login");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["text"], c.send);
  }
}

// The counterpart of LoginCase for the second phase. `frames` is the complete list expected, so an
// empty one means that no frame may arrive.
struct SessionCase {
  const char* name;
  Json control;
  std::string send;
  Expect expect;
  std::vector<std::string> frames = {};
};

TEST_F(Streaming, SessionFailuresBeforeAcceptance) {
  std::string badBitrate = kConnectRequest;
  // 18 is the length of the replaced text: 15 for the quoted name, 1 for the colon, 2 for the
  // digits. 0 lies just under the allowed range of 1 to 100. If the text were not found, replace
  // would throw std::out_of_range.
  badBitrate.replace(badBitrate.find("\"video_bitrate\":10"), 18, "\"video_bitrate\":0");
  const std::vector<SessionCase> cases = {
      {"rejected with a reason", Json{{"action", "reject"}, {"reason", "Desktop busy"}}, kConnectRequest, Expect::frame,
       {R"({"type":"connection_rejected","reason":"Desktop busy"})"}},
      {"rejected without a reason", Json{{"action", "reject"}}, kConnectRequest, Expect::frame,
       {R"({"type":"connection_rejected"})"}},
      {"connected but never accepted", Json{{"action", "connected_only"}}, kConnectRequest, Expect::frame,
       {R"({"type":"connected","width":640,"height":360})"}},
      {"no acceptance", Json{{"action", "silent"}}, kConnectRequest, Expect::nothing},
      {"socket error", Json{{"action", "socket_error"}}, kConnectRequest, Expect::socketError},
      {"handshake refused", Json{{"action", "refuse_upgrade"}}, kConnectRequest, Expect::refusedHandshake},
      {"malformed connect_request", nullptr, badBitrate, Expect::frame,
       {R"({"type":"connection_rejected","reason":"Malformed connect_request: connection_params.video_bitrate must be an integer from 1 to 100"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gServer->ctl("POST", "/control/streaming/reset");
    // In place before the session socket connects, so that an action on the handshake can take
    // effect.
    if (!c.control.is_null()) gServer->ctl("POST", "/control/streaming/session", c.control);
    std::string wsUrl = login("/ws");
    WssClient session(sessionUrl("/ws", wsUrl), gServer->caFile);
    if (c.expect == Expect::refusedHandshake) {
      EXPECT_FALSE(session.isOpen());
      EXPECT_EQ(session.status, 403u);
      continue;
    }
    ASSERT_TRUE(session.isOpen()) << session.error;
    session.send(c.send);
    if (c.expect == Expect::frame) {
      ASSERT_TRUE(session.waitFrames(c.frames.size()));
    }
    if (c.expect == Expect::socketError) {
      EXPECT_TRUE(runUntil([&] { return !session.errors.empty(); }, 5000));
    }
    // Nothing more follows: no acceptance, no offer.
    runFor(c.expect == Expect::nothing ? 1000 : 500);
    // Counted after the quiet time, so that a surplus frame is noticed too. It is an ASSERT
    // because the loop below indexes both lists with one counter.
    ASSERT_EQ(session.frames.size(), c.frames.size());
    for (size_t i = 0; i < c.frames.size(); ++i) EXPECT_EQ(session.frames[i].bytes, c.frames[i]);
    // Left open after a rejection: a close on its heels would reach the
    // client before it has read the reason.
    if (c.expect != Expect::socketError) {
      EXPECT_TRUE(session.isOpen());
    }
    // The reset at the top of the round starts the numbering again, so the session is s1 in every
    // round.
    EXPECT_NE(gServer->ctl("GET", "/control/streaming/sessions/s1")["session"]["phase"], "accepted");
  }
}

TEST_F(Streaming, SessionClosedCleanlyBeforeAcceptance) {
  gServer->ctl("POST", "/control/streaming/session", Json{{"action", "close"}});
  auto session = openSession();
  ASSERT_TRUE(session->waitClosed());
  // 1000 is WebSocket's code for a normal closure; with no frame and no error beside it, the
  // client learns nothing but that the server has closed.
  EXPECT_EQ(session->closeCode, 1000);
  EXPECT_TRUE(session->frames.empty());
  EXPECT_TRUE(session->errors.empty());
}

TEST_F(Streaming, SessionEndsAfterAcceptance) {
  struct Case {
    const char* name;
    const char* path;
    Json body;
  };
  // `path` is the last part of the control's address, and the branches below also pick their
  // checks by it.
  for (const Case& c : {Case{"clean close", "close", Json::object()}, Case{"socket error", "socket-error", Json::object()},
                        Case{"rejected late", "reject", Json{{"reason", "Maintenance"}}}}) {
    SCOPED_TRACE(c.name);
    gServer->ctl("POST", "/control/streaming/reset");
    // Without an offer the socket is quiet after its first two frames, so the late rejection is
    // sure to be frames[2].
    gServer->ctl("POST", "/control/streaming/session", Json{{"action", "no_offer"}});
    auto session = openSession();
    ASSERT_TRUE(session->waitFrames(2));
    ASSERT_EQ(frameJson(session->frames[0])["type"], "connection_accepted");
    gServer->ctl("POST", std::string("/control/streaming/sessions/current/") + c.path, c.body);
    if (std::string(c.path) == "close") {
      ASSERT_TRUE(session->waitClosed());
      EXPECT_EQ(session->closeCode, 1000);
      EXPECT_TRUE(session->errors.empty());
    } else if (std::string(c.path) == "socket-error") {
      EXPECT_TRUE(runUntil([&] { return !session->errors.empty(); }, 5000));
    } else {
      ASSERT_TRUE(session->waitFrames(3));
      EXPECT_EQ(session->frames[2].bytes, R"({"type":"connection_rejected","reason":"Maintenance"})");
    }
  }
}

TEST_F(Streaming, MalformedMessagesGetAClearAnswerOrAreDropped) {
  gServer->ctl("POST", "/control/streaming/session", Json{{"action", "no_data_channel"}});
  auto session = openSession();
  // Waits for the offer, so that the garbage answer further down comes in reply to one.
  ASSERT_TRUE(session->waitFrames(3, 10000));
  size_t before = session->frames.size();
  session->send("not json at all");
  session->send(R"({"type":"ice","candidate":7})");
  session->send(R"({"type":"answer","sdp":"garbage"})");
  ASSERT_TRUE(runUntil(
      [&] {
        // ICE candidates may arrive in between, so the error is searched for among everything
        // received since `before`.
        for (size_t i = before; i < session->frames.size(); ++i)
          if (frameJson(session->frames[i])["type"] == "error") return true;
        return false;
      },
      5000));
  Json error;
  // Keeps the last error of the batch, which belongs to the answer, the last of the three messages
  // sent.
  for (size_t i = before; i < session->frames.size(); ++i)
    if (Json j = frameJson(session->frames[i]); j["type"] == "error") error = j;
  EXPECT_EQ(error.dump(), Json({{"code", "bad_answer"},
                                {"message", "Malformed answer: the answer is not an SDP description with media"},
                                {"type", "error"}})
                              .dump());
  // All three are on the record, and the session goes on.
  EXPECT_EQ(messages("?channel=session").size(), 4u);
  EXPECT_TRUE(session->isOpen());
  EXPECT_EQ(gServer->ctl("GET", "/control/streaming/sessions/s1")["session"]["phase"], "accepted");
}

// A whole session: the signalling relayed between the socket and the
// answerer as the client's provider relays it.
class MediaSession {
 public:
  explicit MediaSession(const devtest::DevServer& server = *gServer, const std::string& user = "administrator",
                        const std::string& password = "wuvq")
      : socket(openSession("/ws", server, user, password)) {}

  // One round of relaying; used inside every wait.
  void relay() {
    // `seen`, `candidatesSent` and `answerSent` remember what has been passed on, so relay() can
    // run any number of times and hands over each item once.
    for (; seen < socket->frames.size(); ++seen) {
      Json m = frameJson(socket->frames[seen]);
      if (m["type"] == "offer")
        answerer.takeOffer(m["sdp"]);
      else if (m["type"] == "ice")
        answerer.addCandidate(m["mline_index"], m["candidate"]);
      else
        others.push_back(m);
    }
    // The answer turns up some rounds after the offer was taken. Within a round it goes out ahead
    // of the local candidates.
    if (!answerer.answer.empty() && !answerSent) {
      socket->send(ordered_json{{"type", "answer"}, {"sdp", answerer.answer}}.dump());
      answerSent = true;
    }
    for (; candidatesSent < answerer.candidates.size(); ++candidatesSent) {
      const auto& c = answerer.candidates[candidatesSent];
      socket->send(ordered_json{{"type", "ice"}, {"candidate", c.text}, {"mline_index", c.mline}}.dump());
    }
  }

  bool wait(const std::function<bool()>& done, int ms = 10000) {
    // Relaying is part of the condition: without it the offer would sit unread in the socket's
    // frames, and no wait for a channel or a picture could end.
    return runUntil(
        [&] {
          relay();
          return done();
        },
        ms);
  }

  // The size is checked first, so this can be asked before the server's channel has arrived.
  bool channelOpen(size_t i) const { return answerer.channels.size() > i && answerer.channels[i].state == "open"; }

  // Waits for the next text on channel `i` after the `n` already read.
  std::optional<Json> nextText(size_t i, size_t& n, int ms = 5000) {
    if (!wait([&] { return answerer.channels.size() > i && answerer.channels[i].texts.size() > n; }, ms))
      return std::nullopt;
    // `n` moves on only when a text was read, so a timeout leaves it as it was, and after a
    // success the raw text is at texts[n - 1]. The text has to be JSON, since parse throws on
    // anything else.
    return Json::parse(answerer.channels[i].texts[n++]);
  }

  // Declared before `answerer`, so it is destroyed after it.
  std::unique_ptr<WssClient> socket;
  Answerer answerer;
  std::vector<Json> others;
  size_t seen = 0;
  size_t candidatesSent = 0;
  bool answerSent = false;
};

// The PNG's size, or 0 x 0 when it is no PNG.
std::pair<int, int> pngSize(const std::string& base64) {
  gsize n = 0;
  guchar* bytes = g_base64_decode(base64.c_str(), &n);
  // libpng's simplified interface wants the structure zeroed and its version set before the first
  // call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  std::pair<int, int> size{0, 0};
  // Reads the header only, which is enough for the size. When it fails, `size` keeps its 0 x 0.
  if (png_image_begin_read_from_memory(&image, bytes, n))
    size = {static_cast<int>(image.width), static_cast<int>(image.height)};
  png_image_free(&image);
  g_free(bytes);
  return size;
}

TEST_F(Streaming, WholeSessionStreamsAndTalksOnTheDataChannel) {
  // The constructor logs in and sends the connect request. The wait below then carries the whole
  // signalling, from the offer to the open channel.
  MediaSession m;
  ASSERT_TRUE(m.wait([&] { return m.channelOpen(0); })) << "data channel did not open";
  EXPECT_EQ(m.answerer.channels[0].label, "input");
  // Counts the texts taken from channel 0 through the whole test: nextText() hands them out one by
  // one, and texts[read - 1] is the raw form of the latest.
  size_t read = 0;

  // A real desktop shows its pointer at once.
  auto cursor = m.nextText(0, read);
  ASSERT_TRUE(cursor);
  EXPECT_EQ((*cursor)["type"], "cursor");
  EXPECT_EQ((*cursor)["serial"], 1);
  EXPECT_EQ((*cursor)["hotspot"], Json({{"x", 0}, {"y", 0}}));
  EXPECT_EQ((*cursor)["original_size"], Json({{"width", 32}, {"height", 32}}));
  EXPECT_EQ(pngSize((*cursor)["png_data"]), std::make_pair(32, 32));

  ASSERT_TRUE(m.answerer.send(0, R"({"type":"get_info","client_timestamp":0,"request_id":"stats_1718000000123"})"));
  auto info = m.nextText(0, read);
  ASSERT_TRUE(info);
  // The raw text is compared, so that the order of the members and the way numbers such as 12.34
  // are written count as well.
  EXPECT_EQ(m.answerer.channels[0].texts[read - 1],
            R"({"type":"info_response","request_id":"stats_1718000000123","cpu_usage":12.34,"memory_usage":45.6,)"
            R"("video_bitrate":10000,"audio_bitrate":64,"codec":"H264","fps":30})");

  std::string visible = R"({"type":"set_cursor_visible","visible":false,"timestamp":1718000000000})";
  ASSERT_TRUE(m.answerer.send(0, visible));
  auto updated = m.nextText(0, read);
  ASSERT_TRUE(updated);
  EXPECT_EQ(m.answerer.channels[0].texts[read - 1], R"({"type":"cursor_visible_updated","success":true,"visible":false})");
  std::string key = R"({"type":"input","data":"kd,97,1718000000000,0,1"})";
  // An input message gets no reply. Its arrival shows further down, as the third message recorded
  // on the data channel.
  ASSERT_TRUE(m.answerer.send(0, key));

  // The picture: the seven bars of the SMPTE pattern, left to right.
  ASSERT_TRUE(m.wait([&] { return m.answerer.videoFrames.load() >= 5; })) << "no picture decoded";
  EXPECT_TRUE(m.wait([&] { return m.answerer.audioBuffers.load() >= 5; })) << "no sound";
  // A copy, so the streaming threads can go on to newer frames while this one is examined.
  streamtest::Picture p = m.answerer.lastPicture();
  ASSERT_EQ(p.width, 640);
  ASSERT_EQ(p.height, 360);
  const int bars[7][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                          {255, 0, 255},   {255, 0, 0},   {0, 0, 255}};
  for (int i = 0; i < 7; ++i) {
    // Samples the middle of bar i, a quarter of the way down, where the bars still reach. At 640 x
    // 360 bar 0 is read at x = 45, bar 6 at x = 594, both at y = 90.
    int x = (2 * i + 1) * p.width / 14, y = p.height / 4;
    // Rows have no padding, so pixel (x, y) begins at (y * width + x) * 3. For bar 0 that is (90 *
    // 640 + 45) * 3 = 172935.
    const uint8_t* px = &p.rgb[(static_cast<size_t>(y) * p.width + x) * 3];
    // The margin of 40 allows for what lossy encoding and the colour conversions do to a level.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], bars[i][k], 40) << "bar " << i << " channel " << k;
  }

  // Controls: a new cursor and a bitrate change.
  Json sent = gServer->ctl("POST", "/control/streaming/sessions/current/cursor", Json{{"shape", "cross"}})["sent"];
  auto cross = m.nextText(0, read);
  ASSERT_TRUE(cross);
  EXPECT_EQ(*cross, sent);
  // The opening cursor had serial 1, so the number goes up with the new one. The cross is 24
  // pixels wide and high, which puts its hotspot of 12, 12 in the middle.
  EXPECT_EQ((*cross)["serial"], 2);
  EXPECT_EQ((*cross)["hotspot"], Json({{"x", 12}, {"y", 12}}));
  EXPECT_EQ(pngSize((*cross)["png_data"]), std::make_pair(24, 24));
  gServer->ctl("POST", "/control/streaming/sessions/current/cursor", Json{{"override_type", "None"}});
  auto hidden = m.nextText(0, read);
  ASSERT_TRUE(hidden);
  // A hidden cursor is the override alone, with no serial, hotspot or image.
  EXPECT_EQ(m.answerer.channels[0].texts[read - 1], R"({"type":"cursor","override_type":"None"})");

  gServer->ctl("POST", "/control/streaming/sessions/current/bitrate", Json{{"bitrate", 2500}});
  auto bitrate = m.nextText(0, read);
  ASSERT_TRUE(bitrate);
  EXPECT_EQ((*bitrate)["type"], "bitrate_updated");
  EXPECT_EQ((*bitrate)["target"], "video");
  EXPECT_EQ((*bitrate)["bitrate"], 2500);
  EXPECT_EQ((*bitrate)["success"], true);
  // The latency differs from run to run, so just its type is checked.
  EXPECT_TRUE((*bitrate)["latency_ms"].is_number_integer());

  // Everything received, in order, on all three channels.
  ASSERT_TRUE(m.wait([&] { return messages("?channel=data").size() == 3; }, 5000));
  // Entry 0 is the login, 1 the connect request and 2 the answer, which relay() sends ahead of the
  // candidates.
  Json all = messages();
  std::vector<std::string> channels;
  for (const auto& e : all) channels.push_back(e["channel"]);
  EXPECT_EQ(channels.front(), "login");
  EXPECT_EQ(all[1]["text"], kConnectRequest);
  // frameJson() takes a frame, so the recorded text is wrapped in one that is marked as not
  // binary.
  EXPECT_EQ(frameJson({all[2]["text"], false})["type"], "answer");
  Json data = messages("?channel=data");
  EXPECT_EQ(data[0]["text"], R"({"type":"get_info","client_timestamp":0,"request_id":"stats_1718000000123"})");
  EXPECT_EQ(data[1]["text"], visible);
  EXPECT_EQ(data[2]["text"], key);
  EXPECT_EQ(data[2]["label"], "input");
  for (size_t i = 1; i < all.size(); ++i) {
    // The sequence number must rise with each entry, while two messages may share a microsecond.
    EXPECT_LT(all[i - 1]["seq"], all[i]["seq"]);
    EXPECT_LE(all[i - 1]["atUs"], all[i]["atUs"]);
  }
  // The microsecond arrival time is the millisecond one, unrounded.
  for (const auto& e : all) EXPECT_EQ(e["at"].get<int64_t>(), e["atUs"].get<int64_t>() / 1000) << e.dump();

  Json s = gServer->ctl("GET", "/control/streaming/sessions/current")["session"];
  EXPECT_EQ(s["connectionState"], "connected");
  // How many candidates there are depends on the machine, so more than none has to do.
  EXPECT_GT(s["candidatesReceived"], 0);
  EXPECT_EQ(s["bitrate"], 2500);
}

TEST_F(Streaming, DataChannelClosesAndReopens) {
  // With the opening cursor switched off nothing is sent before the close, which is the case
  // wanted here. It also means that the new channel's texts begin with the first reply.
  gServer->ctl("POST", "/control/streaming/settings", Json{{"cursorOnOpen", false}});
  MediaSession m;
  ASSERT_TRUE(m.wait([&] { return m.channelOpen(0); }));
  // The 1.22 close of a channel that never carried data is the risky one.
  gServer->ctl("POST", "/control/streaming/sessions/current/data-channel/close");
  ASSERT_TRUE(m.wait([&] { return m.answerer.channels[0].state == "closed"; })) << m.answerer.channels[0].state;
  // The session is still there but has no open channel to send on, hence 409 and not the 404 of a
  // missing session.
  EXPECT_EQ(gServer->ctlRaw("POST", "/control/streaming/sessions/current/cursor", "{}").status, 409);

  gServer->ctl("POST", "/control/streaming/sessions/current/data-channel/open", Json{{"label", "input"}});
  // The closed channel keeps its place at index 0, so the new one is found at index 1, here and in
  // the server's own list.
  ASSERT_TRUE(m.wait([&] { return m.channelOpen(1); })) << "no second channel";
  EXPECT_EQ(m.answerer.channels[1].label, "input");
  // The new channel carries messages, and becomes the one the controls send
  // on, once the server has seen it open too; under sanitizers that can come
  // well after the answerer's side.
  ASSERT_TRUE(m.wait([&] {
    Json chans = gServer->ctl("GET", "/control/streaming/sessions/current")["session"]["dataChannels"];
    return chans.size() > 1 && chans[1]["state"] == "open";
  }));
  // A fresh count, because texts are numbered separately on each channel.
  size_t read = 0;
  ASSERT_TRUE(m.answerer.send(1, R"({"type":"get_info","client_timestamp":0,"request_id":"stats_2"})"));
  auto info = m.nextText(1, read);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["request_id"], "stats_2");
  gServer->ctl("POST", "/control/streaming/sessions/current/data-channel/send", Json{{"text", "not JSON, as sent"}});
  // Waits by hand because nextText() would throw on a text that is no JSON. `read` is 1 after the
  // reply above, so this is the channel's second text.
  auto raw = m.wait([&] { return m.answerer.channels[1].texts.size() > read; });
  ASSERT_TRUE(raw);
  EXPECT_EQ(m.answerer.channels[1].texts[read], "not JSON, as sent");
  // The peer connection stays up, and the new channel needed no new offer.
  Json s = gServer->ctl("GET", "/control/streaming/sessions/current")["session"];
  EXPECT_EQ(s["connectionState"], "connected");
  EXPECT_EQ(s["offers"], 1);
  EXPECT_EQ(s["dataChannels"][0]["state"], "closed");
  EXPECT_EQ(s["dataChannels"][1]["state"], "open");
}

TEST_F(Streaming, ControlsRefuseWhatTheyCannotDo) {
  // The statuses keep three cases apart: 400 for a body the control cannot take, 404 for a session
  // that does not exist, 409 for one that exists but lacks what the control needs.
  EXPECT_EQ(gServer->ctlRaw("POST", "/control/streaming/login", R"({"action":"explode"})").status, 400);
  EXPECT_EQ(gServer->ctlRaw("POST", "/control/streaming/session", R"({"action":"reject","count":0})").status, 400);
  EXPECT_EQ(gServer->ctlRaw("POST", "/control/streaming/sessions/current/close", "{}").status, 404);
  EXPECT_EQ(gServer->ctlRaw("POST", "/control/streaming/settings", R"({"video":{"pattern":"plaid"}})").status, 400);
  EXPECT_EQ(gServer->ctlRaw("POST", "/control/streaming/settings", R"({"video":{"color":"green"}})").status, 400);
  // A session without media has nothing to send a cursor on.
  gServer->ctl("POST", "/control/streaming/session", Json{{"action", "no_offer"}});
  auto session = openSession();
  ASSERT_TRUE(session->waitFrames(2));
  EXPECT_EQ(gServer->ctlRaw("POST", "/control/streaming/sessions/current/cursor", "{}").status, 409);
  // A bad value is answered with 400 even on a session that has no media.
  EXPECT_EQ(gServer->ctlRaw("POST", "/control/streaming/sessions/current/bitrate", R"({"bitrate":"fast"})").status, 400);
}


TEST_F(Streaming, LoginIsRefusedWhileEverySessionIsTaken) {
  // With a limit of one, the single session opened below fills the server.
  gServer->ctl("POST", "/control/streaming/settings", Json{{"maxSessions", 1}});
  gServer->ctl("POST", "/control/streaming/session", Json{{"action", "no_offer"}, {"count", -1}});
  auto first = openSession();
  ASSERT_TRUE(first->waitFrames(1));
  // login() expects success and returns just the URL, so this sends the request itself and hands
  // back the raw answer, or an empty string after a timeout.
  auto tryLogin = [] {
    WssClient socket(wss("/ws/ws/connect"), gServer->caFile);
    socket.send(postRequest("administrator", "wuvq"));
    socket.waitFrames(1);
    return socket.frames.empty() ? std::string() : socket.frames[0].bytes;
  };
  EXPECT_EQ(tryLogin(), R"({"type":"request_info","success":false,"error":"No free session on this server"})");
  first->close();
  // The server learns of the close some time later. The place is free once the session has ended,
  // so the second try has to wait for that.
  ASSERT_TRUE(runUntil(
      [] { return gServer->ctl("GET", "/control/streaming/sessions/s1")["session"]["phase"] == "ended"; }, 5000));
  EXPECT_NE(tryLogin().find("\"success\":true"), std::string::npos);
}

TEST_F(Streaming, ControlSendsWhatTheClientMustCopeWithOnTheSessionSocket) {
  gServer->ctl("POST", "/control/streaming/session", Json{{"action", "no_offer"}});
  auto session = openSession();
  ASSERT_TRUE(session->waitFrames(2));
  const std::string ice = R"({"type":"ice","candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host","mline_index":0})";
  gServer->ctl("POST", "/control/streaming/sessions/current/send", Json{{"text", ice}, {"binary", true}});
  gServer->ctl("POST", "/control/streaming/sessions/current/send",
               Json{{"message", {{"type", "error"}, {"message", "Desktop locked"}}}});
  // Frames 0 and 1 are the acceptance and the connected message; the two sends add frames 2 and 3.
  ASSERT_TRUE(session->waitFrames(4));
  EXPECT_TRUE(session->frames[2].binary);
  // A `text` goes out with its bytes unchanged, here in a binary frame. A `message` is written out
  // by the server, so frame 3 is compared as parsed JSON.
  EXPECT_EQ(session->frames[2].bytes, ice);
  EXPECT_FALSE(session->frames[3].binary);
  EXPECT_EQ(frameJson(session->frames[3]), Json({{"type", "error"}, {"message", "Desktop locked"}}));
}

// Takes the default scenario and replaces its `streaming` member alone, so the rest stays valid.
// The caller removes `dir`.
std::string writeScenario(const std::string& dir, const Json& streaming) {
  std::ifstream in(std::string(ORVIK_SOURCE_DIR) + "/devserver/default-scenario.json");
  Json scenario = Json::parse(in);
  scenario["streaming"] = streaming;
  std::string path = dir + "/scenario.json";
  // The unnamed stream closes at the end of this statement, so the file is complete before its
  // path is returned.
  std::ofstream(path) << scenario.dump();
  return path;
}

TEST(StreamingScenario, AccountsAndPictureComeFromTheScenarioMember) {
  std::string dir = devtest::makeTempDir();
  std::string path = writeScenario(dir, Json{{"accounts", {{{"username", "kiosk"}, {"password", "k1"}}}},
                                             {"video", {{"pattern", "solid-color"}, {"color", "#ff0000"},
                                                        {"width", 320}, {"height", 240}}}});
  // The scenario is an argument of the start, so this test needs a server of its own and passes it
  // to each helper.
  devtest::DevServer server({"--scenario", path});
  Json settings = server.ctl("GET", "/control/streaming/settings")["settings"];
  // The settings show the account's name but leave out its password.
  EXPECT_EQ(settings["accounts"], Json::parse(R"([{"username":"kiosk"}])"));
  // The colour was given as six digits and comes back with a full alpha of ff in front.
  EXPECT_EQ(settings["video"]["color"], "#ffff0000");

  // The scenario's accounts replace the built-in one.
  WssClient refused(wss("/ws/connect", server), server.caFile);
  refused.send(postRequest("administrator", "wuvq"));
  ASSERT_TRUE(refused.waitFrames(1));
  EXPECT_NE(refused.frames[0].bytes.find("Invalid username or password"), std::string::npos);

  MediaSession m(server, "kiosk", "k1");
  ASSERT_TRUE(m.wait([&] { return m.others.size() >= 2; }));
  // `others` holds what is neither offer nor ICE: the acceptance first, then this one. Json sorts
  // its members, so height comes first here, unlike on the wire.
  EXPECT_EQ(m.others[1].dump(), R"({"height":240,"type":"connected","width":320})");
  ASSERT_TRUE(m.wait([&] { return m.answerer.videoFrames.load() >= 3; })) << "no picture";
  streamtest::Picture p = m.answerer.lastPicture();
  ASSERT_EQ(p.width, 320);
  // The middle pixel of 320 x 240 is (160, 120), which starts at (120 * 320 + 160) * 3 = 115680.
  const uint8_t* centre = &p.rgb[(static_cast<size_t>(p.height / 2) * p.width + p.width / 2) * 3];
  EXPECT_NEAR(centre[0], 255, 40);
  EXPECT_NEAR(centre[1], 0, 40);
  EXPECT_NEAR(centre[2], 0, 40);
  // Live, through the control: the picture turns blue.
  server.ctl("POST", "/control/streaming/sessions/current/video", Json{{"color", "#0000ff"}});
  EXPECT_TRUE(m.wait([&] {
    streamtest::Picture q = m.answerer.lastPicture();
    // Without a picture there is no pixel to index.
    if (q.rgb.empty()) return false;
    const uint8_t* c = &q.rgb[(static_cast<size_t>(q.height / 2) * q.width + q.width / 2) * 3];
    // Red frames may still be on their way after the control has answered, so this is polled until
    // blue is within 40 of full and red within 40 of none.
    return c[0] < 40 && c[2] > 215;
  }));
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(StreamingScenario, ABadStreamingMemberStopsTheStart) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"colour", 1}}, "scenario.streaming has an unknown member \"colour\""},
      {Json{{"video", {{"fps", 0}}}}, "scenario.streaming.video.fps must be 1 to 120"},
      {Json{{"video", {{"pattern", "plaid"}}}}, "scenario.streaming.video.pattern is not a videotestsrc pattern: plaid"},
      {Json{{"accounts", {{{"username", "a"}}, {{"username", "a"}}}}}, "scenario.streaming.accounts[1].username repeats"},
  };
  std::string dir = devtest::makeTempDir();
  for (const auto& [member, message] : cases) {
    SCOPED_TRACE(message);
    // A server that refuses its scenario ends by itself, so it is run to its end. The message has
    // to name the faulty member by its full path, with list entries counted from 0.
    devtest::RunResult r = devtest::runDevServerToEnd({"--scenario", writeScenario(dir, member)});
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

// Teardown while media flows: webrtcbin 1.22.0 is fragile here.
TEST(StreamingTeardown, ASessionEndsWithItsClientAndTheServerStopsCleanlyMidStream) {
  // A server of its own, because the test ends it and reads how it exited.
  devtest::DevServer server;
  {
    MediaSession m(server);
    ASSERT_TRUE(m.wait([&] { return m.channelOpen(0) && m.answerer.videoFrames.load() >= 3; }));
    // Closes just the socket while the answerer's peer is still running, so the session has to end
    // on the socket's account alone.
    m.socket->close();
    ASSERT_TRUE(runUntil(
        [&] { return server.ctl("GET", "/control/streaming/sessions/s1")["session"]["phase"] == "ended"; }, 5000));
  }
  MediaSession m(server);
  // The second session has to be streaming, not merely connected, when the server is stopped.
  ASSERT_TRUE(m.wait([&] { return m.channelOpen(0) && m.answerer.videoFrames.load() >= 3; }));
  int status = server.stop();
  // stop() yields a wait status, in which WIFEXITED tells a normal exit from death by a signal.
  // The exit code on the next line has a meaning only in the first case.
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The frame stamp read back from a picture as a screen reader reads it: the
// centre of each block in the row through the middle of the blocks.
std::optional<uint32_t> stampOf(const streamtest::Picture& p) {
  namespace stamp = devserver::streaming::stamp;
  const int block = stamp::blockSize(p.width);
  return stamp::read([&](int i) {
    // The centre of block i: with blocks of 40 pixels, block 0 is read at (20, 20) and block 1 at
    // (60, 20).
    const int x = i * block + block / 2, y = block / 2;
    // A point outside the picture counts as level 0, which keeps the lookup within the buffer for
    // a small or empty picture.
    if (x >= p.width || y >= p.height) return 0;
    const uint8_t* px = &p.rgb[(static_cast<size_t>(y) * p.width + x) * 3];
    // The mean of the three channels serves as brightness: pure yellow gives (255 + 255 + 0) / 3 =
    // 170.
    return (px[0] + px[1] + px[2]) / 3;
  });
}

TEST(FrameStamp, ReadsBackWhatItDrawsAndRefusesTornFaintOrMissingStamps) {
  namespace stamp = devserver::streaming::stamp;
  auto levels = [](const std::vector<bool>& blocks, int white, int black) {
    // Stands in for a picture by turning each block into one of two levels. It captures copies
    // because callers also pass temporary vectors.
    return [=](int i) { return blocks[static_cast<size_t>(i)] ? white : black; };
  };
  // Both ends of the 24-bit range, the number 1, and one value with mixed bits.
  for (uint32_t n : {0u, 1u, 0x5a5a5au, 0xffffffu}) {
    auto blocks = stamp::blocksOf(n);
    ASSERT_EQ(blocks.size(), static_cast<size_t>(stamp::kBlocks));
    EXPECT_EQ(stamp::read(levels(blocks, 235, 16)), n);
    // What a scaler or an encoder leaves of full levels still reads.
    EXPECT_EQ(stamp::read(levels(blocks, 200, 60)), n);
  }
  // 0x1000005 is 2^24 + 5, and the part above 24 bits is dropped.
  EXPECT_EQ(stamp::read(levels(stamp::blocksOf(0x1000005), 235, 16)), 5u) << "numbers wrap at 24 bits";

  // A row read while one frame replaced another: the left of frame 255,
  // the right of frame 256.
  auto before = stamp::blocksOf(0xff), after = stamp::blocksOf(0x100);
  // Blocks 0 to 23 come from frame 255 and the rest from frame 256. The two numbers differ in
  // their nine lowest bits, so a mixture could pass for a third number if it were not noticed.
  std::vector<bool> torn(before.begin(), before.begin() + 24);
  torn.insert(torn.end(), after.begin() + 24, after.end());
  EXPECT_EQ(stamp::read(levels(torn, 235, 16)), std::nullopt);
  auto flipped = stamp::blocksOf(0x123456);
  // A single wrong block in an otherwise good stamp has to be enough for a refusal.
  flipped[10] = !flipped[10];
  EXPECT_EQ(stamp::read(levels(flipped, 235, 16)), std::nullopt);
  // These levels are 20 apart, while the pair 200 and 60 above, which still reads, is 140 apart.
  EXPECT_EQ(stamp::read(levels(stamp::blocksOf(7), 140, 120)), std::nullopt) << "too faint";
  EXPECT_EQ(stamp::read([](int) { return 235; }), std::nullopt) << "a white picture";
  EXPECT_EQ(stamp::read([](int) { return 16; }), std::nullopt) << "a black picture";

  EXPECT_EQ(stamp::blockSize(1920), 40);
  // 40 at 1920 is a 48th of the width. At that ratio 16 pixels would give 0, so a lower limit has
  // to take over.
  EXPECT_GE(stamp::blockSize(16), 4);
}

TEST_F(Streaming, StampedFramesShowTheirNumberAndTheServerKeepsWhenItDrewThem) {
  // The stamp is a switch, and a string in its place is refused.
  EXPECT_EQ(gServer->ctlRaw("POST", "/control/streaming/settings", R"({"video":{"stamp":"yes"}})").status, 400);
  gServer->ctl("POST", "/control/streaming/settings", Json{{"video", {{"stamp", true}}}});
  MediaSession m;
  ASSERT_TRUE(m.wait([&] { return m.answerer.videoFrames.load() >= 5; })) << "no picture";
  auto shown = stampOf(m.answerer.lastPicture());
  ASSERT_TRUE(shown) << "the decoded picture carries no readable stamp";
  // Taken after the picture was read, so the time at which the server drew that frame cannot lie
  // beyond it.
  const int64_t now = g_get_monotonic_time();

  Json all = gServer->ctl("GET", "/control/streaming/sessions/current/frames");
  EXPECT_EQ(all["clock"], "monotonic");
  const Json& frames = all["frames"];
  // The number serves as an index into the list further down, so the list must be longer than the
  // number: frame 7 needs eight entries.
  ASSERT_GT(frames.size(), *shown);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i][0].get<uint32_t>(), i) << "numbered from 0 without gaps";
    // Two frames may carry the same time, but a later one must not carry an earlier time.
    if (i > 0) EXPECT_GE(frames[i][1].get<int64_t>(), frames[i - 1][1].get<int64_t>());
  }
  // Drawn on this machine's monotonic clock, before it was seen here.
  const int64_t drawn = frames[*shown][1].get<int64_t>();
  EXPECT_LE(drawn, now);
  // g_get_monotonic_time counts microseconds, so the frame may be at most ten seconds old.
  EXPECT_GT(drawn, now - 10'000'000);

  Json later = gServer->ctl("GET", "/control/streaming/sessions/current/frames?after=" + std::to_string(*shown));
  ASSERT_FALSE(later["frames"].empty());
  // `after` leaves out the number it names: after=7 begins with frame 8.
  EXPECT_EQ(later["frames"][0][0].get<uint32_t>(), *shown + 1);
  EXPECT_EQ(gServer->ctlRaw("GET", "/control/streaming/sessions/current/frames?after=x", std::nullopt).status, 400);
}

TEST_F(Streaming, WithoutTheStampThePictureIsUntouchedAndNoFramesAreKept) {
  MediaSession m;
  ASSERT_TRUE(m.wait([&] { return m.answerer.videoFrames.load() >= 3; })) << "no picture";
  EXPECT_EQ(stampOf(m.answerer.lastPicture()), std::nullopt);
  // The session exists but keeps no list of frames without the stamp, hence 409 and not 404.
  EXPECT_EQ(gServer->ctlRaw("GET", "/control/streaming/sessions/current/frames", std::nullopt).status, 409);
}

}  // namespace

int main(int argc, char** argv) {
  // GStreamer has to be initialised before a test creates an answerer, and it takes its own
  // options out of argv first.
  gst_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
