// The one automatic sign-in of a process, in the order a user meets it: it
// waits for the privacy agreement, needs a saved password, happens once, and
// never again after a sign-out.

#include <gtkmm/button.h>
#include <orvik_sdk/api/config.h>

#include <regex>

#include "login_support.h"
#include "orvik/pages/login/login_page.h"
#include "orvik/providers/auth_provider.h"
#include "orvik/services/config_service.h"

using namespace logintest;
using orvik::ConfigService;
using orvik::LoginPage;

namespace {

// Walks one process through four App instances in a fixed order, since the flag behind
// LoginPage::autoLoginAttempted() belongs to the process and not to a screen. The blocks build on
// one another: the first two must leave the flag false so that the third can still use the single
// attempt, and the fourth finds it spent. Each App ends with its block, while the stored
// configuration and the request count carry over, which is why loginRequests() is expected to stay
// at 1 from the third block on.
TEST(AutoLogin, RunsOncePerProcessAndOnlyAfterThePrivacyAgreement) {
  resetAll(/*privacyAccepted=*/false);
  orvik_sdk::configSetBool("autologin", true);
  orvik_sdk::configSetBool("save_password", true);
  orvik_sdk::configSetString("username", "test");
  auto& config = ConfigService::instance();

  {
    SCOPED_TRACE("first start, disagreeing");
    App app;
    app.waitForLoginPage();
    auto& dialog = app.waitForDialog();
    ASSERT_EQ(dialog.get_name(), "privacy-dialog");
    app.tapOutside();
    EXPECT_EQ(app.dialogs(), 1u) << "only its buttons close the decision";
    EXPECT_EQ(loginRequests(), 0) << "nothing before the agreement";
    click(named<Gtk::Button>(dialog, "privacy-disagree"));
    ASSERT_TRUE(waitFor([&] { return app.dialogs() == 0; }));
    // A request that must not happen cannot be waited for, so a late one gets 500 ms to show up
    // before the count is read.
    settle(500);
    EXPECT_EQ(loginRequests(), 0);
    EXPECT_FALSE(config.hasAcceptedPrivacyPolicy());
    EXPECT_FALSE(LoginPage::autoLoginAttempted());
    EXPECT_TRUE(app.named<Gtk::Button>("login-button").get_sensitive()) << "usable for a manual sign-in";
  }
  {
    SCOPED_TRACE("the next screen asks again; agreeing without a saved password");
    App app;
    app.waitForLoginPage();
    auto& dialog = app.waitForDialog();
    click(named<Gtk::Button>(dialog, "privacy-agree"));
    ASSERT_TRUE(waitFor([&] { return config.hasAcceptedPrivacyPolicy(); }));
    EXPECT_TRUE(std::regex_match(orvik_sdk::configGetString("privacy_policy_accepted_date"),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?)")))
        << orvik_sdk::configGetString("privacy_policy_accepted_date");
    settle(500);
    EXPECT_EQ(loginRequests(), 0) << "no saved password: no attempt";
    EXPECT_FALSE(LoginPage::autoLoginAttempted()) << "a later screen may still try";
    EXPECT_EQ(app.location(), "/");
  }
  // The save is awaited so that the password is stored before the next App starts. It is the one
  // condition the second block lacked: the agreement, both flags and the user name are already in
  // place.
  coretest::await(config.setPassword("test1234"));
  {
    SCOPED_TRACE("a saved password: the screen signs in by itself, once");
    App app;
    ASSERT_TRUE(waitFor([&] { return app.location() == "/vm_list"; })) << app.location();
    EXPECT_EQ(loginRequests(), 1);
    EXPECT_TRUE(LoginPage::autoLoginAttempted());
    EXPECT_EQ(app.dialogs(), 0u) << "accepted: no privacy dialog";

    coretest::await(app.auth->logout());
    ASSERT_TRUE(waitFor([&] { return app.loginPage() != nullptr; }));
    app.waitForLoginPage();
    settle(800);
    EXPECT_EQ(app.location(), "/");
    EXPECT_EQ(loginRequests(), 1) << "after a sign-out the screen never signs in by itself";
  }
  {
    SCOPED_TRACE("a new screen in the same process");
    App app;
    app.waitForLoginPage();
    settle(800);
    EXPECT_EQ(app.location(), "/");
    EXPECT_EQ(loginRequests(), 1);
  }
}

}  // namespace
