// The launcher's flows on a bare main loop: the real SDK through the real
// bridge, fake viewers on PATH, orvik-devserver as the user's server (and a
// second one as a link's server).
#include <gtest/gtest.h>
#include <orvik_sdk/api/config.h>
#include <toolkit/future.h>
#include <toolkit/timer.h>

#include <memory>

#include "core_test_support.h"
#include "deeplink_support.h"
#include "orvik/services/api_service.h"
#include "orvik/services/config_service.h"

namespace {

using coretest::await;
using coretest::CoreEnvironment;
using deeplinktest::makeLink;
using deeplinktest::rdpPayload;
using deeplinktest::ScriptedHost;
using deeplinktest::Viewers;
using orvik::Credentials;
using orvik::DeepLinkAppState;
using orvik::DeepLinkHandler;
using orvik::Json;
using Page = DeepLinkAppState::Page;

// The fixture is built anew for each test, so the fakes start in mode "run" and the host's counts
// at zero. The SDK's config and the launch wait belong to the whole process, which is why SetUp
// sets them again.
class DeepLinkLaunch : public testing::Test {
 protected:
  void SetUp() override {
    CoreEnvironment::pointAtDevServer();
    orvik_sdk::configSetBool("orvik_external_mode", false);
    viewers.install("xfreerdp");
    // One test shortens this wait to 600 ms, and without the reset the tests after it would
    // inherit that.
    DeepLinkHandler::setLaunchWaitForTesting(15000);
  }
  // Waits for the whole flow, launch and dialogs included, so the page and the host's counts are
  // final on return. A test that must act in the middle of a launch needs onAsk, or has to start
  // _parseDeepLink itself.
  std::unique_ptr<DeepLinkAppState> run(const std::string& link) {
    auto state = std::make_unique<DeepLinkAppState>(link, host);
    state->setELinuxForTesting(false);
    await(state->_parseDeepLink());
    return state;
  }

  Viewers viewers{CoreEnvironment::home()};
  ScriptedHost host;
};

// Both ways a launch can fail are here: payloads turned down before the SDK is asked, and one the
// SDK itself refuses. Neither may start a viewer or close the launcher's window.
TEST_F(DeepLinkLaunch, ALinkThatCannotLaunchEndsOnItsErrorPage) {
  Json incomplete = rdpPayload();
  incomplete["connectType"] = "";
  Json dataNotObject = rdpPayload();
  // The key is there but holds text, which has to end in the same error as a missing one.
  dataNotObject["data"] = "127.0.0.1";
  Json textLifetime = rdpPayload();
  // A lifetime of the wrong type is a parse error; it does not fall back to the default lifetime.
  textLifetime["expiresIn"] = "30";
  Json unknownKind = rdpPayload();
  unknownKind["connectType"] = "teleport";
  struct Case {
    const char* name;
    std::string link;
    std::string error;  // the error text, or its beginning when prefixOnly
    bool prefixOnly = false;
  };
  const Case cases[] = {
      {"not decodable", "orvik://connect?payload=%%%", "DeepLink 格式无效"},
      {"16 s old, default lifetime", makeLink(rdpPayload(16000)), "连接已过期，请重新获取连接"},
      {"empty connection kind", makeLink(incomplete), "DeepLink 缺少连接参数"},
      {"data not an object", makeLink(dataNotObject), "DeepLink 缺少连接参数"},
      {"lifetime as text", makeLink(textLifetime), "解析 DeepLink 出错: ", true},
      {"the SDK's error", makeLink(unknownKind), "连接失败: orvik.error.unsupported_connection_type"},
  };
  for (const auto& c : cases) {
    auto state = run(c.link);
    EXPECT_EQ(state->page(), Page::error) << c.name;
    EXPECT_EQ(state->errorTitle(), "无法连接") << c.name;
    // rfind with position 0 matches only at the start of the text, so the detail after the prefix
    // is left open.
    if (c.prefixOnly) EXPECT_EQ(state->errorText().rfind(c.error, 0), 0u) << c.name << ": " << state->errorText();
    else EXPECT_EQ(state->errorText(), c.error) << c.name;
    state->close();
  }
  // The host is shared by all six cases, and each close() adds one.
  EXPECT_EQ(host.appCloses, 6) << "the error page's button closes the application";
  EXPECT_EQ(host.windowCloses, 0);
  EXPECT_FALSE(viewers.started("xfreerdp"));
}

TEST_F(DeepLinkLaunch, AValidLinkStartsTheViewerAndClosesTheLauncher) {
  // A negative age puts the timestamp a minute ahead, as from a writer whose clock runs fast; such
  // a link still counts as fresh.
  Json future = rdpPayload(-60000);
  Json fifteen = rdpPayload(15000);  // not older than its lifetime: exactly at it, give or take the test's own time
  fifteen["expiresIn"] = 16;
  for (const Json& payload : {rdpPayload(), future, fifteen}) {
    // Without this the record of the turn before would satisfy started() even if no viewer came
    // up.
    viewers.forget("xfreerdp");
    host.windowCloses = 0;
    auto state = run(makeLink(payload));
    ASSERT_EQ(state->page(), Page::connected) << state->errorText();
    EXPECT_EQ(state->connectedText(), "正在启动 freerdp2 连接...");
    EXPECT_EQ(host.windowCloses, 1);
    ASSERT_TRUE(viewers.started("xfreerdp"));
    auto args = viewers.args("xfreerdp");
    EXPECT_EQ(args.front(), "/v:127.0.0.1:3389");
    EXPECT_NE(std::find(args.begin(), args.end(), "/u:bob"), args.end());
    ASSERT_TRUE(state->deepLinkData());
    EXPECT_EQ((*state->deepLinkData())["vmId"], "101");
  }
  EXPECT_TRUE(host.askedUsers.empty());
}

// closeFails makes the host throw when asked to close the window; the launcher must then end the
// process with status 0. The host only notes the status, so the test itself goes on.
TEST_F(DeepLinkLaunch, WithoutAWindowToCloseTheProcessEnds) {
  host.closeFails = true;
  auto state = run(makeLink(rdpPayload()));
  EXPECT_EQ(state->page(), Page::connected);
  EXPECT_EQ(host.exits, std::vector<int>{0});
  // Built by hand because run() always sets the eLinux switch to false. The host is the same, so
  // its exit is added to the first one.
  auto eLinux = std::make_unique<DeepLinkAppState>(makeLink(rdpPayload()), host);
  eLinux->setELinuxForTesting(true);
  viewers.forget("xfreerdp");
  await(eLinux->_parseDeepLink());
  EXPECT_EQ(host.exits, (std::vector<int>{0, 0}));
}

// The first answer, carol with "wrong", meets a viewer still in mode "auth" and is refused; the
// second switches to "run" before it answers, so the next launch connects.
TEST_F(DeepLinkLaunch, ARefusedLoginAsksAgainUntilItConnects) {
  viewers.mode("auth");
  int asked = 0;
  // The lambda is a coroutine, so its captures live in the closure and not in the coroutine's
  // frame. Keeping it in host.onAsk keeps them valid while the launch is suspended.
  host.onAsk = [&](orvik::VmModel, std::string) -> toolkit::Task<std::optional<Credentials>> {
    ++asked;
    if (asked == 2) viewers.mode("run");  // the second answer is the right one
    // Drops the refused viewer and its record, so that the arguments and stdin read below come
    // from the last launch.
    viewers.forget("xfreerdp");
    co_return Credentials{{"username", "carol"}, {"password", asked == 1 ? "wrong" : " right pw "}};
  };
  auto state = run(makeLink(rdpPayload()));
  ASSERT_EQ(state->page(), Page::connected) << state->errorText();
  EXPECT_EQ(asked, 2);
  // The first refusal names the link's user, later ones the typed one.
  EXPECT_EQ(host.askedUsers, (std::vector<std::string>{"bob", "carol"}));
  // The payload carries no name for the machine, so the dialog gets its vmId.
  EXPECT_EQ(host.askedVmNames.front(), "101");
  auto args = viewers.args("xfreerdp");
  EXPECT_NE(std::find(args.begin(), args.end(), "/u:carol"), args.end());
  // The spaces around the password must arrive untouched; only the newline is added.
  EXPECT_EQ(viewers.recorded("xfreerdp", "stdin"), " right pw \n");
  EXPECT_EQ(host.windowCloses, 1);
}

// No onAsk is set, so the host answers with no credentials, which is how a cancelled dialog looks
// to the launcher.
TEST_F(DeepLinkLaunch, CancellingTheCredentialDialogEndsOnTheErrorPage) {
  viewers.mode("auth");
  auto state = run(makeLink(rdpPayload()));
  EXPECT_EQ(state->page(), Page::error);
  EXPECT_EQ(state->errorText(), "连接失败: connection_cancelled");
  EXPECT_EQ(host.askedUsers, std::vector<std::string>{"bob"});
  EXPECT_EQ(host.windowCloses, 0);
}

TEST_F(DeepLinkLaunch, ALaunchThatDoesNotAnswerCountsAsStartedAtTheWait) {
  viewers.mode("silent");  // the SDK waits for a sign of connection far longer
  DeepLinkHandler::setLaunchWaitForTesting(600);
  auto t0 = std::chrono::steady_clock::now();
  auto state = run(makeLink(rdpPayload()));
  EXPECT_EQ(state->page(), Page::connected);
  // The bound lies between the 600 ms set here and the fixture's 15 s, so a launch that ignored
  // the shorter wait would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(host.windowCloses, 1);
}

// During a launch with a server of its own the SDK's "server" is the link's,
// but the client's requests (with the user's token) still go to the user's
// server, nothing saved holds the link's, and all is put back afterwards.
TEST_F(DeepLinkLaunch, TheLinksServerIsForTheLaunchOnly) {
  auto& dev = CoreEnvironment::server();
  devtest::DevServer linkServer;
  std::string linkHost = linkServer.base.substr(std::string("https://").size());
  auto login = await(orvik::ApiService::instance().login("test", "test1234"));
  ASSERT_TRUE(login.success && login.data) << login.message.value_or("");
  orvik::ApiService::instance().setAccessToken(login.data->accessToken);
  // Forgets the login just made, so the lists read at the end hold only what the launch caused.
  dev.ctl("DELETE", "/control/requests");
  linkServer.ctl("DELETE", "/control/requests");

  Json payload = rdpPayload();
  payload["server"] = linkHost;
  viewers.mode("auth");  // the credential dialog holds the launch open while we look
  // Shows that the dialog was reached; otherwise the checks inside onAsk could be skipped and the
  // test still pass.
  bool looked = false;
  host.onAsk = [&](orvik::VmModel, std::string) -> toolkit::Task<std::optional<Credentials>> {
    // The checks in here are EXPECT and not ASSERT, because ASSERT leaves with a plain return,
    // which a coroutine may not contain.
    EXPECT_EQ(orvik_sdk::configGetString("server"), linkHost);
    EXPECT_TRUE(orvik_sdk::configGetBool("orvik_external_mode", false));
    auto vms = co_await orvik::ApiService::instance().getVmList();
    EXPECT_FALSE(vms.empty()) << "the user's own server answers the user's requests";
    // Saving any setting writes the config file while the SDK's values in memory are the link's,
    // the moment at which they could leak to disk.
    co_await orvik::ConfigService::instance().setFps("30");  // a save in the middle of the launch
    std::string saved = deeplinktest::slurp(orvik_sdk::configGetPath());
    EXPECT_EQ(saved.find(linkHost), std::string::npos) << saved;
    EXPECT_NE(saved.find(dev.base), std::string::npos) << saved;
    auto savedJson = Json::parse(saved);
    EXPECT_FALSE(savedJson.value("orvik_external_mode", false)) << saved;
    looked = true;
    co_return std::nullopt;
  };
  auto state = run(makeLink(payload));
  EXPECT_TRUE(looked);
  EXPECT_EQ(state->errorText(), "连接失败: connection_cancelled");
  EXPECT_EQ(orvik_sdk::configGetString("server"), dev.base);
  // The default is true here, so a missing key fails as well: the value has to be put back as
  // false.
  EXPECT_FALSE(orvik_sdk::configGetBool("orvik_external_mode", true));

  auto linkSeen = linkServer.ctl("GET", "/control/requests")["requests"];
  EXPECT_TRUE(linkSeen.empty()) << linkSeen.dump();
  bool withToken = false;
  auto userSeen = dev.ctl("GET", "/control/requests")["requests"];
  // One request for the machines that carried the token is enough; others may stand beside it in
  // the list.
  for (const auto& r : userSeen)
    withToken = withToken || (r["bearer"] == true && r["path"].get<std::string>().find("vms") != std::string::npos);
  EXPECT_TRUE(withToken) << userSeen.dump();
  // The service is a single instance for the process, so the token would otherwise stay for later
  // tests.
  orvik::ApiService::instance().clearAccessToken();
}

// The launcher is destroyed while its launch is suspended in the dialog. The launch must still put
// the server back, but must no longer touch the window, even though credentials arrive.
TEST_F(DeepLinkLaunch, WhenTheLauncherGoesAwayTheLaunchEndsAndPutsTheServerBack) {
  Json payload = rdpPayload();
  payload["server"] = "other.example:8443";
  viewers.mode("auth");
  // Keeps the dialog open until the test answers, which fixes the order: asked, launcher gone,
  // then answered.
  toolkit::Promise<std::optional<Credentials>> answer;
  bool asked = false;
  host.onAsk = [&](orvik::VmModel, std::string) -> toolkit::Task<std::optional<Credentials>> {
    asked = true;
    co_return co_await answer.future();
  };
  auto state = std::make_unique<DeepLinkAppState>(makeLink(payload), host);
  state->setELinuxForTesting(false);
  // run() would wait here for good, since the launch cannot end before the promise is answered
  // further down.
  state->_parseDeepLink().detach();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return asked; }, 20000));
  EXPECT_EQ(orvik_sdk::configGetString("server"), "other.example:8443");
  state.reset();
  answer.setValue(Credentials{{"username", "x"}, {"password", "y"}});
  // The launch resumes on the main loop, so the old server is back only after the loop has run for
  // a while.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return orvik_sdk::configGetString("server") == CoreEnvironment::server().base; },
                                    10000));
  EXPECT_FALSE(orvik_sdk::configGetBool("orvik_external_mode", true));
  EXPECT_EQ(host.windowCloses, 0);
}

// A link handed to the running application answers what became of it.
TEST_F(DeepLinkLaunch, HandledWhileRunningAnswersItsResult) {
  // Stands for the running application: its token tells the handler that the owner is still alive,
  // so it has to outlive the calls below.
  struct Owner : toolkit::Lifetime {} owner;
  Json incomplete = rdpPayload();
  incomplete.erase("data");
  Json unknownKind = rdpPayload();
  unknownKind["connectType"] = "teleport";
  struct Case {
    std::string link;
    orvik::DeepLinkHandleResult expected;
  };
  // "invalid" covers a link that cannot be parsed as well as one lacking a part; a launch the SDK
  // refused is "error".
  const Case cases[] = {
      {makeLink(rdpPayload()), orvik::DeepLinkHandleResult::success},
      {"orvik://nothing", orvik::DeepLinkHandleResult::invalid},
      {makeLink(incomplete), orvik::DeepLinkHandleResult::invalid},
      {makeLink(rdpPayload(16000)), orvik::DeepLinkHandleResult::expired},
      {makeLink(unknownKind), orvik::DeepLinkHandleResult::error},
  };
  orvik::DeepLinkOwner running{owner.token(), &host};
  for (const auto& c : cases) EXPECT_EQ(await(DeepLinkHandler::handleDeepLink(running, c.link)), c.expected) << c.link;
}

TEST(DeepLinkChecks, ConnectAnswers) {
  using K = orvik::ConnResultKind;
  struct Case {
    std::string answer;
    K kind;
    std::string message, username;
  };
  // An answer is a JSON string or an object keyed by its kind. Anything else, even text that is
  // not JSON, becomes an error with the raw text as its message. A user name is taken only from an
  // object, so "AuthFailed" with plain "bob" leaves it empty.
  const Case cases[] = {
      {"\"Success\"", K::success, "", ""},
      {R"({"Success": null})", K::success, "", ""},
      {R"({"AuthFailed": {"username": "bob"}})", K::authFailed, "", "bob"},
      {R"({"AuthFailed": "bob"})", K::authFailed, "", ""},
      {R"({"Error": "orvik.rdp.not_installed"})", K::error, "orvik.rdp.not_installed", ""},
      {R"({"Error": null})", K::error, "", ""},
      {"viewer crashed", K::error, "viewer crashed", ""},
      {"42", K::error, "42", ""},
  };
  for (const auto& c : cases) {
    auto r = DeepLinkHandler::parseConnectionResult(c.answer);
    EXPECT_EQ(r.kind, c.kind) << c.answer;
    EXPECT_EQ(r.message, c.message) << c.answer;
    EXPECT_EQ(r.username, c.username) << c.answer;
  }
}

TEST(DeepLinkChecks, AgeAgainstTheLifetime) {
  // A fixed clock makes the limits exact, which real time would not allow.
  const int64_t now = 1766317200000;
  struct Case {
    Json payload;
    bool expired;
  };
  // Timestamps are in milliseconds, expiresIn in seconds. Without expiresIn the limit is 15 s: an
  // age of 16000 ms is over it, 15000 ms is not, as only a greater age expires. With 30 the limit
  // is 30000 ms, so 29000 passes and 31000 does not. A payload without a timestamp never expires.
  const Case cases[] = {
      {Json{{"timestamp", now - 16000}}, true},
      {Json{{"timestamp", now - 15000}}, false},
      {Json{{"timestamp", now + 60000}}, false},
      {Json{{"timestamp", now - 29000}, {"expiresIn", 30}}, false},
      {Json{{"timestamp", now - 31000}, {"expiresIn", 30}}, true},
      {Json::object(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(DeepLinkHandler::checkAge(c.payload, now).expired, c.expired) << c.payload;
  EXPECT_EQ(DeepLinkHandler::checkAge(Json{{"timestamp", now - 16000}}, now).warning(),
            "DeepLink expired: age=16.0s, limit=15s");
  // A lifetime has to be a whole number; 1.5 throws and is not rounded.
  EXPECT_THROW(DeepLinkHandler::checkAge(Json{{"timestamp", now}, {"expiresIn", 1.5}}, now), std::invalid_argument);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // GoogleTest takes ownership of the environment and sets it up before the first test.
  testing::AddGlobalTestEnvironment(new coretest::CoreEnvironment);
  return RUN_ALL_TESTS();
}
