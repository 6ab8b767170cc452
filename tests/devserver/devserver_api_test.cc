// The management API as the SDK sees it: answers, their JSON types and the
// error answers.
#include "eventually.h"
#include "devserver_harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace devtest {
namespace {

// The tests must catch a desktop in its transitional state, so this delay has to outlast the few
// requests made in between. It also has to stay far below the 5000 ms that the polls wait for the
// final state.
constexpr int kPowerDelayMs = 300;

using testsupport::eventually;

// GoogleTest builds a new fixture object for each test, so each one talks to its own server
// member. Changed passwords, registered accounts and desktop states therefore do not reach the
// next test, and tests may rely on the start-up data.
class DevServerApi : public ::testing::Test {
 protected:
  DevServer server{{"--power-delay-ms", std::to_string(kPowerDelayMs)}};

  // A clean exit on SIGTERM, also under the sanitizers.
  void TearDown() override { EXPECT_EQ(server.stop(), 0) << "orvik-devserver did not exit cleanly"; }

  // Fetches the list anew on every call, so a caller that polls sees the state change. For an id
  // that is not in the list the result is a null Json, and indexing that with "status" gives null
  // again. The comparison then fails instead of the test crashing.
  Json vm(const std::string& token, const std::string& vmid) {
    for (const auto& v : server.api("GET", "/api/v1/vms", std::nullopt, token).json())
      if (v["vmid"] == vmid) return v;
    return nullptr;
  }

  // Holds the shape shared by the error answers: the given status, success false and a message
  // that is a string. An empty message argument accepts any wording.
  void expectError(const HttpResult& r, long status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    Json j = r.json();
    EXPECT_EQ(j["success"], false) << r.body;
    // ASSERT leaves only this helper, not the test that called it, so the caller goes on with its
    // next check.
    ASSERT_TRUE(j["message"].is_string()) << r.body;
    if (!message.empty()) {
      EXPECT_EQ(j["message"], message);
    }
  }
};

TEST_F(DevServerApi, LoginAnswersTokenUserAndVersionWithStrictTypes) {
  HttpResult r = server.api("POST", "/api/v1/auth/login", Json{{"username", "test"}, {"password", "test1234"}});
  // Ends the test on a refusal, because the lines below index into fields that belong to a
  // successful answer.
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["success"], true);
  EXPECT_TRUE(j["message"].is_string());
  // A reference into j, so j has to stay alive and unchanged while data is used.
  const Json& data = j["data"];
  // get<std::string>() throws on any other type, so the type is settled before the length is read.
  ASSERT_TRUE(data["accessToken"].is_string());
  EXPECT_GE(data["accessToken"].get<std::string>().size(), 32u);
  EXPECT_EQ(data["version"], "1.0.8");
  // Compares the whole object, so an extra field, such as a password, fails the test just as a
  // missing one does.
  EXPECT_EQ(data["user"], (Json{{"id", "u1"},
                                {"username", "test"},
                                {"nickname", "Test User"},
                                {"email", "test@example.test"},
                                {"domain", "default"}}));
  // Each login gets its own token.
  EXPECT_NE(server.login(), data["accessToken"].get<std::string>());
}

TEST_F(DevServerApi, LoginRefusalsAndMacScheme) {
  // One row is one login attempt. The body is raw text because some rows are not valid JSON, and
  // an empty message means that the text is not compared.
  struct Case {
    std::string body;
    long status;
    std::string message;
  };
  // A wrong password and an unknown name get the same text, so the answer does not tell which
  // accounts exist. loginType must fit the account: "mac" for a plain user and "normal" for an
  // @mac user are both 401, while leaving it out lets either kind in. An explicit null counts as a
  // wrong type, not as left out.
  const std::vector<Case> cases = {
      {R"({"username":"test","password":"wrong"})", 401, "Invalid username or password"},
      {R"({"username":"nobody","password":"test1234"})", 401, "Invalid username or password"},
      {R"({"username":"test"})", 400, "Field 'password' is required"},
      {R"({"username":7,"password":"test1234"})", 400, "Field 'username' must be a string"},
      {R"({"username":"test","password":"test1234","loginType":"sso"})", 400,
       "loginType must be \"normal\" or \"mac\""},
      {R"({"username":"test","password":"test1234","loginType":null})", 400, "Field 'loginType' must be a string"},
      {R"({"username":"test","password":"test1234","loginType":"mac"})", 401, "Invalid username or password"},
      {R"({"username":"02:00:00:00:00:01@mac","password":"02:00:00:00:00:01","loginType":"normal"})", 401,
       "Invalid username or password"},
      {R"({"username":"02:00:00:00:00:01@mac","password":"02:00:00:00:00:01","loginType":"mac"})", 200, ""},
      {R"({"username":"02:00:00:00:00:01@mac","password":"02:00:00:00:00:01"})", 200, ""},
      {R"({"username":"test","password":"test1234","loginType":"normal"})", 200, ""},
      {R"({"username":"test","password":)", 400, "Malformed JSON body"},
      {R"(["test","test1234"])", 400, "Request body must be a JSON object"},
      {"", 400, "Request body is missing (a JSON object is expected)"},
  };
  for (const auto& c : cases) {
    // apiRaw() takes the body as text, which the truncated, array and empty rows need.
    HttpResult r = server.apiRaw("POST", "/api/v1/auth/login", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    Json j = r.json();
    // The success flag must agree with the status: true for the 200 rows, false for the 400 and
    // 401 rows.
    EXPECT_EQ(j["success"], c.status == 200) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(j["message"], c.message) << c.body;
    }
  }
}

// Calls each listed route twice, without a token and with one that was never issued, and expects a
// different message for each.
TEST_F(DevServerApi, TokenIsRequiredOnEveryDesktopAndAccountPath) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/v1/vms"},
      {"GET", "/api/v1/vms/101/config"},
      {"POST", "/api/v1/vms/101/power"},
      {"GET", "/api/v1/vms/101/snapshots"},
      {"POST", "/api/v1/vms/101/rollback"},
      {"POST", "/api/v1/user/password"},
  };
  for (const auto& [method, path] : routes) {
    std::optional<Json> body;
    // The empty object lacks required fields on purpose. With a valid token, a rollback with this
    // body gets 400 "Field 'snapshot' is required"; here the answer must be 401, which shows that
    // the token is checked before the body.
    if (method == "POST") body = Json::object();
    expectError(server.api(method, path, body), 401, "Missing access token");
    expectError(server.api(method, path, body, "not-a-token"), 401, "Invalid or expired access token");
  }
  // The open paths need none.
  EXPECT_EQ(server.api("GET", "/api/v1/domains").status, 200);
  EXPECT_EQ(server.api("GET", "/api/v1/ping").status, 200);
  EXPECT_EQ(server.api("POST", "/api/v1/auth/qr").status, 200);
}

TEST_F(DevServerApi, TokensExpire) {
  // A second server with a token life of one second, since the fixture's server is started without
  // that option.
  DevServer shortLived({"--token-ttl-s", "1"});
  std::string token = shortLived.login();
  // This request has to arrive within the one-second life of the token, so nothing slow may come
  // between the login and this line.
  EXPECT_EQ(shortLived.api("GET", "/api/v1/vms", std::nullopt, token).status, 200);
  // Polls for up to 5 s instead of sleeping for exactly one second, which would be a race with the
  // expiry. The poll looks only at the status, so the full error is checked once more afterwards.
  ASSERT_TRUE(
      eventually([&] { return shortLived.api("GET", "/api/v1/vms", std::nullopt, token).status == 401; }, 5000));
  expectError(shortLived.api("GET", "/api/v1/vms", std::nullopt, token), 401, "Invalid or expired access token");
}

TEST_F(DevServerApi, DesktopListHasTheClientsTypesAndOnlyTheCallersDesktops) {
  std::string token = server.login();
  HttpResult r = server.api("GET", "/api/v1/vms", std::nullopt, token);
  ASSERT_EQ(r.status, 200);
  Json list = r.json();
  ASSERT_TRUE(list.is_array());
  std::vector<std::string> ids;
  for (const auto& v : list) {
    // The implicit conversion to std::string throws when vmid is not a string, so this line also
    // checks its type.
    ids.push_back(v["vmid"]);
    EXPECT_TRUE(v["vmname"].is_string());
    EXPECT_TRUE(v["status"].is_string());
    // The port may be missing, but when it is sent it must be a JSON integer: 3389 passes, "3389"
    // does not.
    if (v.contains("rdpport")) {
      EXPECT_TRUE(v["rdpport"].is_number_integer());
    }
    if (v.contains("template")) {
      EXPECT_TRUE(v["template"].is_number_integer());
    }
    // A desktop without connectionTypes yields the empty default array, and the loop then has
    // nothing to check.
    for (const auto& t : v.value("connectionTypes", Json::array())) EXPECT_TRUE(t.is_string());
  }
  // The order counts as well as the ids. Tests that pick a desktop by its index in the list depend
  // on it.
  EXPECT_EQ(ids, (std::vector<std::string>{"101", "102", "103", "104", "105", "106", "107"}));
  // Here the rollback switch is the JSON boolean true. Pools may write it in another form, as the
  // string "0" of pool "dev" shows.
  EXPECT_EQ(list[0]["pool"], (Json{{"poolid", "office"},
                                  {"poolname", "Office"},
                                  {"connecttype", "all"},
                                  {"pool", {{"rollback", true}}}}));

  // alice owns none of them, and cannot reach them by id.
  std::string alice = server.login("alice", "alice1234");
  // No desktops means an empty array, not null and not an error object.
  EXPECT_EQ(server.api("GET", "/api/v1/vms", std::nullopt, alice).json(), Json::array());
  // The answer is the same 404 that an unknown id gets, so it does not reveal that desktop 101
  // exists.
  expectError(server.api("GET", "/api/v1/vms/101/snapshots", std::nullopt, alice), 404, "VM not found");
}

TEST_F(DevServerApi, PowerActionsRunThroughTransitionalStates) {
  std::string token = server.login();
  // One row gives the state before the action, the action, the state while it runs and the state
  // it ends in.
  struct Case {
    std::string from, action, during, after;
  };
  // Different actions may share a path: "shutdown" and "stop" both go from running through
  // stopping to stopped. A paused desktop can be started or resumed; it ends up running both ways
  // but passes through "starting" or "resuming".
  const std::vector<Case> cases = {
      {"stopped", "start", "starting", "running"},   {"paused", "start", "starting", "running"},
      {"running", "shutdown", "stopping", "stopped"}, {"running", "stop", "stopping", "stopped"},
      {"running", "reboot", "rebooting", "running"}, {"running", "reset", "rebooting", "running"},
      {"running", "suspend", "suspending", "suspended"}, {"suspended", "resume", "resuming", "running"},
      {"paused", "resume", "resuming", "running"},
  };
  for (const auto& c : cases) {
    // The control endpoint sets the starting state directly, so a row does not depend on where the
    // one before it ended.
    server.ctl("POST", "/control/vms/102/status", Json{{"status", c.from}});
    HttpResult r = server.api("POST", "/api/v1/vms/102/power", Json{{"action", c.action}}, token);
    ASSERT_EQ(r.status, 200) << c.action << " from " << c.from << ": " << r.body;
    EXPECT_EQ(r.json(), (Json{{"success", true}, {"message", c.action + " accepted"}}));
    // Has to be read within kPowerDelayMs of the accepted action, or the transitional state is
    // already gone.
    EXPECT_EQ(vm(token, "102")["status"], c.during) << c.action;
    // A second action during the transition is refused with the current state in the text. For the
    // first row that is "VM is busy (starting)".
    expectError(server.api("POST", "/api/v1/vms/102/power", Json{{"action", "stop"}}, token), 409,
                "VM is busy (" + c.during + ")");
    // Waiting for the final state also keeps this row's transition from still running when the
    // next row sets its own starting state.
    EXPECT_TRUE(eventually([&] { return vm(token, "102")["status"] == c.after; }, 5000))
        << c.action << ": " << vm(token, "102")["status"];
  }
}

TEST_F(DevServerApi, PowerActionRefusals) {
  std::string token = server.login();
  struct Case {
    std::string vmid;
    std::string body;
    long status;
    std::string message;
  };
  // The rows rely on the start-up data: 101 is running, 102 stopped, 103 suspended and 104
  // external. A valid action that does not fit the state is 409, a bad action or body is 400 and
  // an unknown desktop is 404.
  const std::vector<Case> cases = {
      {"101", R"({"action":"start"})", 409, "Cannot start VM in state running"},
      {"102", R"({"action":"shutdown"})", 409, "Cannot shutdown VM in state stopped"},
      {"103", R"({"action":"suspend"})", 409, "Cannot suspend VM in state suspended"},
      {"104", R"({"action":"reboot"})", 409, "Power actions are not available for external VMs"},
      {"101", R"({"action":"explode"})", 400, "Unknown power action: explode"},
      {"101", R"({"action":1})", 400, "Field 'action' must be a string"},
      {"101", R"({"action":)", 400, "Malformed JSON body"},
      {"999", R"({"action":"start"})", 404, "VM not found"},
  };
  for (const auto& c : cases)
    expectError(server.apiRaw("POST", "/api/v1/vms/" + c.vmid + "/power", c.body, token), c.status, c.message);
  // None of the refused requests may have moved desktop 101 out of its starting state.
  EXPECT_EQ(vm(token, "101")["status"], "running");
}

TEST_F(DevServerApi, ConnectionDataPerKind) {
  std::string token = server.login();
  // The query is appended as it stands, so a caller passes it with its own "?" or passes an empty
  // string for none.
  auto config = [&](const std::string& vmid, const std::string& query) {
    return server.api("GET", "/api/v1/vms/" + vmid + "/config" + query, std::nullopt, token);
  };

  // Without a kind the pool's "all" falls back to freerdp3.
  HttpResult rdp = config("101", "");
  ASSERT_EQ(rdp.status, 200) << rdp.body;
  Json j = rdp.json();
  EXPECT_EQ(j["success"], true);
  EXPECT_TRUE(j["message"].is_string());
  // A reference into j, which holds the parsed answer for the checks that follow.
  const Json& d = j["data"];
  EXPECT_EQ(d["connectType"], "freerdp3");
  EXPECT_EQ(d["vmid"], "101");
  EXPECT_EQ(d["ip"], "192.0.2.10");
  EXPECT_EQ(d["port"], 3389);
  EXPECT_EQ(d["username"], "test");
  EXPECT_TRUE(d["conf"].is_object());
  // The gateway key is expected to be there with an explicit null, unlike the two fields below,
  // which must be absent altogether.
  EXPECT_TRUE(d["conf"]["gateway"].is_null());
  // These fields belong to other connection kinds. contains() tells a missing key from a null one,
  // which is_null() would not do.
  EXPECT_FALSE(d.contains("proxy"));
  EXPECT_FALSE(d.contains("spriceInfo"));
  // The account's password never travels in connection data.
  EXPECT_EQ(rdp.body.find("test1234"), std::string::npos);

  // Copied by value, because the parsed answer is a temporary that is gone at the end of this
  // statement; a reference into it would dangle.
  Json spice = config("101", "?connectType=spice").json()["data"];
  EXPECT_EQ(spice["connectType"], "spice");
  // The certificate travels as PEM text inside the answer, not as a file name.
  EXPECT_NE(spice["spriceInfo"]["ca"].get<std::string>().find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_TRUE(spice["spriceInfo"]["tls-port"].is_number_integer());

  // The streaming kind: proxied path, one-time streaming login, switches.
  Json orvik = config("107", "?connectType=orvik").json()["data"];
  EXPECT_EQ(orvik["ip"], "127.0.0.1");
  EXPECT_EQ(orvik["proxy"], "/ws");
  const Json& login = orvik["pool"]["pool"]["orvik"];
  ASSERT_TRUE(login["user"].is_string());
  ASSERT_TRUE(login["pass"].is_string());
  // A second request for the same desktop must bring another password, which is what makes the
  // login one-time from the client's side.
  EXPECT_NE(config("107", "?connectType=orvik").json()["data"]["pool"]["pool"]["orvik"]["pass"], login["pass"]);
  EXPECT_EQ(orvik["pool"]["pool"]["resource"]["usbs"], false);
  // Without a kind, the pool's own kind is served.
  EXPECT_EQ(config("107", "").json()["data"]["connectType"], "orvik");

  // Kinds are matched with their case: "Horizon" is served and "horizon" is a 400.
  EXPECT_EQ(config("101", "?connectType=Horizon").json()["data"]["connectType"], "Horizon");
  expectError(config("101", "?connectType=horizon"), 400, "Unsupported connection type: horizon");
  // Desktop 102 is stopped in the start-up data, so there is nothing to connect to.
  expectError(config("102", ""), 409, "VM is not running");
  expectError(config("nope", ""), 404, "VM not found");
}

// Follows one successful rollback through its transitional state, then the refusals. The last one
// names a snapshot "x" and still gets 403 rather than 404, so the pool's switch is decided before
// the snapshot is looked up.
TEST_F(DevServerApi, SnapshotsListAndRollback) {
  std::string token = server.login();
  HttpResult list = server.api("GET", "/api/v1/vms/101/snapshots", std::nullopt, token);
  ASSERT_EQ(list.status, 200);
  // Compares order and exact keys. The "current" entry has no snaptime at all, so a null or zero
  // there would fail.
  EXPECT_EQ(list.json(), Json::parse(R"([
    {"name": "fresh-install", "snaptime": 1717000000, "description": "Fresh install"},
    {"name": "before-update", "snaptime": 1718000000, "description": "Before the update"},
    {"name": "current", "description": "You are here!"}])"));

  HttpResult ok = server.api("POST", "/api/v1/vms/101/rollback", Json{{"snapshot", "before-update"}}, token);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["success"], true);
  // Has to be read while the rollback is still running, as with the power actions.
  EXPECT_EQ(vm(token, "101")["status"], "restoring");
  expectError(server.api("POST", "/api/v1/vms/101/rollback", Json{{"snapshot", "fresh-install"}}, token), 409,
              "VM is busy (restoring)");
  // The refusals below need a settled desktop; during the rollback they could get the busy 409
  // instead.
  EXPECT_TRUE(eventually([&] { return vm(token, "101")["status"] == "running"; }, 5000)) << vm(token, "101")["status"];

  // "current" stands in the list but marks the present state, so it is a bad request, not an
  // unknown snapshot. Only the status and the shape of the error are fixed.
  expectError(server.api("POST", "/api/v1/vms/101/rollback", Json{{"snapshot", "current"}}, token), 400, "");
  expectError(server.api("POST", "/api/v1/vms/101/rollback", Json{{"snapshot", "nope"}}, token), 404,
              "Snapshot not found");
  expectError(server.api("POST", "/api/v1/vms/101/rollback", Json::object(), token), 400,
              "Field 'snapshot' is required");
  // Pool "dev" says rollback "0".
  expectError(server.api("POST", "/api/v1/vms/102/rollback", Json{{"snapshot", "x"}}, token), 403,
              "Snapshots are not supported for this VM");
}

TEST_F(DevServerApi, RegistrationNormalAndMac) {
  auto reg = [&](const Json& body) { return server.api("POST", "/api/v1/auth/register", body); };
  HttpResult r = reg({{"username", "bob"}, {"password", "bob-pass"}, {"nickname", "Bob"}, {"domain", "corp"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (Json{{"success", true}, {"message", "Registration successful"}}));
  // The account works at once, without an approval step, because this server runs with its default
  // scenario.
  EXPECT_FALSE(server.login("bob", "bob-pass").empty());

  // The name alone makes a duplicate: password and nickname differ from the first registration and
  // it is still a 409.
  expectError(reg({{"username", "bob"}, {"password", "x"}, {"nickname", "B"}, {"domain", "corp"}}), 409,
              "Username already exists");
  expectError(reg({{"username", "carol"}, {"password", "x"}, {"nickname", "C"}, {"domain", "nowhere"}}), 400,
              "Unknown domain: nowhere");
  // A nickname of two blanks counts as empty, and its message differs from that of a missing
  // field.
  expectError(reg({{"username", "carol"}, {"password", "x"}, {"nickname", "  "}, {"domain", "corp"}}), 400,
              "Field 'nickname' must not be empty");
  expectError(reg({{"username", "carol"}, {"password", "x"}, {"domain", "corp"}}), 400,
              "Field 'nickname' is required");

  // A machine registers with its MAC address and signs in as <mac>@mac.
  const std::string mac = "0a:1b:2c:3d:4e:5f";
  // "mac" is accepted as a domain here although the list of domains at the end of this test does
  // not offer it.
  ASSERT_EQ(reg({{"username", mac}, {"password", mac}, {"nickname", "Kiosk"}, {"domain", "mac"}}).status, 200);
  // The name was registered without a suffix, but the sign-in has to add "@mac" to it.
  HttpResult macLogin = server.api("POST", "/api/v1/auth/login",
                                   Json{{"username", mac + "@mac"}, {"password", mac}, {"loginType", "mac"}});
  EXPECT_EQ(macLogin.status, 200) << macLogin.body;
  EXPECT_EQ(macLogin.json()["data"]["user"]["domain"], "mac");

  EXPECT_EQ(server.api("GET", "/api/v1/domains").json(), Json::parse(R"([{"domain":"default"},{"domain":"corp"}])"));
}

TEST_F(DevServerApi, RegistrationAwaitingApproval) {
  // The scenario goes into the directory of the fixture's server, and it must be written before
  // the second server is started with it.
  std::string path = server.dir + "/manual.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file. A named stream could still hold the text in its buffer when the server reads the file.
  std::ofstream(path) << R"({"autoApproveRegistrations": false, "domains": []})";
  DevServer manual({"--scenario", path});
  // The domain "mac" works even though this scenario lists no domains.
  HttpResult r = manual.api("POST", "/api/v1/auth/register",
                            Json{{"username", "m"}, {"password", "m"}, {"nickname", "M"}, {"domain", "mac"}});
  EXPECT_EQ(r.json()["message"], "Registration successful, pending administrator approval");
  // The password is right, so the answer is 403 with the reason and not the 401 of a failed login.
  expectError(manual.api("POST", "/api/v1/auth/login", Json{{"username", "m@mac"}, {"password", "m"}}), 403,
              "Account is pending administrator approval");
  EXPECT_EQ(manual.api("GET", "/api/v1/domains").json(), Json::array());
}

TEST_F(DevServerApi, ChangePassword) {
  std::string token = server.login();
  auto change = [&](const Json& body) { return server.api("POST", "/api/v1/user/password", body, token); };
  // A wrong old password is a refusal, not a 401: the SDK would drop the token.
  expectError(change({{"oldPassword", "wrong"}, {"newPassword", "newpass1"}}), 403, "Old password is incorrect");
  expectError(change({{"oldPassword", "test1234"}, {"newPassword", ""}}), 400, "Field 'newPassword' must not be empty");
  expectError(change({{"oldPassword", "test1234"}}), 400, "Field 'newPassword' is required");

  // That "test1234" is still accepted as the old password shows that the refused attempts above
  // changed nothing.
  HttpResult r = change({{"oldPassword", "test1234"}, {"newPassword", "newpass1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (Json{{"success", true}, {"message", "Password changed"}}));
  // The token that made the change stays valid; only the password for later logins is replaced.
  EXPECT_EQ(server.api("GET", "/api/v1/vms", std::nullopt, token).status, 200);
  EXPECT_EQ(server.api("POST", "/api/v1/auth/login", Json{{"username", "test"}, {"password", "test1234"}}).status,
            401);
  EXPECT_FALSE(server.login("test", "newpass1").empty());
}

TEST_F(DevServerApi, UnknownPathsMethodsAndBadEncodings) {
  std::string token = server.login();
  expectError(server.api("GET", "/api/v1/nothing"), 404, "Not found");
  // The path exists but not for this method, hence 405 and not 404.
  expectError(server.api("DELETE", "/api/v1/vms", std::nullopt, token), 405, "Method not allowed");
  // "zz" is not a pair of hex digits, so the path cannot be decoded and the request itself is
  // malformed.
  EXPECT_EQ(server.api("GET", "/api/v1/vms/%zz/snapshots", std::nullopt, token).status, 400);
  // An encoded id is decoded once before the look-up, not twice.
  EXPECT_EQ(server.api("GET", "/api/v1/vms/%31%30%31/snapshots", std::nullopt, token).status, 200);
  // "%25" is an encoded percent sign, so one decoding gives the text "%31%30%31", which is no
  // desktop's id. A second decoding would wrongly give 101.
  expectError(server.api("GET", "/api/v1/vms/%2531%2530%2531/snapshots", std::nullopt, token), 404, "VM not found");
  // Invalid UTF-8 in a field is answered, not crashed on.
  HttpResult bad = server.apiRaw("POST", "/api/v1/auth/login", "{\"username\":\"\xff\xfe\",\"password\":\"x\"}");
  EXPECT_TRUE(bad.status == 400 || bad.status == 401) << bad.status;
  // Deep nesting and oversized bodies are refused before parsing.
  std::string deep = "{\"username\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The brackets are balanced, so the text is well-formed JSON and its depth is the only ground
  // for the 400.
  expectError(server.apiRaw("POST", "/api/v1/auth/login", deep), 400, "JSON body is nested too deeply");
  // Brackets inside strings do not count.
  HttpResult quoted = server.apiRaw("POST", "/api/v1/auth/login",
                                    "{\"username\":\"" + std::string(100, '[') + "\\\"\",\"password\":\"x\"}");
  // The name is 100 brackets and an escaped quote. A depth check that ignored the backslash would
  // see the string end too early. The 401 shows that the body was parsed and the credentials were
  // compared.
  EXPECT_EQ(quoted.status, 401) << quoted.body;
  // 2 << 20 is 2097152, so the name alone is 2 MiB.
  std::string big = "{\"username\":\"" + std::string(2 << 20, 'a') + "\",\"password\":\"x\"}";
  expectError(server.apiRaw("POST", "/api/v1/auth/login", big), 413, "Request body is too large");
  // The server must still answer after all the malformed requests above.
  EXPECT_EQ(server.api("GET", "/api/v1/ping").status, 200);
}

// Ids that decode to path syntax or NUL are ids like any other (unknown
// ones) or malformed requests, and every answer is a JSON error.
TEST_F(DevServerApi, OddIdsGetJsonErrors) {
  std::string token = server.login();
  // A live session that the odd ids must not touch; it is looked up again at the end.
  std::string qr = server.api("POST", "/api/v1/auth/qr").json()["data"]["sessionId"];
  // One id is sent to a desktop route and two QR routes, so a row holds one status but two
  // messages.
  struct Case {
    std::string id;
    long status;
    std::string vmMessage, qrMessage;
  };
  // "%2F..%2F101" is a single segment that decodes to "/../101"; resolving it as a path would
  // reach desktop 101. "10%001" decodes to "10", a NUL and "1", which a C string would cut to
  // "10".
  const std::vector<Case> cases = {
      // "%2E%2E" is a ".." segment (RFC 3986): it takes the segment before it away.
      {"%2E%2E", 404, "Not found", "Not found"},
      {"%2F", 404, "VM not found", "QR session not found"},
      {"a%2Fb", 404, "VM not found", "QR session not found"},
      {"%2F..%2F101", 404, "VM not found", "QR session not found"},
      {"%00", 400, "", ""},
      {"10%001", 400, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    expectError(server.api("GET", "/api/v1/vms/" + c.id + "/config", std::nullopt, token), c.status, c.vmMessage);
    expectError(server.api("GET", "/api/v1/auth/qr/" + c.id), c.status, c.qrMessage);
    // The control endpoint has to treat odd ids just as the API does.
    expectError(server.ctlRaw("POST", "/control/qr/" + c.id + "/expire", std::nullopt), c.status, c.qrMessage);
  }
  // A real id beside an encoded slash is still not split into two segments.
  expectError(server.api("GET", "/api/v1/vms/101%2Fconfig", std::nullopt, token), 404, "Not found");
  EXPECT_EQ(server.api("GET", "/api/v1/auth/qr/" + qr).status, 200);
}

// libsoup itself would drop a head over 64 KiB without a word; the server
// answers it, on the API and on the control endpoint, and goes on serving.
TEST_F(DevServerApi, OversizedRequestHeadsGetAStatusWithJson) {
  // 70 * 1024 is 71680 bytes, more than the 65536 of the bound.
  const std::string big(70 * 1024, 'a');
  struct Case {
    std::string path;
    std::vector<std::string> headers;
    long status;
  };
  // A long request line gives 414 and long headers give 431. In the last row each header has 40000
  // bytes and would fit alone; only their sum is over the bound.
  const std::vector<Case> cases = {
      {"/" + big, {}, 414},
      {"/x", {"X-Long: " + big}, 431},
      {"/x", {"X-One: " + big.substr(0, 40000), "X-Two: " + big.substr(0, 40000)}, 431},
  };
  for (const std::string& endpoint : {server.base, server.control}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(endpoint + " " + std::to_string(c.status));
      HttpOptions o;
      // http() is called directly here instead of server.api(), so the CA file has to be passed by
      // hand.
      o.caFile = server.caFile;
      o.headers = c.headers;
      expectError(http(endpoint + c.path, o), c.status, "");
    }
    // Just under the bound is an ordinary request.
    HttpOptions o;
    o.caFile = server.caFile;
    // 60 * 1024 is 61440 bytes, which leaves 4096 for the request line and the other headers.
    o.headers = {"X-Long: " + big.substr(0, 60 * 1024)};
    // The two endpoints serve different paths, so each gets one that it knows.
    EXPECT_EQ(http(endpoint + (endpoint == server.base ? "/api/v1/ping" : "/control/state"), o).status, 200);
  }
  EXPECT_FALSE(server.login().empty());
}

}  // namespace
}  // namespace devtest
