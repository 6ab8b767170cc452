// The sign-in screen in the real shell against the devserver: password and
// MAC sign-in, refusals in the server's words, the stored choices, the rows
// that the flags choose, the thin client's local actions and the QR hand-over.

#include <X11/keysym.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>
#include <orvik_sdk/api/config.h>

#include <filesystem>
#include <optional>

#include "login_support.h"
#include "orvik/components/qr_code_dialog.h"
#include "orvik/pages/login/login_page.h"
#include "orvik/providers/auth_provider.h"
#include "orvik/services/api_service.h"
#include "orvik/services/config_service.h"

using namespace logintest;
using orvik::ConfigService;
using orvik::LoginPage;

namespace {

// Drives the sign-in screen through its named widgets and checks the result in the widgets, in the
// stored configuration and in the requests that reached the devserver. SetUp resets the state, and
// a test then stores the flags its screen should start with before it creates the App. Tests that
// show the screen call waitForLoginPage() before they touch a widget. Results arrive
// asynchronously, so waitFor() covers what should happen and settle() gives time to what should
// not.
class Login : public testing::Test {
 protected:
  // Takes the default for privacyAccepted. The tests here rely on a screen that opens without the
  // privacy dialog over its fields.
  void SetUp() override { resetAll(); }

  // Returns right after the click, while the request is still under way, so callers next wait for
  // a new location or a dialog. The fields may already hold a remembered name or a refused
  // password, so this depends on typeInto() replacing the old text.
  void signInWith(App& app, const std::string& user, const std::string& password) {
    typeInto(app.window, app.named<Gtk::Entry>("login-username"), user);
    typeInto(app.window, app.named<Gtk::Entry>("login-password"), password);
    click(app.named<Gtk::Button>("login-button"));
  }
  // Both readers dereference topDialog(), so a dialog must be open. Callers make sure of that with
  // waitForDialog() first.
  std::string dialogTitle(App& app) { return textOf(named<Gtk::Widget>(*app.topDialog(), "dialog-title")); }
  std::string dialogMessage(App& app) { return textOf(named<Gtk::Widget>(*app.topDialog(), "dialog-message")); }
};

TEST_F(Login, SignInLandsOnTheDesktopListAndStoresTheChoices) {
  struct Case {
    const char* name;
    bool savedBefore;           // a remembered password and both boxes on at start
    std::vector<const char*> clicks;  // boxes clicked before signing in
    bool expectAutoLogin, expectSave;
    const char* expectPassword;
  };
  const Case cases[] = {
      {"auto login ticks remember password", false, {"login-auto-login"}, true, true, "test1234"},
      {"unticking remember password forgets it", true, {"login-save-password"}, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeats the reset of SetUp for each case, because the sign-in before it stored its choices
    // and counted as a request. Without it the second case would not find exactly one request at
    // the end.
    resetAll();
    if (c.savedBefore) {
      orvik_sdk::configSetBool("save_password", true);
      // Stays off so that the screen opens filled in but leaves the sign-in to the test. With a
      // saved password and auto login on, it could sign in by itself before the box is clicked.
      orvik_sdk::configSetBool("autologin", false);
      orvik_sdk::configSetString("username", "alice");
      orvik_sdk::configSetPassword("old-secret");
    }
    App app;
    auto& page = app.waitForLoginPage();
    if (c.savedBefore) {
      EXPECT_EQ(app.named<Gtk::Entry>("login-username").get_text(), "alice");
      EXPECT_EQ(app.named<Gtk::Entry>("login-password").get_text(), "old-secret");
    }
    for (const char* box : c.clicks) click(app.named<Gtk::Button>(box));
    // A slow answer shows the busy button.
    dev().ctl("POST", "/control/script", devtest::Json{{"path", "/api/v1/auth/login"}, {"delayMs", 700}});
    signInWith(app, "  test ", " test1234  ");
    // The busy state has to be looked for before the new location, since it lasts only as long as
    // the answer is held back. The 700 ms delay spans enough polls to see it; a prompt answer
    // could replace the screen between two of them.
    ASSERT_TRUE(waitFor([&] { return !app.named<Gtk::Button>("login-button").get_sensitive(); }, 3000));
    EXPECT_TRUE(onScreen(app.named<Gtk::Spinner>("login-busy")));
    ASSERT_TRUE(waitFor([&] { return app.location() == "/vm_list"; })) << app.location();
    EXPECT_FALSE(page.alive());
    auto& config = ConfigService::instance();
    EXPECT_EQ(config.username(), "test") << "blanks around the name are not sent or stored";
    EXPECT_EQ(config.autoLogin(), c.expectAutoLogin);
    EXPECT_EQ(config.savePassword(), c.expectSave);
    EXPECT_EQ(orvik_sdk::configGetPassword(), c.expectPassword) << "the trimmed password, or nothing";
    EXPECT_EQ(loginRequests(), 1);
  }
}

TEST_F(Login, ARefusalShowsTheServersMessageUnderLoginFailed) {
  App app;
  app.waitForLoginPage();
  signInWith(app, "test", "wrong");
  app.waitForDialog();
  EXPECT_EQ(dialogTitle(app), "Login Failed");
  EXPECT_EQ(dialogMessage(app), "Invalid username or password");
  EXPECT_EQ(app.location(), "/");
  EXPECT_EQ(app.named<Gtk::Entry>("login-password").get_text(), "wrong") << "the fields keep their text";
  EXPECT_EQ(ConfigService::instance().username(), "") << "nothing is stored";
  EXPECT_TRUE(app.named<Gtk::Button>("login-button").get_sensitive());

  // A server that cannot be reached: the sign-in state's own words.
  click(named<Gtk::Button>(*app.topDialog(), "dialog-ok"));
  // Nothing is expected to listen on this port, so the request ends without any server answer. The
  // address changes while the screen is open, so the next sign-in must pick up the new value.
  orvik_sdk::configSetString("server", "https://127.0.0.1:1");
  signInWith(app, "test", "test1234");
  app.waitForDialog();
  EXPECT_EQ(dialogTitle(app), "Login Failed");
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // The rest of the message depends on how the connection failed and is left open.
  EXPECT_EQ(dialogMessage(app).rfind("Network error: ", 0), 0u) << dialogMessage(app);
}

TEST_F(Login, EmptyFieldsWarnAndSendNothing) {
  struct Case {
    const char* user;
    const char* password;
    const char* warning;
  };
  // The row with both fields empty fixes the order of the checks: the user name comes first. The
  // rows of blanks show that a field counts as empty once it is trimmed.
  const Case cases[] = {
      {"", "test1234", "Please input username"},
      {"   ", "test1234", "Please input username"},
      {"", "", "Please input username"},
      {"test", "", "Please input password"},
      {"test", "  ", "Please input password"},
  };
  App app;
  app.waitForLoginPage();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.user + "' / '" + c.password + "'");
    typeInto(app.window, app.named<Gtk::Entry>("login-username"), c.user);
    // The password is typed last, even when it is empty, so that the focus is in this field when
    // Enter is sent to the window.
    typeInto(app.window, app.named<Gtk::Entry>("login-password"), c.password);
    // Enter in the password field signs in as the button does.
    pressKey(app.window, GDK_KEY_Return);
    app.waitForDialog();
    EXPECT_EQ(dialogTitle(app), "Warning");
    EXPECT_EQ(dialogMessage(app), c.warning);
    click(named<Gtk::Button>(*app.topDialog(), "dialog-ok"));
    // All cases share one screen. The next one may type only once the dialog is gone, or its input
    // would meet the dialog and not the fields.
    ASSERT_TRUE(waitFor([&] { return app.dialogs() == 0; }));
  }
  EXPECT_EQ(loginRequests(), 0);
}

TEST_F(Login, TheBoxesGoTogether) {
  App app;
  auto& page = app.waitForLoginPage();
  auto& autoLogin = app.named<Gtk::Button>("login-auto-login");
  auto& save = app.named<Gtk::Button>("login-save-password");
  struct Step {
    Gtk::Button* box;
    bool expectAuto, expectSave;
  };
  // The steps build on one another, starting with both boxes off. Auto login is never on without
  // remember password. After the fourth step the state is off/on; the fifth click makes it off/off
  // and the sixth off/on again, so ticking remember password alone does not bring auto login back.
  const Step steps[] = {
      {&autoLogin, true, true},    // ticking auto login ticks remember password
      {&save, false, false},       // unticking remember password unticks auto login
      {&autoLogin, true, true},
      {&autoLogin, false, true},   // unticking auto login leaves remember password
      {&save, false, false},
      {&save, false, true},
  };
  for (const auto& s : steps) {
    click(*s.box);
    EXPECT_EQ(page.autoLogin(), s.expectAuto);
    EXPECT_EQ(page.savePassword(), s.expectSave);
  }
  EXPECT_FALSE(ConfigService::instance().autoLogin()) << "boxes are stored only by a successful sign-in";
  EXPECT_FALSE(ConfigService::instance().savePassword());
}

TEST_F(Login, TheEyeShowsAndHidesThePassword) {
  App app;
  auto& page = app.waitForLoginPage();
  auto& field = app.named<Gtk::Entry>("login-password");
  typeInto(app.window, field, "s3cret");
  EXPECT_FALSE(field.get_visibility());
  // The eye is an icon inside the entry and not a widget with a name, so it is clicked by
  // position, at the centre of its area: an icon at x 200 that is 16 wide is hit at 208. A failed
  // ASSERT in here leaves only the lambda, and the test goes on with the expectations after the
  // call.
  auto clickEye = [&] {
    Gdk::Rectangle area = field.get_icon_area(Gtk::ENTRY_ICON_SECONDARY);
    ASSERT_GT(area.get_width(), 0) << "the eye is at the end of the field";
    clickAt(field, area.get_x() + area.get_width() / 2, area.get_y() + area.get_height() / 2);
  };
  clickEye();
  EXPECT_TRUE(field.get_visibility());
  EXPECT_FALSE(page.obscurePassword());
  clickEye();
  EXPECT_FALSE(field.get_visibility());
  EXPECT_EQ(field.get_text(), "s3cret");
}

TEST_F(Login, TheFlagsChooseTheRows) {
  struct Case {
    bool thin, hide;
    std::vector<const char*> shown, hidden;
  };
  const Case cases[] = {
      {false, false, {"login-register", "login-qr", "login-settings", "login-settings-separator"}, {"login-thin-row"}},
      {false, true, {"login-register", "login-qr"}, {"login-settings", "login-settings-separator", "login-thin-row"}},
      {true, false, {"login-thin-settings", "login-shutdown", "login-reboot", "login-thin-qr", "login-thin-toggle"},
       {"login-register", "login-no-account", "login-network-settings"}},
      {true, true, {"login-shutdown", "login-reboot", "login-thin-qr"},
       {"login-thin-settings", "login-thin-settings-separator", "login-register"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("thin ") + (c.thin ? "on" : "off") + ", hide settings " + (c.hide ? "on" : "off"));
    // Both flags are written for every case, so nothing carries over from the one before. They
    // must be set before the App is created, as its screen chooses the rows from them.
    orvik_sdk::configSetBool("thin_mode", c.thin);
    orvik_sdk::configSetBool("hidesetting", c.hide);
    App app;
    app.waitForLoginPage();
    for (const char* name : c.shown) EXPECT_TRUE(onScreen(app.named<Gtk::Widget>(name))) << name;
    // The hidden widgets are looked up by name as well, so they have to exist under each pair of
    // flags and merely not be on screen.
    for (const char* name : c.hidden) EXPECT_FALSE(onScreen(app.named<Gtk::Widget>(name))) << name;
    // Only the thin layout has a second row to unfold. Both thin cases go on from here, so the
    // toggle must also work while the settings are hidden, although the shown list of that case
    // does not name it.
    if (!c.thin) continue;
    auto& toggle = app.named<Gtk::Button>("login-thin-toggle");
    EXPECT_EQ(textOf(toggle), "More");
    click(toggle);
    EXPECT_EQ(textOf(toggle), "Collapse");
    for (const char* name : {"login-network-settings", "login-restart", "login-direct"})
      EXPECT_TRUE(onScreen(app.named<Gtk::Widget>(name))) << name;
    // The first row fits the card, scaled down when it must be.
    auto& row = app.named<Gtk::Widget>("login-thin-row");
    auto& card = app.named<Gtk::Widget>("login-card");
    EXPECT_LE(row.get_allocated_width(), card.get_allocated_width());
    click(toggle);
    EXPECT_EQ(textOf(toggle), "More");
    EXPECT_FALSE(onScreen(app.named<Gtk::Widget>("login-network-settings")));
  }
}

TEST_F(Login, TheLinksOpenRegistrationAndQrSignIn) {
  App app;
  app.waitForLoginPage();
  click(app.named<Gtk::Button>("login-register"));
  EXPECT_EQ(app.waitForDialog().get_name(), "register-dialog");
  app.tapOutside();
  // Waiting for the registration to be gone also keeps the next waitForDialog() from picking it up
  // in place of the QR dialog.
  ASSERT_TRUE(waitFor([&] { return app.dialogs() == 0; })) << "a tap outside closes the registration";

  click(app.named<Gtk::Button>("login-qr"));
  auto& qr = app.waitForDialog();
  EXPECT_NE(dynamic_cast<orvik::QrCodeDialog*>(&qr), nullptr);
  app.tapOutside();
  settle(200);
  EXPECT_EQ(app.dialogs(), 1u) << "a tap outside leaves the QR sign-in open";
}

TEST_F(Login, TheKeyboardAloneSignsIn) {
  struct Case {
    const char* stored;   // the remembered user name
    const char* focused;  // the field the card opens on
    const char* typed;    // from there; a tab stands for Tab
  };
  for (const Case& c : {Case{"", "login-username", "test\ttest1234"}, Case{"test", "login-password", "test1234"}}) {
    SCOPED_TRACE(c.focused);
    resetAll();
    orvik_sdk::configSetString("username", c.stored);
    App app;
    app.waitForLoginPage();
    ASSERT_TRUE(waitFor([&] { return app.window.get_focus() == &app.named<Gtk::Widget>(c.focused); }, 3000))
        << "the field to fill in first has the focus when the card appears";
    // The keys go to the window and land wherever the focus is. In the first case "test" fills the
    // user name, the tab moves the focus on and "test1234" fills the password; in the second the
    // focus starts in the password field, so no tab is needed.
    for (char ch : std::string(c.typed)) {
      if (ch == '\t')
        pressKey(app.window, XK_Tab);
      else
        type(app.window, std::string(1, ch));
    }
    EXPECT_EQ(app.named<Gtk::Entry>("login-username").get_text(), "test");
    EXPECT_EQ(app.named<Gtk::Entry>("login-password").get_text(), "test1234");
    pressKey(app.window, XK_Return);  // in the password field
    ASSERT_TRUE(waitFor([&] { return app.location() == "/vm_list"; })) << app.location();
    EXPECT_EQ(loginRequests(), 1);
  }
}

TEST_F(Login, TabVisitsEveryControlOfTheCardAndShiftTabComesBack) {
  App app;
  app.waitForLoginPage();
  ASSERT_TRUE(waitFor([&] { return app.window.get_focus() == &app.named<Gtk::Widget>("login-username"); }, 3000));
  // The list starts with the stop after the user name, where the focus already is, and ends with
  // the user name because eight tabs go full circle. It holds for the normal layout with the
  // settings shown.
  const std::vector<std::string> order = {"login-password", "login-save-password", "login-auto-login", "login-button",
                                          "login-register", "login-qr", "login-settings", "login-username"};
  std::vector<std::string> forward, backward;
  for (size_t i = 0; i < order.size(); ++i) {
    pressKey(app.window, XK_Tab);
    forward.push_back(app.window.get_focus() ? app.window.get_focus()->get_name() : "(nothing)");
  }
  EXPECT_EQ(forward, order);
  for (size_t i = 0; i < order.size(); ++i) {
    pressKey(app.window, XK_Tab, /*shift=*/true);
    backward.push_back(app.window.get_focus() ? app.window.get_focus()->get_name() : "(nothing)");
  }
  // Going back starts from the user name, the last entry, so that one is skipped and added again
  // at the end: login-settings comes first, login-password seventh and login-username eighth.
  std::vector<std::string> reversed(order.rbegin() + 1, order.rend());
  reversed.push_back(order.back());
  EXPECT_EQ(backward, reversed);
  // The focused control shows it once the keyboard is in use.
  auto& button = app.named<Gtk::Widget>("login-button");
  button.grab_focus();
  EXPECT_TRUE(button.has_visible_focus());
  // Space on a focused box ticks it.
  app.named<Gtk::Widget>("login-auto-login").grab_focus();
  pressKey(app.window, XK_space);
  EXPECT_TRUE(app.loginPage()->autoLogin());
}

TEST_F(Login, EscapeClosesTheDialogsWithACloseOrCancelControlAndEnterConfirmsAMessage) {
  App app;
  app.waitForLoginPage();
  struct Case {
    const char* link;
    const char* dialog;
    const char* focused;  // the control the dialog opens on
  };
  for (const Case& c : {Case{"login-register", "register-dialog", "register-nickname"},
                        Case{"login-qr", "qr-dialog", "qr-cancel"}}) {
    SCOPED_TRACE(c.dialog);
    app.named<Gtk::Widget>(c.link).grab_focus();
    pressKey(app.window, XK_Return);  // a link opens its dialog from the keyboard too
    EXPECT_EQ(app.waitForDialog().get_name(), c.dialog);
    if (std::string(c.dialog) == "qr-dialog") {
      auto& qr = dynamic_cast<orvik::QrCodeDialog&>(*app.topDialog());
      // The focus checked below is that of the loaded dialog, so the loading has to end first. The
      // cast to a reference throws if another kind of dialog is on top.
      ASSERT_TRUE(waitFor([&] { return !qr.isLoading(); }));
    }
    EXPECT_EQ(app.window.get_focus(), find(*app.topDialog(), c.focused));
    pressKey(app.window, XK_Escape);
    ASSERT_TRUE(waitFor([&] { return app.dialogs() == 0; })) << "Escape closes it";
  }

  // A warning opens on its OK: Enter closes it, so does Escape.
  for (unsigned key : {XK_Return, XK_Escape}) {
    app.named<Gtk::Widget>("login-username").grab_focus();
    pressKey(app.window, XK_Return);  // empty fields
    auto& warning = app.waitForDialog();
    EXPECT_EQ(app.window.get_focus(), find(warning, "dialog-ok"));
    pressKey(app.window, key);
    ASSERT_TRUE(waitFor([&] { return app.dialogs() == 0; }));
    EXPECT_EQ(app.window.get_focus(), &app.named<Gtk::Widget>("login-username")) << "the focus is back where it was";
  }
  EXPECT_EQ(loginRequests(), 0);
}

TEST_F(Login, TheThinClientPowersOffAndRebootsThroughSystemctlAfterAsking) {
  orvik_sdk::configSetBool("thin_mode", true);
  struct Case {
    const char* button;
    const char* title;
    const char* question;
    const char* argument;
  };
  const Case cases[] = {
      {"login-shutdown", "Shutdown", "Confirm Shutdown?", "poweroff\n"},
      {"login-reboot", "Reboot", "Confirm Reboot?", "reboot\n"},
  };
  App app;
  app.waitForLoginPage();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    // A new fake for each case starts with an empty record. The reboot case could otherwise not
    // expect "" after its cancel, with the poweroff of the case before still listed.
    FakeSystemctl systemctl;
    click(app.named<Gtk::Button>(c.button));
    app.waitForDialog();
    EXPECT_EQ(dialogTitle(app), c.title);
    EXPECT_EQ(dialogMessage(app), c.question);
    click(named<Gtk::Button>(*app.topDialog(), "dialog-cancel"));
    ASSERT_TRUE(waitFor([&] { return app.dialogs() == 0; }));
    settle(300);
    EXPECT_EQ(systemctl.calls(), "") << "cancelled: nothing runs";

    click(app.named<Gtk::Button>(c.button));
    app.waitForDialog();
    click(named<Gtk::Button>(*app.topDialog(), "dialog-ok"));
    // The record has one line for each argument, so an exact match with "poweroff\n" also rules
    // out further arguments. The program starts outside the test, hence the wait of up to 5 s.
    EXPECT_TRUE(waitFor([&] { return systemctl.calls() == c.argument; }, 5000)) << systemctl.calls();
    settle(200);
    EXPECT_EQ(app.dialogs(), 0u) << "a run that ends is not reported";
  }

  // No systemctl to be found: the error in the dialog.
  FakeSystemctl none(false);
  // The object made above lives until the end of the test, so systemctl is still not to be found
  // when the confirmed shutdown tries to start it.
  click(app.named<Gtk::Button>("login-shutdown"));
  app.waitForDialog();
  click(named<Gtk::Button>(*app.topDialog(), "dialog-ok"));
  app.waitForDialog();
  EXPECT_EQ(dialogTitle(app), "Error");
  EXPECT_EQ(dialogMessage(app).rfind("shutdown failed: ", 0), 0u) << dialogMessage(app);
  EXPECT_NE(dialogMessage(app).find("systemctl"), std::string::npos) << dialogMessage(app);
}

TEST_F(Login, RunProgramPassesArgumentsUnchangedWithoutAShell) {
  FakeSystemctl systemctl;
  // Text that a shell would act on reaches the program as one argument.
  auto done = LoginPage::runProgram(LoginPage::kSystemctl, {"reboot; touch /tmp/orvik-pwned", "$(id)"});
  // Stays empty until the callback moves the finished future in, which is what the wait polls for.
  // Only then may get() be called on it.
  std::optional<toolkit::Future<void>> result;
  done.then([&](toolkit::Future<void> f) { result.emplace(std::move(f)); });
  ASSERT_TRUE(waitFor([&] { return result.has_value(); }, 5000));
  EXPECT_NO_THROW(result->get());
  // Two arguments give two lines, each with its text intact. A shell would have ended the command
  // at the semicolon and replaced $(id) with the output of a command; the file check below covers
  // the touch separately.
  EXPECT_EQ(systemctl.calls(), "reboot; touch /tmp/orvik-pwned\n$(id)\n");
  EXPECT_FALSE(std::filesystem::exists("/tmp/orvik-pwned"));
}

TEST_F(Login, MacModeSignsInAsTheMachine) {
  auto& config = ConfigService::instance();
  if (!config.macModeSupported()) GTEST_SKIP() << "this machine reports no MAC address";
  const std::string mac = config.macPassword();
  ASSERT_EQ(mac, config.macUsername());
  // The machine's account, as the registration dialog makes it in MAC mode.
  auto registered = coretest::await(orvik::ApiService::instance().registerUser(mac, mac, "this machine", "mac"));
  // The screen can sign in only to an account that exists, so a failed registration ends the test
  // here. An answer without a "success" field counts as failed.
  ASSERT_TRUE(registered.value("success", false)) << registered.dump();

  orvik_sdk::configSetBool("macmode", true);
  // Auto login on with remember password off is a pair the boxes cannot produce together. Finding
  // it unchanged after the sign-in shows that the screen did not write its boxes, while "someone"
  // must give way to the machine's name.
  orvik_sdk::configSetBool("autologin", true);
  orvik_sdk::configSetBool("save_password", false);
  orvik_sdk::configSetString("username", "someone");
  App app;
  app.waitForLoginPage();
  for (const char* name : {"login-username", "login-password", "login-save-password", "login-auto-login"})
    EXPECT_FALSE(onScreen(app.named<Gtk::Widget>(name))) << name << ": no fields and no boxes in MAC mode";
  click(app.named<Gtk::Button>("login-button"));
  ASSERT_TRUE(waitFor([&] { return app.location() == "/vm_list"; })) << app.location();
  // The sign-in state stores the user name; the screen stores none of its boxes.
  EXPECT_EQ(config.username(), mac + "@mac");
  EXPECT_TRUE(config.autoLogin());
  EXPECT_FALSE(config.savePassword());

  // The same account refuses a normal sign-in: the login type was "mac".
  auto normal = coretest::await(orvik::ApiService::instance().login(mac + "@mac", mac, std::string("normal")));
  EXPECT_FALSE(normal.success);

  // With MAC mode off again the field shows the stored MAC-mode user name.
  orvik_sdk::configSetBool("macmode", false);
  // The flag changes before the sign-out, so that the login screen which the sign-out brings up is
  // built for normal mode and shows its fields.
  coretest::await(app.auth->logout());
  ASSERT_TRUE(waitFor([&] { return app.loginPage() != nullptr; }));
  app.waitForLoginPage();
  EXPECT_EQ(app.named<Gtk::Entry>("login-username").get_text(), mac + "@mac");
}

TEST_F(Login, AQrSignInHandsTheTokenOver) {
  struct Case {
    bool macMode;
    const char* expectStoredUser;
  };
  const Case cases[] = {{false, "test"}, {true, "kept"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.macMode ? "MAC mode" : "normal");
    // Leaves out only the MAC case on a machine without an address; a skip would mark the whole
    // test, although the normal case has already run.
    if (c.macMode && !ConfigService::instance().macModeSupported()) continue;
    resetAll();
    orvik_sdk::configSetBool("macmode", c.macMode);
    // Differs from the name that confirms the QR code, so the stored value tells whether the
    // hand-over replaced it: "test" in normal mode, still "kept" in MAC mode.
    orvik_sdk::configSetString("username", "kept");
    App app;
    app.waitForLoginPage();
    click(app.named<Gtk::Button>("login-qr"));
    auto& dialog = dynamic_cast<orvik::QrCodeDialog&>(app.waitForDialog());
    // The session id is not there as soon as the dialog opens, and the next line dereferences it
    // to build the path of the confirmation.
    ASSERT_TRUE(waitFor([&] { return dialog.sessionId().has_value(); }));
    dev().ctl("POST", "/control/qr/" + *dialog.sessionId() + "/confirm", devtest::Json{{"username", "test"}});
    // Gets more time than the other sign-ins, because the dialog must first learn of a
    // confirmation that was made on the server and not in the window.
    ASSERT_TRUE(waitFor([&] { return app.location() == "/vm_list"; }, 10000)) << app.location();
    EXPECT_TRUE(app.auth->isLoggedIn());
    auto& token = orvik::ApiService::instance()._accessToken;
    ASSERT_TRUE(token && !token->empty());
    EXPECT_EQ(ConfigService::instance().username(), c.expectStoredUser);
    // The token is the server's: a request made with it is accepted.
    auto vms = dev().api("GET", "/api/v1/vms", std::nullopt, *token);
    EXPECT_EQ(vms.status, 200);
  }
}

}  // namespace
