#include <orvik_sdk/api/config.h>
#include <orvik_sdk/api/orvik_api.h>

#include <fstream>
#include <sstream>

#include "core_test_support.h"
#include "orvik/providers/auth_provider.h"
#include "orvik/services/api_service.h"
#include "orvik/services/config_service.h"
#include "orvik/services/favorite_vm_service.h"
#include "orvik/services/qr_login_service.h"
#include "orvik/services/sdk_log_service.h"

using namespace orvik;
using coretest::await;
using coretest::CoreEnvironment;

namespace {

devtest::DevServer& dev() { return CoreEnvironment::server(); }

class CoreServices : public testing::Test {
 protected:
  void SetUp() override {
    dev().ctl("POST", "/control/reset");
    CoreEnvironment::pointAtDevServer();
    ApiService::instance().clearAccessToken();
    ApiService::instance().onUnauthorized = nullptr;
  }
  std::string signIn() {
    auto r = await(ApiService::instance().login("test", "test1234", std::string("normal")));
    EXPECT_TRUE(r.success) << r.message.value_or("");
    return ApiService::instance()._accessToken.value_or("");
  }
};

// The application log written to the SDK's log file at every level, and
// what it holds once it is closed again.
LogService& openDebugLog() {
  auto& log = LogService::instance();
  log.resetForTesting();
  log.init(true, LogLevel::debug);
  return log;
}

std::string closeDebugLog() {
  LogService::instance().resetForTesting();
  std::ifstream in(CoreEnvironment::home() + "/state/orvik/orvik.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(VersionGate, Table) {
  struct Case {
    const char* version;
    bool ok;
  };
  for (auto c : {Case{"1.0.5", false}, Case{"1.0.6", true}, Case{"1.1", true}, Case{"2", true}, Case{"1.0.10", true},
                 Case{"1.0", false}, Case{"0.9.9", false}, Case{"1.0.6-beta", true}, Case{"v1.2", true},
                 Case{"release", true}, Case{"1.0.6.9", true}})
    EXPECT_EQ(ApiService::_isVersionCompatible(c.version), c.ok) << c.version;
}

TEST_F(CoreServices, LoginStoresTheTokenAndAnOldServerIsRefused) {
  auto token = signIn();
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(orvik_sdk::apiGetToken(), token);
  auto vms = await(ApiService::instance().getVmList());
  EXPECT_GE(vms.size(), 5u);

  ApiService::instance().clearAccessToken();
  dev().ctl("POST", "/control/version", devtest::Json{{"version", "1.0.5"}});
  auto refused = await(ApiService::instance().login("test", "test1234"));
  EXPECT_FALSE(refused.success);
  EXPECT_FALSE(refused.data);
  EXPECT_EQ(refused.message, "Server version 1.0.5 is below minimum required version 1.0.6");
  EXPECT_FALSE(ApiService::instance()._accessToken);
  EXPECT_EQ(orvik_sdk::apiGetToken(), "") << "a refused server's token is not kept anywhere";

  dev().ctl("POST", "/control/version", devtest::Json{{"version", nullptr}});
  EXPECT_TRUE(await(ApiService::instance().login("test", "test1234")).success) << "no version: accepted";
}

TEST_F(CoreServices, WrongPasswordKeepsTheServersMessage) {
  auto r = await(ApiService::instance().login("test", "wrong"));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "Invalid username or password");
}

TEST_F(CoreServices, AnAnswerOfTheWrongShapeBecomesAFailureValue) {
  signIn();
  dev().ctl("POST", "/control/script",
            devtest::Json{{"path", "/api/v1/vms"}, {"status", 200}, {"bodyText", "[{\"vmid\": 101}]"}});
  EXPECT_TRUE(await(ApiService::instance().getVmList()).empty());
  dev().ctl("POST", "/control/script", devtest::Json{{"path", "/api/v1/auth/login"}, {"status", 200},
                                                     {"bodyText", "{\"success\": \"true\"}"}});
  auto r = await(ApiService::instance().login("test", "test1234"));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message->rfind("Network error: ", 0), 0u) << *r.message;
}

TEST_F(CoreServices, A401SignsOutExactlyOnce) {
  AuthProvider auth;
  await(auth.init());
  EXPECT_TRUE(await(auth.login("test", "test1234")));
  int notifications = 0;
  auto sub = auth.addListener([&] { ++notifications; });
  dev().ctl("POST", "/control/unauthorized", devtest::Json{{"count", 2}});
  EXPECT_TRUE(await(ApiService::instance().getVmList()).empty());
  EXPECT_FALSE(auth.isLoggedIn());
  EXPECT_FALSE(ApiService::instance()._accessToken);
  EXPECT_EQ(notifications, 1);
  await(ApiService::instance().getVmConfig("101", ""));  // a second 401: no token held, nothing more
  EXPECT_EQ(notifications, 1);
  // On a call whose answer is handed back as is (a result map), too.
  EXPECT_TRUE(await(auth.login("test", "test1234")));
  dev().ctl("POST", "/control/unauthorized", devtest::Json{{"count", 1}});
  auto answer = await(ApiService::instance().vmPowerAction("start", "102"));
  EXPECT_EQ(answer["success"], false);
  EXPECT_FALSE(auth.isLoggedIn());
}

TEST_F(CoreServices, TestConnectionRestoresTheClientAndItsToken) {
  auto token = signIn();
  EXPECT_FALSE(await(ApiService::instance().testConnection("https://127.0.0.1:1")));
  EXPECT_EQ(orvik_sdk::apiGetBaseUrl(), dev().base);
  EXPECT_EQ(orvik_sdk::apiGetToken(), token);
  EXPECT_TRUE(await(ApiService::instance().testConnection(dev().base)));
  EXPECT_EQ(orvik_sdk::apiGetToken(), token);
  EXPECT_FALSE(await(ApiService::instance().testConnection("not a url")));
  EXPECT_EQ(orvik_sdk::apiGetBaseUrl(), dev().base);
}

TEST_F(CoreServices, RequestsDuringATestWaitForTheClientToComeBack) {
  signIn();
  dev().ctl("POST", "/control/script", devtest::Json{{"path", "/api/v1/ping"}, {"delayMs", 300}});
  dev().ctl("DELETE", "/control/requests");
  auto test = toolkit::toFuture(ApiService::instance().testConnection(dev().base + "/"));
  auto vms = await(ApiService::instance().getVmList());
  EXPECT_FALSE(vms.empty()) << "the list was fetched from the configured server with the token";
  std::optional<toolkit::Future<bool>> done;
  test.then([&](toolkit::Future<bool> f) { done.emplace(std::move(f)); });
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return done.has_value(); }, 10000));
  EXPECT_TRUE(done->get());
  auto log = dev().ctl("GET", "/control/requests");
  std::vector<std::string> order;
  for (auto& r : log["requests"]) order.push_back(r["path"].get<std::string>());
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], "/api/v1/ping");
  EXPECT_EQ(order[1], "/api/v1/vms");
}

// A request already on its way when a connection test starts: re-pointing
// the shared client drops its token, so the request must neither leave
// without it nor be answered into an expiry check that sees the test's
// token-less client as a 401.
TEST_F(CoreServices, ARequestUnderWayWhenATestStartsKeepsTheUserSignedIn) {
  AuthProvider auth;
  await(auth.init());
  ASSERT_TRUE(await(auth.login("test", "test1234")));
  auto token = ApiService::instance()._accessToken.value_or("");
  int notifications = 0;
  auto sub = auth.addListener([&] { ++notifications; });
  dev().ctl("POST", "/control/script", devtest::Json{{"path", "/api/v1/vms"}, {"delayMs", 150}});
  dev().ctl("POST", "/control/script", devtest::Json{{"path", "/api/v1/ping"}, {"delayMs", 600}});
  dev().ctl("DELETE", "/control/requests");
  auto list = toolkit::toFuture(ApiService::instance().getVmList());
  auto test = toolkit::toFuture(ApiService::instance().testConnection(dev().base));
  std::optional<toolkit::Future<std::vector<VmModel>>> listed;
  std::optional<toolkit::Future<bool>> tested;
  list.then([&](toolkit::Future<std::vector<VmModel>> f) { listed.emplace(std::move(f)); });
  test.then([&](toolkit::Future<bool> f) { tested.emplace(std::move(f)); });
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return listed && tested; }, 10000));
  EXPECT_FALSE(listed->get().empty());
  EXPECT_TRUE(tested->get());
  EXPECT_TRUE(auth.isLoggedIn());
  EXPECT_EQ(notifications, 0);
  EXPECT_EQ(ApiService::instance()._accessToken, token);
  EXPECT_EQ(orvik_sdk::apiGetToken(), token);
  auto log = dev().ctl("GET", "/control/requests");
  std::vector<std::string> order;
  for (auto& r : log["requests"]) order.push_back(r["path"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"/api/v1/vms", "/api/v1/ping"}));
}

// A QR sign-in hands its token over at once, also while a connection test
// has the client; the restored client must carry that token, and a sign-out
// meanwhile must not bring the old one back.
TEST_F(CoreServices, ATokenChangedDuringATestIsTheOneRestored) {
  struct Case {
    bool signedInBefore;
    bool signInDuring;
  };
  for (auto c : {Case{false, true}, Case{true, false}}) {
    std::string before = c.signedInBefore ? signIn() : "";
    await(ApiService::instance().getDomainList());  // a client exists, so the test restores it
    dev().ctl("POST", "/control/script", devtest::Json{{"path", "/api/v1/ping"}, {"delayMs", 300}});
    auto test = toolkit::toFuture(ApiService::instance().testConnection(dev().base));
    std::string during;
    if (c.signInDuring) {
      during = dev().login();
      ApiService::instance().setAccessToken(during);
    } else {
      ApiService::instance().clearAccessToken();
    }
    std::optional<toolkit::Future<bool>> tested;
    test.then([&](toolkit::Future<bool> f) { tested.emplace(std::move(f)); });
    ASSERT_TRUE(toolkit::runLoopUntil([&] { return tested.has_value(); }, 10000));
    EXPECT_TRUE(tested->get());
    EXPECT_EQ(orvik_sdk::apiGetToken(), during) << "signed in before: " << c.signedInBefore;
    EXPECT_EQ(await(ApiService::instance().getVmList()).empty(), !c.signInDuring);
    ApiService::instance().clearAccessToken();
  }
}

// QR sign-in shares the server client with ApiService: a connection test
// that re-points the client waits for a QR request under way, and a QR
// request started during a test waits for the client to come back.
TEST_F(CoreServices, QrRequestsShareTheConnectionTestGate) {
  auto& qr = QrLoginService::instance();
  auto session = await(qr.generateQrCode());
  ASSERT_TRUE(session.success && session.sessionId) << session.message.value_or("");
  const std::string statusPath = "/api/v1/auth/qr/" + *session.sessionId;
  for (bool qrFirst : {true, false}) {
    dev().ctl("DELETE", "/control/script");
    dev().ctl("POST", "/control/script",
              devtest::Json{{"path", qrFirst ? statusPath : "/api/v1/ping"}, {"delayMs", 300}});
    dev().ctl("DELETE", "/control/requests");
    std::optional<toolkit::Future<QrStatusResult>> status;
    std::optional<toolkit::Future<bool>> tested;
    auto startStatus = [&] {
      toolkit::toFuture(qr.checkStatus(*session.sessionId)).then([&](toolkit::Future<QrStatusResult> f) {
        status.emplace(std::move(f));
      });
    };
    auto startTest = [&] {
      // Another text for the same server, so the test re-points the client.
      toolkit::toFuture(ApiService::instance().testConnection(dev().base + "/")).then([&](toolkit::Future<bool> f) {
        tested.emplace(std::move(f));
      });
    };
    if (qrFirst) {
      startStatus();
      startTest();
    } else {
      startTest();
      startStatus();
    }
    ASSERT_TRUE(toolkit::runLoopUntil([&] { return status && tested; }, 10000));
    auto answer = status->get();
    EXPECT_TRUE(answer.success) << answer.message.value_or("");
    EXPECT_EQ(answer.status, QrStatus::pending);
    EXPECT_TRUE(tested->get());
    std::vector<std::string> order;
    auto seen = dev().ctl("GET", "/control/requests");
    for (auto& r : seen["requests"]) order.push_back(r["path"].get<std::string>());
    auto want = qrFirst ? std::vector<std::string>{statusPath, "/api/v1/ping"}
                        : std::vector<std::string>{"/api/v1/ping", statusPath};
    EXPECT_EQ(order, want) << "QR request first: " << qrFirst << " " << seen.dump();
    EXPECT_EQ(orvik_sdk::apiGetBaseUrl(), ConfigService::instance().serverAddress());
  }
  dev().ctl("DELETE", "/control/script");
}

TEST_F(CoreServices, SnapshotsAndDomainsAndPowerActions) {
  signIn();
  auto snaps = await(ApiService::instance().getSnapshotList("101"));
  for (auto& s : snaps) EXPECT_NE(s["name"], "current");
  EXPECT_FALSE(snaps.empty());
  auto domains = await(ApiService::instance().getDomainList());
  EXPECT_GE(domains.size(), 2u);
  dev().ctl("POST", "/control/script",
            devtest::Json{{"path", "/api/v1/domains"}, {"status", 200}, {"bodyText", "[]"}});
  domains = await(ApiService::instance().getDomainList());
  ASSERT_EQ(domains.size(), 1u);
  EXPECT_EQ(domains[0].domain, "default");
  auto power = await(ApiService::instance().vmPowerAction("start", "102"));
  EXPECT_EQ(power["success"], true) << power.dump();
  auto bad = await(ApiService::instance().vmPowerAction("start", "999"));
  EXPECT_EQ(bad["success"], false);
  auto config = await(ApiService::instance().getVmConfig("101", ""));
  EXPECT_EQ(config["success"], true) << config.dump();
  auto log = dev().ctl("GET", "/control/requests");
  bool sawConfig = false;
  for (auto& r : log["requests"])
    if (r["path"] == "/api/v1/vms/101/config") {
      sawConfig = true;
      EXPECT_EQ(r["query"], "") << "an empty kind is sent as absent";
    }
  EXPECT_TRUE(sawConfig);
}

TEST_F(CoreServices, QrAnswersOfEveryShape) {
  auto& qr = QrLoginService::instance();
  auto made = await(qr.generateQrCode());
  ASSERT_TRUE(made.success) << made.message.value_or("");
  ASSERT_TRUE(made.sessionId);
  EXPECT_EQ(made.qrDataUrl->rfind("data:image/png;base64,", 0), 0u);
  EXPECT_TRUE(made.expireAt);
  EXPECT_EQ(await(qr.checkStatus(*made.sessionId)).status, QrStatus::pending);
  dev().ctl("POST", "/control/qr/" + *made.sessionId + "/confirm");
  auto confirmed = await(qr.checkStatus(*made.sessionId));
  EXPECT_EQ(confirmed.status, QrStatus::confirmed);
  EXPECT_TRUE(confirmed.accessToken && !confirmed.accessToken->empty());
  EXPECT_EQ(confirmed.username, "test");

  struct Case {
    const char* path;
    const char* body;
    bool generate;
    bool success;
    QrStatus status;
    const char* message;
  };
  const Case cases[] = {
      {"/api/v1/auth/qr", "{\"success\": true}", true, true, QrStatus::invalid, nullptr},
      {"/api/v1/auth/qr", "{\"success\": false}", true, false, QrStatus::invalid, "生成二维码失败"},
      {"/api/v1/auth/qr", "{\"success\": 1, \"message\": \"no\"}", true, false, QrStatus::invalid, "no"},
      {"/api/v1/auth/qr/s1", "{\"success\": false, \"data\": {\"status\": \"expired\"}}", false, false,
       QrStatus::expired, nullptr},
      {"/api/v1/auth/qr/s1", "{\"success\": true, \"data\": {\"status\": \"Confirmed\"}}", false, true,
       QrStatus::invalid, nullptr},
  };
  for (const auto& c : cases) {
    dev().ctl("POST", "/control/script", devtest::Json{{"path", c.path}, {"status", 200}, {"bodyText", c.body}});
    if (c.generate) {
      auto r = await(qr.generateQrCode());
      EXPECT_EQ(r.success, c.success) << c.body;
      if (c.message) EXPECT_EQ(r.message, c.message) << c.body;
      if (c.success) EXPECT_FALSE(r.sessionId) << c.body;
    } else {
      auto r = await(qr.checkStatus("s1"));
      EXPECT_EQ(r.success, c.success) << c.body;
      EXPECT_EQ(r.status, c.status) << c.body;
      if (c.message) EXPECT_EQ(r.message, c.message) << c.body;
    }
  }
  // A confirmation whose token would break the request headers is no sign-in.
  dev().ctl("POST", "/control/script",
            devtest::Json{{"path", "/api/v1/auth/qr/s1"},
                          {"status", 200},
                          {"body", {{"success", true},
                                    {"data", {{"status", "confirmed"}, {"accessToken", "t\r\nX-Evil: 1"},
                                              {"username", "test"}}}}}});
  auto forged = await(qr.checkStatus("s1"));
  EXPECT_FALSE(forged.success);
  EXPECT_EQ(forged.status, QrStatus::invalid);
  EXPECT_FALSE(forged.accessToken);
  EXPECT_EQ(forged.message, "网络错误: Access token refused: it holds a line break or another control character");
  // The SDK itself refuses an answer that is not an object; should one get
  // through, it reads as a refusal.
  auto listAnswer = QrLoginService::_decodeResponse("[1]");
  EXPECT_EQ(listAnswer["success"], false);
  EXPECT_EQ(listAnswer["message"], "Invalid SDK QR response");
  dev().ctl("POST", "/control/script", devtest::Json{{"path", "/api/v1/auth/qr"}, {"status", 200}, {"bodyText", "[1]"}});
  auto refused = await(qr.generateQrCode());
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.message->rfind("网络错误: ", 0), 0u);
  EXPECT_FALSE(QrLoginService::_dateFromMillis(devtest::Json("1700000000000")));
  EXPECT_EQ(QrLoginService::_dateFromMillis(devtest::Json(1700000000000.9))->time_since_epoch(),
            std::chrono::milliseconds(1700000000000));
}

TEST_F(CoreServices, ConfigLocaleNormalisationAndDefaults) {
  auto& config = ConfigService::instance();
  struct Case {
    const char* stored;
    std::optional<std::string> locale;
  };
  for (const auto& c : {Case{"zh-CN", "zh"}, Case{"zh_CN", "zh"}, Case{"en-US", "en"}, Case{"ja_JP", "ja"},
                        Case{"ru-ru", "ru"}, Case{"zh-TW", "zh-TW"}, Case{"EN-US", "EN-US"}, Case{"zh_TW", "zh_TW"},
                        Case{"de", "de"}, Case{"", std::nullopt}}) {
    orvik_sdk::configSetString("language", c.stored);
    EXPECT_EQ(config.getLocale(), c.locale) << c.stored;
  }
  orvik_sdk::configSetString("connecttype", "");
  EXPECT_EQ(config.connecttype(), "freerdp3");
  EXPECT_FALSE(config.ignoreSSL());
  orvik_sdk::configSetString("server", "orvik.example.org:8443/");
  EXPECT_EQ(config.getServerHost(), "orvik.example.org:8443/");
  orvik_sdk::configSetString("server", "https://orvik.example.org:8443");
  EXPECT_EQ(config.getServerHost(), "orvik.example.org:8443");
}

TEST_F(CoreServices, SetSavePasswordFalseForgetsThePassword) {
  auto& config = ConfigService::instance();
  await(config.setSavePassword(true));
  await(config.setPassword("s3cret-pass"));
  EXPECT_EQ(orvik_sdk::configGetPassword(), "s3cret-pass");
  await(config.setSavePassword(false));
  EXPECT_FALSE(config.savePassword());
  EXPECT_EQ(orvik_sdk::configGetPassword(), "");
  std::ifstream in(orvik_sdk::configGetPath());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find("s3cret-pass"), std::string::npos);
}

TEST_F(CoreServices, SetDebugWithTheSameValueOnlySaves) {
  auto& config = ConfigService::instance();
  auto& log = LogService::instance();
  log.resetForTesting();
  log.init(false, LogLevel::info);
  await(config.setDebug(false));
  EXPECT_FALSE(log.enabled());
  await(config.setDebug(true));
  EXPECT_TRUE(log.enabled());
  EXPECT_EQ(log.minLevel(), 3);
  log.disable();
  await(config.setDebug(true));  // unchanged: the log is left as it is
  EXPECT_FALSE(log.enabled());
  await(config.setDebug(false));
  EXPECT_FALSE(log.enabled());
}

TEST_F(CoreServices, ADeepLinkServerOverrideNeitherCarriesTheTokenNorReachesTheDisk) {
  auto token = signIn();
  auto& config = ConfigService::instance();
  {
    auto guard = config.overrideServer("https://127.0.0.1:9");
    EXPECT_EQ(orvik_sdk::configGetString("server"), "https://127.0.0.1:9");
    EXPECT_EQ(config.serverAddress(), dev().base);
    auto vms = await(ApiService::instance().getVmList());
    EXPECT_FALSE(vms.empty()) << "the request still went to the user's server";
    EXPECT_EQ(orvik_sdk::apiGetBaseUrl(), dev().base);
    await(config.setUsername("someone"));  // a save during the override
    std::ifstream in(orvik_sdk::configGetPath());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find("127.0.0.1:9"), std::string::npos);
    EXPECT_EQ(orvik_sdk::configGetString("server"), "https://127.0.0.1:9") << "the launch keeps its override";
  }
  EXPECT_EQ(orvik_sdk::configGetString("server"), dev().base);
  EXPECT_EQ(orvik_sdk::apiGetToken(), token);
}

TEST_F(CoreServices, SetManyWritesEveryKeyAndNotifiesOnlyOnSuccess) {
  auto& config = ConfigService::instance();
  int notified = 0;
  auto sub = config.addListener([&] { ++notified; });
  await(config.setMany({{"fps", "30"}, {"fullscreen", true}}));
  EXPECT_EQ(config.fps(), "30");
  EXPECT_TRUE(config.fullscreen());
  EXPECT_EQ(notified, 1);
  std::string error;
  try {
    await(config.setMany(nlohmann::json::array({1})));
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "Configuration JSON must be an object");
  EXPECT_EQ(notified, 1);
  {
    // During a launch's override the bulk write's server is the user's new choice.
    auto guard = config.overrideServer("https://link.example:1");
    await(config.setMany({{"server", "https://chosen.example"}}));
    EXPECT_EQ(config.serverAddress(), "https://chosen.example");
    EXPECT_EQ(orvik_sdk::configGetString("server"), "https://link.example:1");
  }
  EXPECT_EQ(orvik_sdk::configGetString("server"), "https://chosen.example");
  await(config.setMany({{"fps", "auto"}, {"fullscreen", false}}));
}

// Two links may connect at once: each launch keeps its own server in the
// SDK's key until it ends, in whichever order they end.
TEST_F(CoreServices, OverlappingServerOverridesLastUntilTheirOwnEnd) {
  auto& config = ConfigService::instance();
  std::optional<ConfigService::ServerOverride> first(config.overrideServer("https://first.example:1"));
  {
    auto second = config.overrideServer("https://second.example:2");
    first.reset();
    EXPECT_EQ(orvik_sdk::configGetString("server"), "https://second.example:2");
    EXPECT_EQ(config.serverAddress(), dev().base);
    EXPECT_TRUE(config.serverOverridden());
  }
  EXPECT_EQ(orvik_sdk::configGetString("server"), dev().base);
  EXPECT_FALSE(config.serverOverridden());
  {
    auto outer = config.overrideServer("https://outer.example:1");
    { auto inner = config.overrideServer("https://inner.example:2"); }
    EXPECT_EQ(orvik_sdk::configGetString("server"), "https://outer.example:1");
    EXPECT_EQ(config.serverAddress(), dev().base);
  }
  EXPECT_EQ(orvik_sdk::configGetString("server"), dev().base);
}

TEST_F(CoreServices, FavouriteFlagSurvivesARestart) {
  auto path = CoreEnvironment::home() + "/prefs/preferences.json";
  auto& fav = FavoriteVmService::instance();
  fav.useStorePathForTesting(path);
  orvik_sdk::configSetBool("autologin", true);
  EXPECT_TRUE(await(fav.toggleFavorite("101", "Office")));
  EXPECT_EQ(await(fav.shouldAutoConnect()), "101");
  await(fav.markAsAutoConnected());
  fav.useStorePathForTesting(path);  // as after a restart
  EXPECT_FALSE(await(fav.shouldAutoConnect()));
  EXPECT_TRUE(await(fav.hasAutoConnected()));
  await(fav.resetAutoConnectFlag());  // a sign-out
  EXPECT_EQ(await(fav.shouldAutoConnect()), "101");
  orvik_sdk::configSetBool("autologin", false);
  EXPECT_FALSE(await(fav.shouldAutoConnect()));
  EXPECT_FALSE(await(fav.toggleFavorite("101", "Office")));
  EXPECT_FALSE(await(fav.getFavoriteVmId()));
  await(fav.setFavoriteVm("", "empty"));
  orvik_sdk::configSetBool("autologin", true);
  EXPECT_FALSE(await(fav.shouldAutoConnect())) << "an empty id is no favourite";
  orvik_sdk::configSetBool("autologin", false);
}

TEST(MacMasking, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : {Case{"MAC: 0a:1b:2c:3d:4e:5f, ok", "MAC: 0a:1b:2c:**:**:**, ok"},
                 Case{"AA-BB-CC-DD-EE-FF@mac", "AA-BB-CC-**-**-**@mac"},
                 Case{"0a:1b:2c:3d:4e:5f and 66:77:88:99:aa:bb", "0a:1b:2c:**:**:** and 66:77:88:**:**:**"},
                 Case{"0a:1b:2c:3d:4e", "0a:1b:2c:3d:4e"}, Case{"0a:1b-2c:3d:4e:5f", "0a:1b-2c:3d:4e:5f"},
                 Case{"fe80::1:2:3:4", "fe80::1:2:3:4"}, Case{"0a:1b:2c:**:**:**", "0a:1b:2c:**:**:**"},
                 Case{"", ""}})
    EXPECT_EQ(maskMacAddresses(c.in), c.out) << c.in;
}

TEST(UrlCredentialMasking, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : {Case{"to https://u:p@h:8443/x?y=1", "to https://***@h:8443/x?y=1"},
                 Case{"http://u@h and https://a:b@c", "http://***@h and https://***@c"},
                 Case{"https://h/path@not-a-user", "https://h/path@not-a-user"},
                 Case{"mail me@example.org, see https://h", "mail me@example.org, see https://h"},
                 Case{"https://p:a@ss@h/", "https://***@h/"}, Case{"file:///tmp/@x", "file:///tmp/@x"},
                 Case{"orvik://", "orvik://"}})
    EXPECT_EQ(maskUrlCredentials(c.in), c.out) << c.in;
}

// In MAC mode the address is both user name and password: the log keeps
// only its vendor half, whichever service writes the line.
TEST_F(CoreServices, AMacSignInKeepsTheAddressOutOfTheLog) {
  auto& log = openDebugLog();
  AuthProvider auth;
  await(auth.init());
  await(auth.login("0a:1b:2c:3d:4e:5f@mac", "0a:1b:2c:3d:4e:5f", std::string("mac")));
  await(ApiService::instance().registerUser("0A-1B-2C-3D-4E-5F", "0A-1B-2C-3D-4E-5F", "desk", "mac"));
  log.info(LogCategory::login, "User logged in: 0a:1b:2c:3d:4e:5f@mac");
  const std::string text = closeDebugLog();
  ASSERT_NE(text.find("Login attempt: 0a:1b:2c:**:**:**@mac"), std::string::npos) << text;
  EXPECT_NE(text.find("Register attempt: 0A-1B-2C-**-**-**"), std::string::npos) << text;
  for (const char* half : {"3d:4e:5f", "3D-4E-5F"}) EXPECT_EQ(text.find(half), std::string::npos) << half;
}

// An address typed with a user and password keeps them out of the log.
TEST_F(CoreServices, ATestedAddressIsLoggedWithoutItsCredentials) {
  openDebugLog();
  EXPECT_FALSE(await(ApiService::instance().testConnection("https://admin:s3cr3t-pw@127.0.0.1:1/api")));
  const std::string text = closeDebugLog();
  EXPECT_NE(text.find("Testing server connection: https://***@127.0.0.1:1/api"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("s3cr3t-pw"), std::string::npos);
}

// A token the SDK refuses is not reported as set: the earlier session ends
// too, a QR sign-in with it stays signed out, and the log never shows it.
TEST_F(CoreServices, ARefusedTokenLeavesTheUserSignedOut) {
  openDebugLog();
  std::string good = signIn();
  AuthProvider auth;
  await(auth.init());
  const std::string bad = "tok-9f2\r\nX-Injected: 1";
  auto refused = ApiService::instance().setAccessToken(bad);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("control character"), std::string::npos) << *refused;
  EXPECT_FALSE(ApiService::instance()._accessToken);
  EXPECT_EQ(orvik_sdk::apiGetToken(), "");
  EXPECT_TRUE(await(ApiService::instance().getVmList()).empty()) << "no request goes out with the old token";
  auth.setLoggedInWithToken(bad, "mallory");
  EXPECT_FALSE(auth.isLoggedIn());
  EXPECT_TRUE(auth.errorMessage());

  EXPECT_FALSE(ApiService::instance().setAccessToken(good));
  auth.setLoggedInWithToken(good, "test");
  EXPECT_TRUE(auth.isLoggedIn());
  EXPECT_FALSE(auth.errorMessage());
  EXPECT_GE(await(ApiService::instance().getVmList()).size(), 5u);
  const std::string text = closeDebugLog();
  EXPECT_NE(text.find("Access token refused"), std::string::npos) << text;
  EXPECT_EQ(text.find("tok-9f2"), std::string::npos) << text;
}

TEST_F(CoreServices, AuthProviderFailuresAndSavedCredentials) {
  AuthProvider auth;
  await(auth.init());
  EXPECT_TRUE(auth.isInitialized());
  EXPECT_FALSE(auth.isLoggedIn());
  dev().ctl("POST", "/control/script", devtest::Json{{"path", "/api/v1/auth/login"}, {"status", 200},
                                                     {"bodyText", "{\"success\": false}"}});
  EXPECT_FALSE(await(auth.login("test", "test1234")));
  EXPECT_EQ(auth.errorMessage(), "Login failed");
  dev().ctl("POST", "/control/script", devtest::Json{{"path", "/api/v1/auth/login"}, {"status", 200},
                                                     {"bodyText", "{\"success\": true, \"message\": \"odd\"}"}});
  EXPECT_FALSE(await(auth.login("test", "test1234")));
  EXPECT_EQ(auth.errorMessage(), "odd");
  await(ConfigService::instance().setSavePassword(false));
  EXPECT_TRUE(await(auth.login("test", "test1234")));
  EXPECT_EQ(ConfigService::instance().username(), "test");
  EXPECT_EQ(orvik_sdk::configGetPassword(), "");
  await(auth.logout());
  EXPECT_FALSE(auth.isLoggedIn());
  await(auth.logout());  // while signed out: still fine
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new coretest::CoreEnvironment);
  return RUN_ALL_TESTS();
}
