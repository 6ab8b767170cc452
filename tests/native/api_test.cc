// The server client against the real orvik-devserver on loopback.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "api_client.h"
#include "devserver_harness.h"
#include "sdk_impl.h"
#include "sdk_test_env.h"

namespace orvik::sdk {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Tests share one server process but not its state: SetUp resets the server, the configuration and
// the client before each test, and TearDown shuts the client down.
class Api : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the binary server_ stays null, which SetUp turns into a skip of each test rather
    // than a failure.
    if (!fs::exists(devtest::devServerPath())) return;
    server_ = new devtest::DevServer({"--power-delay-ms", "200"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "orvik-devserver is not built (" << devtest::devServerPath() << ")";
    server_->ctl("POST", "/control/reset");
    impl::configInit();
    impl::configSetString("ca_file", server_->caFile);
    // The limits are set again for each test because the time-out test shortens them to 2000 and
    // 700 ms.
    impl::api::setTimeouts(std::chrono::milliseconds(5000), std::chrono::milliseconds(10000));
    ASSERT_EQ(impl::apiInit(server_->base), "");
  }
  void TearDown() override { impl::api::shutdown(); }

  // Entries numbered above seq are returned, so passing the highest number seen so far leaves out
  // what was logged before.
  Json requestsSince(int64_t seq) {
    return server_->ctl("GET", "/control/requests?since=" + std::to_string(seq))["requests"];
  }
  // A failed ASSERT returns from this helper only; the calling test goes on.
  void signIn() {
    Json a = Json::parse(impl::apiLogin("test", "test1234", std::nullopt));
    ASSERT_EQ(a["success"], true) << a;
  }

  // As a member it is constructed before SetUp runs, so it is in place when configInit is called.
  test::TempHome home;
  static devtest::DevServer* server_;
};
devtest::DevServer* Api::server_ = nullptr;

TEST_F(Api, InitAcceptsOnlyAbsoluteHttpUrlsAndKeepsTheTextItWasGiven) {
  // The refused forms are a missing scheme, a scheme other than HTTP, and a scheme without a host.
  for (const char* bad : {"", "127.0.0.1:8443", "ftp://127.0.0.1", "https://", "file:///etc/passwd", "mgmt.example"}) {
    EXPECT_NE(impl::apiInit(bad), "") << bad;
  }
  EXPECT_TRUE(impl::apiIsInitialized());  // a refused address leaves the old client
  std::string given = server_->base + "/";
  // Gives the old client a token, so that the empty token after the next apiInit proves it was
  // dropped and not merely never set.
  impl::apiSetToken("old");
  ASSERT_EQ(impl::apiInit(given), "");
  EXPECT_EQ(impl::apiGetBaseUrl(), given);
  EXPECT_EQ(impl::apiGetToken(), "");  // a new client starts without a token
  EXPECT_TRUE(impl::apiTestConnection());
}

TEST_F(Api, RequestsBeforeInitFail) {
  // TearDown calls shutdown again after this, so shutting down twice has to be harmless.
  impl::api::shutdown();
  EXPECT_FALSE(impl::apiIsInitialized());
  EXPECT_EQ(impl::apiGetBaseUrl(), "");
  EXPECT_THROW(impl::apiGetVmList(), std::exception);
  EXPECT_FALSE(impl::apiTestConnection());
}

TEST_F(Api, LoginKeepsTheTokenAndAuthorisesLaterRequests) {
  Json a = Json::parse(impl::apiLogin("test", "test1234", std::string("normal")));
  ASSERT_EQ(a["success"], true);
  EXPECT_EQ(a["data"]["version"], "1.0.8");
  // Login stores the token itself; the list calls below pass none and rely on that.
  EXPECT_EQ(impl::apiGetToken(), a["data"]["accessToken"]);
  Json vms = Json::parse(impl::apiGetVmList());
  ASSERT_TRUE(vms.is_array());
  EXPECT_EQ(vms[0]["vmid"], "101");
  Json domains = Json::parse(impl::apiGetDomainList());
  EXPECT_EQ(domains, Json::parse(R"([{"domain": "default"}, {"domain": "corp"}])"));
}

TEST_F(Api, ARefusedLoginAnswersTheServersObjectAndDropsTheToken) {
  // A token is put in place first, since an empty one after the refusal would otherwise prove
  // nothing.
  impl::apiSetToken("previous-token");
  Json a = Json::parse(impl::apiLogin("test", "wrong", std::nullopt));
  EXPECT_EQ(a["success"], false);
  EXPECT_EQ(a["message"], "Invalid username or password");
  EXPECT_EQ(impl::apiGetToken(), "");
}

TEST_F(Api, LoginTypeIsSentOnlyWhenGiven) {
  // "mac" accepts only MAC accounts: the type must have reached the server.
  EXPECT_EQ(Json::parse(impl::apiLogin("test", "test1234", std::string("mac")))["success"], false);
  EXPECT_EQ(Json::parse(impl::apiLogin("02:00:00:00:00:01@mac", "02:00:00:00:00:01", std::nullopt))["success"], true);
}

TEST_F(Api, A401DropsTheTokenAndFailsAListCall) {
  signIn();
  // One request is to be answered with 401. The list call uses that up, which is why the second
  // signIn below succeeds.
  server_->ctl("POST", "/control/unauthorized", Json{{"count", 1}});
  try {
    impl::apiGetVmList();
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    // rfind with start position 0 matches at the beginning only, so this is a prefix test: the
    // status comes first and the rest of the text is left open.
    EXPECT_EQ(std::string(e.what()).rfind("HTTP 401: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(impl::apiGetToken(), "");
  // Object answers come back as the server sent them.
  signIn();
  server_->ctl("POST", "/control/unauthorized", Json{{"count", 1}});
  // Calls that answer an object hand back the refusal instead of throwing as the list call does,
  // yet the token is dropped in both cases.
  Json a = Json::parse(impl::apiVmPowerAction("102", "start"));
  EXPECT_EQ(a["success"], false);
  EXPECT_EQ(impl::apiGetToken(), "");
}

TEST_F(Api, ATokenSetDuringARefusedRequestIsKept) {
  signIn();
  // The 600 ms delay leaves time to set a new token between the request's arrival and its 401.
  server_->ctl("POST", "/control/script",
               Json{{"path", "/api/v1/vms"}, {"status", 401}, {"delayMs", 600},
                    {"body", {{"success", false}, {"message", "Token expired"}}}});
  std::thread slow([] { EXPECT_THROW(impl::apiGetVmList(), std::exception); });
  // The script is used up when the request reaches the server, which then
  // holds it: the token below is set while it is under way.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       server_->ctl("GET", "/control/state")["scripts"] != 0 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop also ends at its 5 s deadline, so the count is checked again before the test relies
  // on the request being under way.
  EXPECT_EQ(server_->ctl("GET", "/control/state")["scripts"], 0) << "the slow request did not arrive";
  // The 401 about to arrive concerns the token the request was sent with. Clearing the stored
  // token without regard to that would sign out the newer session.
  impl::apiSetToken("newer-token");
  slow.join();
  EXPECT_EQ(impl::apiGetToken(), "newer-token");
}

TEST_F(Api, DesktopCallsSpeakTheDocumentedRequests) {
  signIn();
  int64_t seq = 0;
  // Finds the highest number logged so far, so that the sign-in is not among the requests compared
  // at the end.
  for (auto& r : requestsSince(0)) seq = std::max<int64_t>(seq, r["seq"].get<int64_t>());

  Json cfg = Json::parse(impl::apiGetVmConfig("101", std::string("spice")));
  EXPECT_EQ(cfg["success"], true);
  EXPECT_EQ(cfg["data"]["connectType"], "spice");
  EXPECT_TRUE(cfg["data"]["spriceInfo"].is_object());
  Json def = Json::parse(impl::apiGetVmConfig("101", std::nullopt));
  EXPECT_EQ(def["data"]["connectType"], "freerdp3");
  // An empty connect type counts as none given: the expected log shows this request without a
  // query, just like the nullopt one.
  EXPECT_EQ(Json::parse(impl::apiGetVmConfig("101", std::string()))["data"]["connectType"], "freerdp3");
  Json notRunning = Json::parse(impl::apiGetVmConfig("102", std::nullopt));
  EXPECT_EQ(notRunning["success"], false);

  Json snaps = Json::parse(impl::apiGetSnapshotList("101"));
  ASSERT_TRUE(snaps.is_array());
  EXPECT_EQ(snaps.back()["name"], "current");
  EXPECT_EQ(Json::parse(impl::apiRollbackSnapshot("101", "before-update"))["success"], true);
  EXPECT_EQ(Json::parse(impl::apiVmPowerAction("102", "start"))["success"], true);
  // An unknown action is refused by the server and not by the client, hence two power requests for
  // desktop 102 in the expected list.
  EXPECT_EQ(Json::parse(impl::apiVmPowerAction("102", "fly"))["success"], false);

  Json reqs = requestsSince(seq);
  std::vector<std::string> seen;
  for (auto& r : reqs) {
    // Each entry becomes "METHOD path?query". The question mark is added even without a query, so
    // "GET /api/v1/vms/101/config?" means that no parameter was sent.
    seen.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>() + "?" +
                   r.value("query", std::string()));
    EXPECT_EQ(r["bearer"], true) << r;
  }
  std::vector<std::string> want = {
      "GET /api/v1/vms/101/config?connectType=spice", "GET /api/v1/vms/101/config?",
      "GET /api/v1/vms/101/config?",                  "GET /api/v1/vms/102/config?",                  "GET /api/v1/vms/101/snapshots?",
      "POST /api/v1/vms/101/rollback?",               "POST /api/v1/vms/102/power?",
      "POST /api/v1/vms/102/power?"};
  // Comparing whole vectors checks the order and also that no call sent an extra request.
  EXPECT_EQ(seen, want);
}

TEST_F(Api, PathSegmentsAreEncoded) {
  signIn();
  // Left unencoded, the question mark would start a query and the # a fragment, cutting the path
  // short before "/power". The log shows the decoded path, so the whole id must appear there as
  // one piece.
  Json a = Json::parse(impl::apiVmPowerAction("10 1?action=stop#", "start"));
  EXPECT_EQ(a["success"], false);  // an unknown desktop, not desktop 101 or another path
  Json reqs = requestsSince(0);
  EXPECT_EQ(reqs.back()["path"], "/api/v1/vms/10 1?action=stop#/power");
  EXPECT_EQ(reqs.back().value("query", std::string()), "");
}

TEST_F(Api, AccountCalls) {
  Json reg = Json::parse(impl::apiRegister("newbie", "pw-123456", "New Bie", "corp"));
  EXPECT_EQ(reg["success"], true) << reg;
  // The same name in the same domain is refused the second time, even with another display name.
  EXPECT_EQ(Json::parse(impl::apiRegister("newbie", "pw-123456", "again", "corp"))["success"], false);
  ASSERT_EQ(Json::parse(impl::apiLogin("newbie", "pw-123456", std::nullopt))["success"], true);
  EXPECT_EQ(Json::parse(impl::apiChangePassword("wrong", "x-654321"))["message"], "Old password is incorrect");
  EXPECT_EQ(Json::parse(impl::apiChangePassword("pw-123456", "x-654321"))["success"], true);
  // Signing in with the new password shows that the change took effect on the server, beyond the
  // success it reported.
  EXPECT_EQ(Json::parse(impl::apiLogin("newbie", "x-654321", std::nullopt))["success"], true);
}

TEST_F(Api, QrSignIn) {
  Json gen = Json::parse(impl::apiQrGenerate());
  ASSERT_EQ(gen["success"], true) << gen;
  std::string id = gen["data"]["sessionId"];
  EXPECT_EQ(gen["data"]["qrDataUrl"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  EXPECT_EQ(Json::parse(impl::apiQrStatus(id))["data"]["status"], "pending");
  // Confirms the session from the server's side, standing in for the person who scans the code;
  // the next status call then reports the change.
  server_->ctl("POST", "/control/qr/" + id + "/confirm", Json::object());
  Json st = Json::parse(impl::apiQrStatus(id));
  EXPECT_EQ(st["data"]["status"], "confirmed");
  EXPECT_EQ(st["data"]["username"], "test");
  // An unknown session is an ordinary answer with status "invalid", not an exception.
  Json unknown = Json::parse(impl::apiQrStatus("no-such-session"));
  EXPECT_EQ(unknown["data"]["status"], "invalid");
}

TEST_F(Api, AnErrorObjectForAListFailsWithTheServersMessage) {
  signIn();
  server_->ctl("POST", "/control/script",
               Json{{"path", "/api/v1/vms"}, {"status", 500}, {"body", {{"success", false}, {"message", "boom"}}}});
  try {
    impl::apiGetVmList();
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    // The text is built from the HTTP status and the message field of the body.
    EXPECT_STREQ(e.what(), "HTTP 500: boom");
  }
  // Status 200 does not help when the body is not JSON: the call throws instead of passing the
  // text on.
  server_->ctl("POST", "/control/script", Json{{"path", "/api/v1/vms/101/config"}, {"status", 200}, {"bodyText", "<html>"}});
  EXPECT_THROW(impl::apiGetVmConfig("101", std::nullopt), std::exception);
  // Neither the 500 nor the unreadable body ends the session, unlike a 401.
  EXPECT_NE(impl::apiGetToken(), "");
}

TEST_F(Api, TlsIsVerifiedUnlessTheUserTurnedItOff) {
  // No apiInit follows the changes in this test, so the existing client has to pick up each new
  // setting.
  impl::configSetString("ca_file", "");
  EXPECT_FALSE(impl::apiTestConnection());
  try {
    impl::apiGetDomainList();
    ADD_FAILURE() << "an untrusted server was accepted";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
  impl::configSetBool("ignore_ssl", true);
  EXPECT_TRUE(impl::apiTestConnection());
  impl::configSetBool("ignore_ssl", false);
  // A CA file of another authority does not help either.
  std::string other = home.root() + "/other-ca.pem";
  test::spit(other, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  impl::configSetString("ca_file", other);
  EXPECT_FALSE(impl::apiTestConnection());
}

TEST_F(Api, TransportFailuresAndTimeOutsFailTheCallWithinTheirBound) {
  // A port nobody listens on.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is still zero here, so the kernel picks a free one and getsockname reads it back.
  // Closing the socket then leaves a port number that refuses connections.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  ASSERT_EQ(impl::apiInit("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port))), "");
  try {
    impl::apiGetDomainList();
    ADD_FAILURE();
  } catch (const std::exception& e) {
    // Leaving out the first letter lets both "Connect" and "connect" match.
    EXPECT_NE(std::string(e.what()).find("onnect"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(impl::apiTestConnection());

  ASSERT_EQ(impl::apiInit(server_->base), "");
  impl::api::setTimeouts(std::chrono::milliseconds(2000), std::chrono::milliseconds(700));
  // The answer is held for 3000 ms, longer than either limit set above, so the call can end in
  // time only by giving up.
  server_->ctl("POST", "/control/script", Json{{"path", "/api/v1/domains"}, {"delayMs", 3000}});
  auto t0 = std::chrono::steady_clock::now();
  try {
    impl::apiGetDomainList();
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  // 2500 ms lies below the 3000 ms delay, which proves the call did not wait for the answer, and
  // leaves slack above the limits for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  // The server outlives this test, so its script is removed here.
  server_->ctl("DELETE", "/control/script");
}

TEST_F(Api, ARelativeCaFileIsRefusedWithAClearError) {
  // The relative path leads to the very file that works in absolute form, so the refusal is about
  // the form of the path and not a missing file.
  fs::path relative = fs::relative(server_->caFile, fs::current_path());
  ASSERT_NE(relative.string().front(), '/');
  impl::configSetString("ca_file", relative.string());
  try {
    impl::apiGetDomainList();
    ADD_FAILURE() << "a relative ca_file was used";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("ca_file must be an absolute path"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(impl::apiTestConnection());
  impl::configSetString("ca_file", server_->caFile);
  EXPECT_TRUE(impl::apiTestConnection());
}

// A plain HTTP listener on loopback that keeps the bytes of each request as
// they came and answers them in turn with the given JSON bodies.
class RawCapture {
 public:
  // Binds to a port chosen by the kernel and listens before the thread starts, so base() can be
  // used as soon as the constructor returns; early connections wait in the backlog. The thread
  // then serves one connection per answer, one after another.
  explicit RawCapture(std::vector<std::string> answers) {
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(_fd, 8);
    getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
    _port = ntohs(a.sin_port);
    _thread = std::thread([this, answers = std::move(answers)] {
      for (const auto& answer : answers) {
        pollfd p{_fd, POLLIN, 0};
        // Gives up after 10 s without a connection, so joining the thread ends even when fewer
        // requests come than there are answers.
        if (poll(&p, 1, 10000) != 1) return;
        int c = accept(_fd, nullptr, nullptr);
        if (c < 0) return;
        std::string got = readRequest(c);
        _requests.push_back(got);
        // "Connection: close" makes the client open a new connection for its next request, which
        // the loop needs because it reads one request per accept.
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
        (void)!write(c, reply.data(), reply.size());
        close(c);
      }
    });
  }
  ~RawCapture() {
    // The thread polls and accepts on _fd, so it has to end before the descriptor is closed.
    if (_thread.joinable()) _thread.join();
    close(_fd);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(_port); }
  // Waits until every answer was given (or the listener gave up).
  const std::vector<std::string>& requests() {
    // The join also makes reading _requests without a lock correct, as the thread has finished
    // writing. The joinable check allows repeated calls and the later destructor.
    if (_thread.joinable()) _thread.join();
    return _requests;
  }

 private:
  // Reads until the header and the announced body are complete. On a 10 s silence, a closed
  // connection or a read error it returns whatever has come so far.
  static std::string readRequest(int c) {
    std::string got;
    char buf[4096];
    size_t want = std::string::npos;
    while (want == std::string::npos || got.size() < want) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) break;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      auto end = got.find("\r\n\r\n");
      // The total is worked out once, when the blank line is first seen. With that line at offset
      // 120 and a Content-Length of 38, want is 120 + 4 + 38 = 162; without the header the body
      // counts as empty.
      if (want == std::string::npos && end != std::string::npos) {
        size_t body = 0;
        auto cl = got.find("Content-Length: ");
        // A match behind the end of the header belongs to the body and is ignored.
        if (cl != std::string::npos && cl < end) body = std::stoul(got.substr(cl + 16));
        want = end + 4 + body;
      }
    }
    return got;
  }

  int _fd = -1;
  int _port = 0;
  std::thread _thread;
  std::vector<std::string> _requests;
};

TEST(ApiToken, ControlCharactersAreRefusedAndNeverReachTheWire) {
  test::TempHome home;
  impl::configInit();
  // The answers serve login, list, login, list in that order. In the third the raw literal keeps
  // the backslashes, and parsing the JSON turns them into a real line break inside the token.
  RawCapture wire({R"({"success": true, "data": {"accessToken": "good-token"}})", "[]",
                   R"({"success": true, "data": {"accessToken": "evil\r\nX-Injected: 1"}})", "[]"});
  ASSERT_EQ(impl::apiInit(wire.base()), "");
  // Covers line breaks, a lone CR at the end, a tab, DEL and NUL. The explicit length of 3 keeps
  // the NUL, which would otherwise end the string after "a".
  for (const std::string& bad : std::vector<std::string>{"abc\r\nX-Injected: 1", "abc\nX-Injected: 1", "abc\r",
                                                         "a\tb", "a\x7f", std::string("a\0b", 3)}) {
    EXPECT_THROW(impl::apiSetToken(bad), std::invalid_argument);
    EXPECT_EQ(impl::apiGetToken(), "");  // a refused token changes nothing
  }
  EXPECT_EQ(Json::parse(impl::apiLogin("test", "test1234", std::nullopt))["success"], true);
  EXPECT_EQ(impl::apiGetToken(), "good-token");
  // The result does not matter here; the call is made so that its header can be examined in
  // raw[1].
  impl::apiGetVmList();
  try {
    impl::apiLogin("test", "test1234", std::nullopt);
    ADD_FAILURE() << "a token with a line break was taken";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("control character"), std::string::npos) << e.what();
  }
  EXPECT_EQ(impl::apiGetToken(), "");  // nor does the earlier session's token stay
  impl::apiGetVmList();
  const auto& raw = wire.requests();
  // Exactly four requests also means that the refused apiSetToken calls sent nothing.
  ASSERT_EQ(raw.size(), 4u);
  EXPECT_NE(raw[1].find("\r\nAuthorization: Bearer good-token\r\n"), std::string::npos) << raw[1];
  // Without a token the header is left out entirely rather than sent with an empty value.
  EXPECT_EQ(raw[3].find("Authorization"), std::string::npos) << raw[3];
  for (const auto& r : raw) EXPECT_EQ(r.find("X-Injected"), std::string::npos) << r;
  // This test does not use the Api fixture, so no TearDown shuts the client down for it.
  impl::api::shutdown();
}

// Eight threads make five calls each on the one shared client, so 8 * 5 = 40 must succeed. An
// exception from a call would leave its thread function and end the whole test program.
TEST_F(Api, ConcurrentRequestsFromManyThreads) {
  signIn();
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 5; ++k)
        if (Json::parse(impl::apiGetVmList()).is_array()) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 40);
}

}  // namespace
}  // namespace orvik::sdk
