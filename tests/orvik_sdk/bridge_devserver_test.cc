// The server-client functions through the real bridge and the real library
// against a running orvik-devserver on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "orvik_sdk/api/config.h"
#include "orvik_sdk/api/orvik_api.h"
#include "orvik_sdk/sdk_runtime_service.h"
#include "sdk_test_support.h"

using namespace orvik_sdk;
using orvik_sdk::test::await;
using orvik_sdk::test::DevServer;
using orvik_sdk::test::outcomeOf;
using testing::HasSubstr;
using testing::StartsWith;
using Json = nlohmann::json;

// All tests share one server, started once for the suite, and one initialised SDK. The server's
// state is reset before each test, so the tests do not depend on their order.
class SdkApiAgainstDevserver : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the server binary the pointer stays null and SetUp skips the tests instead of
    // failing them.
    if (!DevServer::built()) return;
    server = std::make_unique<DevServer>();
    await(SdkRuntimeService::ensureInitialized());
    // Has to follow the initialisation and come before SetUp connects to the server with apiInit.
    configSetString("ca_file", server->caFile());
  }
  // Drops the server when the suite ends instead of leaving it to the destruction of statics at
  // exit.
  static void TearDownTestSuite() { server.reset(); }

  void SetUp() override {
    if (!server) {
      GTEST_SKIP() << "orvik-devserver is not built (" << DevServer::binary()
                   << "); build the devserver target to run these tests";
    }
    // Tests change the password and register an account, while signIn() counts on the original
    // password, so the server has to start afresh.
    server->control("POST", "/control/reset");
    // An empty string means success; anything else is shown as the error text.
    ASSERT_EQ(apiInit(server->url()), "");
  }

  // Waits for the answer and parses it. Text that is not JSON throws and so fails the test.
  static Json call(toolkit::Future<std::string> f) { return Json::parse(await(std::move(f))); }
  // Returns nothing because ASSERT_TRUE needs a void function; the token is left in the SDK, where
  // the calls that follow find it.
  static void signIn() {
    const Json login = call(apiLogin("test", "test1234", std::nullopt));
    ASSERT_TRUE(login["success"].get<bool>()) << login.dump();
    apiSetToken(login["data"]["accessToken"]);
  }
  // The requests the server saw since the last reset, as "METHOD path?query".
  static std::vector<std::string> requests() {
    std::vector<std::string> out;
    const Json log = Json::parse(server->control("GET", "/control/requests"));
    for (const auto& r : log["requests"]) {
      // The query may be absent from the log. With one, an entry reads "GET
      // /api/v1/vms/101/config?connectType=orvik"; without one the question mark is left out too.
      std::string q = r.value("query", "");
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>() +
                    (q.empty() ? "" : "?" + q));
    }
    return out;
  }

  static inline std::unique_ptr<DevServer> server;
};

TEST_F(SdkApiAgainstDevserver, ConnectionTestAndSignIn) {
  EXPECT_TRUE(await(apiTestConnection()));

  // A refused sign-in is a normal answer with success set to false, not an exception. It comes
  // before the good one, so the token can be seen to stay empty.
  const Json refused = call(apiLogin("test", "wrong", std::nullopt));
  EXPECT_FALSE(refused["success"].get<bool>());
  EXPECT_EQ(apiGetToken(), "");

  const Json login = call(apiLogin("test", "test1234", std::nullopt));
  ASSERT_TRUE(login["success"].get<bool>());
  EXPECT_EQ(login["data"]["user"]["username"], "test");
  // The SDK keeps the token of a successful sign-in.
  EXPECT_EQ(apiGetToken(), login["data"]["accessToken"].get<std::string>());
}

TEST_F(SdkApiAgainstDevserver, TheLoginTypeArrivesOnlyWhenGiven) {
  // "mac" admits only MAC accounts; without a type any account signs in.
  EXPECT_FALSE(call(apiLogin("test", "test1234", "mac"))["success"].get<bool>());
  EXPECT_TRUE(call(apiLogin("test", "test1234", "normal"))["success"].get<bool>());
  // A MAC account has the address with "@mac" as its name and the bare address as its password. It
  // signs in with its type and also without one.
  EXPECT_TRUE(call(apiLogin("02:00:00:00:00:01@mac", "02:00:00:00:00:01", "mac"))["success"].get<bool>());
  EXPECT_TRUE(call(apiLogin("02:00:00:00:00:01@mac", "02:00:00:00:00:01", std::nullopt))["success"].get<bool>());
}

TEST_F(SdkApiAgainstDevserver, DesktopsAndTheirConnectionData) {
  signIn();
  const Json list = call(apiGetVmList());
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list[0]["vmid"], "101");

  // Clears the sign-in and the list call from the log, so that the exact comparison below sees the
  // two configuration requests alone.
  server->control("DELETE", "/control/requests");
  // Without a type the query is left out of the request, and the server chooses the connection
  // type.
  const Json byPool = call(apiGetVmConfig("101", std::nullopt));
  EXPECT_TRUE(byPool["success"].get<bool>());
  EXPECT_EQ(byPool["data"]["connectType"], "freerdp3");
  const Json orvik = call(apiGetVmConfig("101", "orvik"));
  EXPECT_EQ(orvik["data"]["connectType"], "orvik");
  EXPECT_THAT(requests(), testing::ElementsAre("GET /api/v1/vms/101/config",
                                               "GET /api/v1/vms/101/config?connectType=orvik"));

  const Json stopped = call(apiGetVmConfig("102", std::nullopt));
  EXPECT_FALSE(stopped["success"].get<bool>());
}

TEST_F(SdkApiAgainstDevserver, PowerActionsAndSnapshots) {
  signIn();
  // Desktop 102 can be started, while 101 is refused because it is already running. The refusal
  // names the reason in its message.
  EXPECT_TRUE(call(apiVmPowerAction("102", "start"))["success"].get<bool>());
  const Json refused = call(apiVmPowerAction("101", "start"));
  EXPECT_FALSE(refused["success"].get<bool>());
  EXPECT_THAT(refused["message"].get<std::string>(), HasSubstr("running"));

  const Json snapshots = call(apiGetSnapshotList("101"));
  // The list arrives as a bare array, without the success field that the actions answer with.
  ASSERT_TRUE(snapshots.is_array());
  std::vector<std::string> names;
  for (const auto& s : snapshots) names.push_back(s["name"]);
  EXPECT_THAT(names, testing::Contains("before-update"));
  EXPECT_TRUE(call(apiRollbackSnapshot("101", "before-update"))["success"].get<bool>());
  EXPECT_FALSE(call(apiRollbackSnapshot("101", "no-such-snapshot"))["success"].get<bool>());
}

TEST_F(SdkApiAgainstDevserver, AccountsAndDomains) {
  // Compares the whole answer, so the order of the domains counts as well.
  EXPECT_EQ(call(apiGetDomainList()), Json::parse(R"([{"domain":"default"},{"domain":"corp"}])"));
  // A non-ASCII nickname is counted in bytes on the wire and arrives whole.
  EXPECT_TRUE(call(apiRegister("newuser", "pw123456", "\xE5\xB0\x8F\xE6\x98\x8E", "corp"))["success"].get<bool>());
  // The same name in the same domain is refused the second time, even with another nickname.
  EXPECT_FALSE(call(apiRegister("newuser", "pw123456", "again", "corp"))["success"].get<bool>());

  signIn();
  // The wrong old password is tried first; that the right one still works afterwards shows that
  // the refusal changed nothing.
  const Json wrongOld = call(apiChangePassword("nope", "newpass1"));
  EXPECT_FALSE(wrongOld["success"].get<bool>());
  EXPECT_TRUE(call(apiChangePassword("test1234", "newpass1"))["success"].get<bool>());
}

// Needs no signIn(): the session itself leads to the token.
TEST_F(SdkApiAgainstDevserver, QrSignIn) {
  const Json qr = call(apiQrGenerate());
  ASSERT_TRUE(qr["success"].get<bool>());
  const std::string id = qr["data"]["sessionId"];
  EXPECT_THAT(qr["data"]["qrDataUrl"].get<std::string>(), StartsWith("data:image/png;base64,"));
  EXPECT_EQ(call(apiQrStatus(id))["data"]["status"], "pending");
  // Plays the part of the device that approves the code. The status then moves from pending to
  // confirmed, and the answer carries the user and the access token.
  server->control("POST", "/control/qr/" + id + "/confirm", "{}");
  const Json confirmed = call(apiQrStatus(id));
  EXPECT_EQ(confirmed["data"]["status"], "confirmed");
  EXPECT_EQ(confirmed["data"]["username"], "test");
  EXPECT_FALSE(confirmed["data"]["accessToken"].get<std::string>().empty());
}

TEST_F(SdkApiAgainstDevserver, A401DropsTheTokenAndFailsAListCall) {
  signIn();
  // Tells the server to answer with a 401 although the token is good.
  server->control("POST", "/control/unauthorized", R"({"count": 1})");
  // A list answer has no success field to carry a refusal, so the call fails with an exception,
  // which outcomeOf turns into text.
  EXPECT_THAT(outcomeOf([] { await(apiGetVmList()); }),
              AllOf(StartsWith("NativeFailure: "), HasSubstr("401")));
  // The SDK drops the token by itself; the test does not clear it.
  EXPECT_EQ(apiGetToken(), "");
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // This and the library path have to be set before RUN_ALL_TESTS, because SetUpTestSuite
  // initialises the SDK from inside it.
  orvik_sdk::test::isolateSdkHome();
  // The final 1 replaces a value that the environment already has, so the tests use the library of
  // this build tree.
  setenv("ORVIK_SDK_LIB_DIR", ORVIK_APP_DIR "/lib", 1);
  return RUN_ALL_TESTS();
}
