// The sign-in screen's flows without a display: the real SDK through the
// real bridge against orvik-devserver, the real sign-in state, and a
// scripted host in place of the dialogs and the router.

#include <gtest/gtest.h>
#include <orvik_sdk/api/config.h>
#include <toolkit/main_loop.h>

#include <deque>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core_test_support.h"
#include "orvik/pages/login/login_state.h"
#include "orvik/providers/auth_provider.h"
#include "orvik/services/api_service.h"
#include "orvik/services/config_service.h"
#include "orvik_i18n/l10n/app_localizations.h"

using orvik::ConfigService;
using orvik::LoginPageState;

namespace {

devtest::DevServer& dev() { return coretest::CoreEnvironment::server(); }

// Keeps the main loop turning while it waits, so that answers can arrive; the result is false when
// pred still fails after timeoutMs.
bool waitFor(const std::function<bool()>& pred, int timeoutMs = 10000) {
  return toolkit::runLoopUntil(pred, timeoutMs);
}

// Counts in the devserver's own log, so it sees what was really sent and not what the client
// believes. An entry without a path reads as "" and is left out. The exact numbers the tests
// expect rely on resetAll() having run first.
int loginRequests() {
  int n = 0;
  auto answer = dev().ctl("GET", "/control/requests");
  for (const auto& r : answer["requests"])
    if (r.value("path", "") == "/api/v1/auth/login") ++n;
  return n;
}

// Answers like a user who reads every dialog; confirmations take their
// answers from a queue (cancel when empty). The privacy decision and the QR
// dialog stay open until the test answers them through the kept callbacks.
class ScriptedHost : public orvik::LoginHost {
 public:
  explicit ScriptedHost(const std::string& language = "en")
      : catalog(orvik_i18n::lookupAppLocalizations(orvik_i18n::Locale{language, "", ""})) {}

  std::shared_ptr<orvik_i18n::AppLocalizations> l10n() override { return catalog; }
  std::shared_ptr<orvik::AuthProvider> findAuth() override { return auth; }
  // The returned future is already complete: code that awaits the dialog goes on as if the user
  // had closed it at once.
  toolkit::Future<void> showWarning(const std::string& message) override {
    warnings.push_back(message);
    return toolkit::Future<void>::ofValue();
  }
  toolkit::Future<void> showError(const std::string& message, const std::string& title) override {
    errors.push_back({title, message});
    return toolkit::Future<void>::ofValue();
  }
  // The title is the second argument but comes first in the recorded pair. A call uses up one
  // queued answer: with {true} queued, the first question gets true and the next one false.
  toolkit::Future<bool> confirm(const std::string& message, const std::string& title) override {
    confirms.push_back({title, message});
    bool answer = !confirmAnswers.empty() && confirmAnswers.front();
    if (!confirmAnswers.empty()) confirmAnswers.pop_front();
    return toolkit::Future<bool>::ofValue(answer);
  }
  void showPrivacyPolicy(std::function<void()> onAgree) override { privacyAsks.push_back(std::move(onAgree)); }
  void showQrLogin(QrSuccess onSuccess) override { qrDialogs.push_back(std::move(onSuccess)); }
  void openRegistration() override { ++registrations; }
  void openSettings() override {}
  void openDirectConnect() override {}
  void showVmList() override { ++vmListShown; }
  void fieldsLoaded() override { ++loads; }
  void exitProcess(int status) override { exits.push_back(status); }

  std::shared_ptr<orvik_i18n::AppLocalizations> catalog;
  std::shared_ptr<orvik::AuthProvider> auth;
  std::vector<std::string> warnings;
  std::vector<std::pair<std::string, std::string>> errors;    // title, message
  std::vector<std::pair<std::string, std::string>> confirms;  // title, message
  std::deque<bool> confirmAnswers;
  std::vector<std::function<void()>> privacyAsks;
  std::vector<QrSuccess> qrDialogs;
  std::vector<int> exits;
  int registrations = 0, vmListShown = 0, loads = 0;
};

std::shared_ptr<orvik::AuthProvider> signedOutAuth() {
  auto auth = std::make_shared<orvik::AuthProvider>();
  coretest::await(auth->init());
  return auth;
}

// Back to the devserver's start-up data and a signed-out client with a
// neutral configuration.
void resetAll(bool privacyAccepted = true) {
  dev().ctl("POST", "/control/reset");
  coretest::CoreEnvironment::pointAtDevServer();
  orvik::ApiService::instance().clearAccessToken();
  orvik_sdk::configSetBool("accepted_privacy_policy", privacyAccepted);
  orvik_sdk::configSetString("privacy_policy_accepted_date", "");
  for (const char* key : {"autologin", "save_password", "macmode", "thin_mode", "hidesetting"})
    orvik_sdk::configSetBool(key, false);
  orvik_sdk::configSetString("username", "");
  orvik_sdk::configSetPassword("");
  orvik_sdk::configSave();
}

// Lifetimes matter here: the states from shown() work through host, and as locals of the test body
// they are gone before the fixture and its host are destroyed.
class LoginState : public testing::Test {
 protected:
  void SetUp() override {
    resetAll();
    host.auth = signedOutAuth();
  }
  // Takes a scripted answer, such as a 400 ms delay, away even when an assertion has ended the
  // test early, so that it cannot change the next test's sign-in.
  void TearDown() override { dev().ctl("DELETE", "/control/script"); }

  // start() fills the fields from the configuration, so a test writes its settings before calling
  // this. Destroying the returned object plays the part of the router taking the screen away.
  std::unique_ptr<LoginPageState> shown() {
    auto state = std::make_unique<LoginPageState>(host);
    state->start();
    return state;
  }

  ScriptedHost host;
};

TEST_F(LoginState, AGoodPasswordSignsInAndStoresTheBoxesAsTheyAreWhenTheAnswerComes) {
  auto s = shown();
  s->setUsername("  test ");
  // Both fields are trimmed: "  test " ends up stored as "test" and " test1234\t" as "test1234".
  s->setPassword(" test1234\t");
  // Ticked while the answer is on its way: what is stored is what the
  // screen shows when the sign-in succeeds.
  dev().ctl("POST", "/control/script", devtest::Json{{"path", "/api/v1/auth/login"}, {"delayMs", 400}});
  // Starts the sign-in without waiting for its end. The scripted 400 ms hold the answer back long
  // enough for the box to be ticked while isLoading() is true; awaiting here would make the tick
  // come too late.
  auto done = toolkit::toFuture(s->_handleLogin());
  ASSERT_TRUE(waitFor([&] { return s->isLoading(); }));
  s->setAutoLogin(true);
  coretest::awaitVoid(done);
  EXPECT_FALSE(s->isLoading());
  EXPECT_TRUE(host.auth->isLoggedIn());
  EXPECT_EQ(host.vmListShown, 1);
  EXPECT_TRUE(host.errors.empty());
  auto& config = ConfigService::instance();
  EXPECT_EQ(config.username(), "test") << "the trimmed name is sent and stored";
  EXPECT_TRUE(config.autoLogin());
  EXPECT_TRUE(config.savePassword()) << "auto login needs the password kept";
  EXPECT_EQ(orvik_sdk::configGetPassword(), "test1234");
  EXPECT_EQ(loginRequests(), 1);
}

TEST_F(LoginState, EnterDuringARunningSignInSendsNothingMore) {
  auto s = shown();
  s->setUsername("test");
  s->setPassword("test1234");
  dev().ctl("POST", "/control/script", devtest::Json{{"path", "/api/v1/auth/login"}, {"delayMs", 400}});
  auto first = toolkit::toFuture(s->_handleLogin());
  ASSERT_TRUE(waitFor([&] { return s->isLoading(); }));
  // This call meets isLoading() already true and must end without a request of its own; one that
  // got through would make loginRequests() return 2.
  auto second = toolkit::toFuture(s->_handleLogin());
  coretest::awaitVoid(second);
  coretest::awaitVoid(first);
  EXPECT_TRUE(host.auth->isLoggedIn());
  EXPECT_EQ(host.vmListShown, 1);
  EXPECT_EQ(loginRequests(), 1);
}

TEST_F(LoginState, TheChoicesAreStoredEvenWhenTheScreenHasGoneMeanwhile) {
  orvik_sdk::configSetBool("save_password", true);
  orvik_sdk::configSetPassword("old-secret");
  orvik_sdk::configSave();
  auto s = shown();
  s->setUsername("test");
  s->setPassword("test1234");
  s->setSavePassword(false);  // forget the old password
  dev().ctl("POST", "/control/script", devtest::Json{{"path", "/api/v1/auth/login"}, {"delayMs", 400}});
  // Detached, the sign-in leaves the test no future to hold and must run to its end by itself
  // after the state is gone.
  s->_handleLogin().detach();
  // Watches the provider and not the screen's own flag, because s is destroyed while the request
  // is under way and the provider lives on in the host.
  ASSERT_TRUE(waitFor([&] { return host.auth->isLoading(); }));
  s.reset();  // the router took the screen away
  ASSERT_TRUE(waitFor([&] { return !host.auth->isLoading(); }));
  // The choices may be stored a little after the provider stops loading, so this waits for the
  // password to vanish and does not check just once.
  ASSERT_TRUE(waitFor([] { return orvik_sdk::configGetPassword().empty(); }))
      << "unticked: the kept password is forgotten";
  EXPECT_FALSE(ConfigService::instance().savePassword());
  EXPECT_EQ(ConfigService::instance().username(), "test");
  EXPECT_EQ(host.vmListShown, 0) << "a screen that has gone navigates nowhere";
}

TEST_F(LoginState, ARefusalShowsItsReasonUnderLoginFailedAndStoresNothing) {
  struct Case {
    const char* name;
    const char* password;
    devtest::Json script;  // the sign-in's scripted answer, or none
    const char* server;    // another server address, or none
    std::string message;   // the error's text, or its start
  };
  // A nullptr in the script column becomes a JSON null, which the loop takes as "let the devserver
  // answer by itself"; in the server column it keeps the devserver's address.
  const Case cases[] = {
      {"a wrong password", "wrong", nullptr, nullptr, "Invalid username or password"},
      {"a refusal without a message", "test1234",
       {{"path", "/api/v1/auth/login"}, {"status", 401}, {"body", {{"success", false}}}}, nullptr, "Login failed"},
      {"a malformed answer", "test1234",
       {{"path", "/api/v1/auth/login"}, {"status", 200}, {"body", "not an object"}}, nullptr, "Network error: "},
      {"no server", "test1234", nullptr, "https://127.0.0.1:1", "Network error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp() runs once for the whole table, so each case clears the settings and the recorded
    // errors itself; otherwise the count of 1 below would fail from the second case on.
    resetAll();
    host.errors.clear();
    if (!c.script.is_null()) dev().ctl("POST", "/control/script", c.script);
    // Has to follow resetAll(), which would point the client back at the devserver.
    if (c.server) orvik_sdk::configSetString("server", c.server);
    auto s = shown();
    s->setUsername("test");
    s->setPassword(c.password);
    s->setAutoLogin(true);
    coretest::await(s->_handleLogin());
    ASSERT_EQ(host.errors.size(), 1u);
    EXPECT_EQ(host.errors[0].first, "Login Failed");
    // rfind at position 0 tests for a beginning: "Network error: " followed by any detail gives 0
    // and passes, while the same phrase further into the text gives npos and fails.
    EXPECT_EQ(host.errors[0].second.rfind(c.message, 0), 0u) << host.errors[0].second;
    EXPECT_FALSE(host.auth->isLoggedIn());
    EXPECT_FALSE(s->isLoading());
    EXPECT_EQ(host.vmListShown, 0);
    EXPECT_EQ(s->password(), c.password) << "the fields keep their text";
    EXPECT_EQ(ConfigService::instance().username(), "");
    EXPECT_FALSE(ConfigService::instance().autoLogin());
    dev().ctl("DELETE", "/control/script");
  }
}

TEST_F(LoginState, WithoutASignInStateNothingIsSent) {
  // Taken away before the screen is shown. The sign-in then ends before any request and uses
  // "Login Failed" as title and message alike, unlike the "Login failed" of a refusal without a
  // message.
  host.auth = nullptr;
  auto s = shown();
  s->setUsername("test");
  s->setPassword("test1234");
  coretest::await(s->_handleLogin());
  ASSERT_EQ(host.errors.size(), 1u);
  EXPECT_EQ(host.errors[0], (std::pair<std::string, std::string>{"Login Failed", "Login Failed"}));
  EXPECT_EQ(loginRequests(), 0);
}

TEST_F(LoginState, TheSavedNameAndPasswordFillTheFieldsAndAConfigurationChangeReloadsThem) {
  orvik_sdk::configSetString("username", "alice");
  orvik_sdk::configSetPassword("old-secret");
  orvik_sdk::configSave();
  {
    SCOPED_TRACE("a password that is not kept is not shown");
    auto s = shown();
    EXPECT_EQ(s->username(), "alice");
    EXPECT_EQ(s->password(), "");
    EXPECT_FALSE(s->savePassword());
  }
  orvik_sdk::configSetBool("save_password", true);
  orvik_sdk::configSetBool("autologin", true);
  orvik_sdk::configSave();
  auto s = shown();
  EXPECT_EQ(s->username(), "alice");
  EXPECT_EQ(s->password(), "old-secret");
  EXPECT_TRUE(s->savePassword());
  EXPECT_TRUE(s->autoLogin());
  const int loadsBefore = host.loads;

  // What was typed meanwhile gives way to the saved values when the
  // configuration notifies (a change of thin mode, here).
  s->setUsername("typed");
  s->setPassword("typed-too");
  coretest::await(ConfigService::instance().setThinMode(true));
  EXPECT_EQ(host.loads, loadsBefore + 1);
  EXPECT_EQ(s->username(), "alice");
  EXPECT_EQ(s->password(), "old-secret");
  EXPECT_TRUE(LoginPageState::thinMode());

  // A screen that has gone listens no more.
  const int loads = host.loads;
  // The change below would call into a destroyed object if the state had left its listener
  // registered; the unchanged load count shows that nothing arrived.
  s.reset();
  coretest::await(ConfigService::instance().setThinMode(false));
  EXPECT_EQ(host.loads, loads);
}

// The one automatic sign-in of the process, in the order a user meets it:
// one sequence, since it is once per process.
TEST_F(LoginState, TheAutomaticSignInWaitsForTheAgreementNeedsAPasswordAndHappensOnce) {
  // SetUp() has reset with the agreement given; this takes it back. No other test here calls
  // _checkPrivacyPolicy(), and it must stay so: an attempt used up elsewhere in the process would
  // break this sequence.
  resetAll(/*privacyAccepted=*/false);
  orvik_sdk::configSetBool("autologin", true);
  orvik_sdk::configSetBool("save_password", true);
  orvik_sdk::configSetString("username", "test");
  orvik_sdk::configSave();
  auto& config = ConfigService::instance();
  {
    SCOPED_TRACE("disagreeing");
    auto s = shown();
    s->_checkPrivacyPolicy();
    ASSERT_EQ(host.privacyAsks.size(), 1u);
    host.privacyAsks.clear();  // closed by "disagree": onAgree never runs
    // The condition is never true, so the loop runs for the full 200 ms: time for an unwanted
    // request to show itself, since something that should not happen cannot be waited for.
    toolkit::runLoopUntil([] { return false; }, 200);
    EXPECT_FALSE(config.hasAcceptedPrivacyPolicy());
    EXPECT_EQ(loginRequests(), 0);
  }
  {
    SCOPED_TRACE("agreeing without a saved password");
    auto s = shown();
    s->_checkPrivacyPolicy();
    ASSERT_EQ(host.privacyAsks.size(), 1u);
    host.privacyAsks[0]();
    ASSERT_TRUE(waitFor([&] { return config.hasAcceptedPrivacyPolicy(); }));
    // regex_match wants the whole text to fit: three digits of milliseconds at the end and no time
    // zone mark after them, so a trailing "Z" would fail.
    EXPECT_TRUE(std::regex_match(orvik_sdk::configGetString("privacy_policy_accepted_date"),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})")))
        << orvik_sdk::configGetString("privacy_policy_accepted_date");
    toolkit::runLoopUntil([] { return false; }, 200);
    EXPECT_EQ(loginRequests(), 0);
    EXPECT_FALSE(LoginPageState::autoLoginAttempted()) << "a later screen may still try";
  }
  coretest::await(config.setPassword("test1234"));
  {
    SCOPED_TRACE("agreed before, a saved password");
    auto s = shown();
    s->_checkPrivacyPolicy();
    // The 1 is the question from the block before, as the first block's entry was cleared. A new
    // question would make it 2.
    EXPECT_EQ(host.privacyAsks.size(), 1u) << "not asked again";
    ASSERT_TRUE(waitFor([&] { return host.vmListShown == 1; }));
    EXPECT_TRUE(LoginPageState::autoLoginAttempted());
    EXPECT_TRUE(host.auth->isLoggedIn());
    EXPECT_EQ(loginRequests(), 1);
  }
  // Without signing out, the screen below would meet a signed-in provider, and the absence of a
  // second request would prove nothing about the once-only rule.
  coretest::await(host.auth->logout());
  {
    SCOPED_TRACE("after a sign-out");
    auto s = shown();
    s->_checkPrivacyPolicy();
    toolkit::runLoopUntil([] { return false; }, 200);
    EXPECT_EQ(loginRequests(), 1) << "never twice in one process";
    EXPECT_EQ(host.vmListShown, 1);
  }
}

TEST_F(LoginState, AQrSignInHandsTheTokenOverAndStoresTheName) {
  auto answer = coretest::await(orvik::ApiService::instance().login("test", "test1234"));
  ASSERT_TRUE(answer.success && answer.data);
  const std::string token = answer.data->accessToken;
  // The login above only served to get a valid token. Clearing it makes the later reading of the
  // desktop list depend on the token the dialog hands over.
  orvik::ApiService::instance().clearAccessToken();

  {
    SCOPED_TRACE("the screen went before the dialog answered");
    auto s = shown();
    s->_showQrLoginDialog();
    ASSERT_EQ(host.qrDialogs.size(), 1u);
    s.reset();
    // The host still holds the callback of a state that is gone, so the call must notice this and
    // do nothing: no sign-in and no navigation.
    host.qrDialogs[0](token, "test");
    toolkit::runLoopUntil([] { return false; }, 100);
    EXPECT_FALSE(host.auth->isLoggedIn());
    EXPECT_EQ(host.vmListShown, 0);
    host.qrDialogs.clear();
  }
  auto s = shown();
  s->_showQrLoginDialog();
  ASSERT_EQ(host.qrDialogs.size(), 1u);
  host.qrDialogs[0](token, "test");
  ASSERT_TRUE(waitFor([&] { return host.vmListShown == 1; }));
  EXPECT_TRUE(host.auth->isLoggedIn());
  EXPECT_EQ(ConfigService::instance().username(), "test");
  // The token works: the desktop list can be read with it.
  auto vms = coretest::await(orvik::ApiService::instance().getVmList());
  EXPECT_FALSE(vms.empty());
}

TEST_F(LoginState, AQrTokenTheSdkRefusesShowsTheReasonAndSignsNobodyIn) {
  auto s = shown();
  s->_showQrLoginDialog();
  ASSERT_EQ(host.qrDialogs.size(), 1u);
  host.qrDialogs[0]("abc\r\nX-Injected: 1", "intruder");
  toolkit::runLoopUntil([] { return false; }, 100);
  EXPECT_FALSE(host.auth->isLoggedIn());
  EXPECT_EQ(host.vmListShown, 0);
  ASSERT_EQ(host.errors.size(), 1u);
  EXPECT_EQ(host.errors[0].first, host.catalog->loginFailed());
  EXPECT_FALSE(host.errors[0].second.empty());
  EXPECT_EQ(ConfigService::instance().username(), "") << "the name is not stored";
}

TEST_F(LoginState, ThePowerQuestionReadsRightInEveryLanguage) {
  struct Case {
    const char* language;
    bool reboot;
    std::string title, question;
  };
  const Case cases[] = {
      {"en", false, "Shutdown", "Confirm Shutdown?"},
      {"zh", true, "重启", "确认 重启?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    ScriptedHost local(c.language);
    LoginPageState s(local);
    // No answer is queued, so confirm() returns false and the call ends as a cancelled one, after
    // title and question have been recorded.
    coretest::await(s._confirmPowerAction(c.reboot));
    ASSERT_EQ(local.confirms.size(), 1u);
    EXPECT_EQ(local.confirms[0].first, c.title);
    EXPECT_EQ(local.confirms[0].second, c.question);
  }
  // Elsewhere the action sits inside the sentence, not after a "confirm" word.
  for (const char* language : {"es", "ru", "ar", "de"}) {
    SCOPED_TRACE(language);
    ScriptedHost local(language);
    LoginPageState s(local);
    coretest::await(s._confirmPowerAction(false));
    ASSERT_EQ(local.confirms.size(), 1u);
    const auto& l = *local.catalog;
    EXPECT_EQ(local.confirms[0].second, l.confirmActionQuestion(l.shutdown()));
    // "Confirm", a space, "Shutdown" and "?" happen to give correct English, so plain joining
    // would pass the table above; here a text equal to the joined words is a failure.
    EXPECT_NE(local.confirms[0].second, l.confirm() + " " + l.shutdown() + "?");
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // googletest sets environments up in the order they are added, takes them down in reverse and
  // deletes them itself. The devserver's environment is added first, so it is ready when the
  // services start.
  testing::AddGlobalTestEnvironment(new coretest::CoreEnvironment);
  struct Services : testing::Environment {
    void SetUp() override { coretest::await(orvik::ConfigService::instance().init()); }
  };
  testing::AddGlobalTestEnvironment(new Services);
  return RUN_ALL_TESTS();
}
