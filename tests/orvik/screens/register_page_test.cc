// The registration dialog against the devserver: a filled form registers an
// account, the server's refusals come back in its words, incomplete forms
// send nothing, and MAC mode registers the machine itself.

#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/stack.h>

#include "orvik/pages/privacy_policy_page.h"
#include "orvik/pages/register_page.h"
#include "orvik/services/config_service.h"
#include "screens_support.h"

using namespace screens;
using orvik::RegisterPage;

namespace {

// Also looks in menus, which GTK shows in windows of their own.
Gtk::Widget* findAnywhere(const std::string& name) {
  // The caller owns the list but not the windows in it, so the list alone is freed. The search
  // ends at the first window that holds the name.
  GList* tops = gtk_window_list_toplevels();
  Gtk::Widget* found = nullptr;
  for (GList* l = tops; l && !found; l = l->next) found = find(*Glib::wrap(GTK_WIDGET(l->data)), name);
  g_list_free(tops);
  return found;
}

struct OpenRegister {
  // A reference, so the screen must outlive this struct.
  TestScreen& screen;
  std::shared_ptr<Outcome<void>> closed;

  // Throws when no form appears, since gtest's ASSERT macros cannot be used in a constructor.
  explicit OpenRegister(TestScreen& s) : screen(s) {
    closed = collect(RegisterPage::show(*s.page));
    if (!waitFor([&] { return form() != nullptr; })) throw std::runtime_error("no registration dialog");
    settle();
  }
  // Searched by name in the whole overlay and not taken as the top dialog, because a message or
  // the policy may lie above the form. The answer is null once the form has closed, and the
  // helpers below that use it do not check for that.
  RegisterPage* form() const {
    return dynamic_cast<RegisterPage*>(find(*screen.overlay, "register-dialog"));
  }
  Gtk::Entry& field(const std::string& name) const { return named<Gtk::Entry>(*form(), "register-" + name); }
  // For fields that may be missing, as in MAC mode; the field helper above is for those that must
  // be there.
  bool has(const std::string& name) const { return find(*form(), "register-" + name) != nullptr; }
  // A hidden label counts as no error, even if it still holds an earlier text.
  std::string fieldError(const std::string& name) const {
    auto& l = named<Gtk::Label>(*form(), "register-" + name + "-error");
    return l.get_visible() ? std::string(l.get_text()) : "";
  }
  // Called before a form is filled or a domain chosen, because the domain list comes from the
  // server after the form is on screen.
  void waitForDomains() const {
    if (!waitFor([&] { return !form()->isLoadingDomains(); }, 5000)) throw std::runtime_error("no domains");
    settle();
  }
  void fill(const std::string& nickname, const std::string& user, const std::string& password,
            const std::string& again) const {
    // An empty argument leaves its field as it is, and does not clear it.
    if (!nickname.empty()) typeInto(screen.window, field("nickname"), nickname);
    if (!user.empty()) typeInto(screen.window, field("username"), user);
    if (!password.empty()) typeInto(screen.window, field("password"), password);
    if (!again.empty()) typeInto(screen.window, field("confirm"), again);
  }
  void chooseDomain(const std::string& domain) const {
    click(named<Gtk::Button>(*form(), "register-domain"));
    // The menu is a window of its own, so a search inside the form would not find the entry. It
    // exists before it is shown, and a click before it is mapped would miss it, hence the wait.
    auto* item = findAnywhere("register-domain-item-" + domain);
    if (!item || !waitFor([&] { return item->get_mapped(); }, 2000))
      throw std::runtime_error("no menu entry " + domain);
    settle(100);
    click(*item);
  }
  // The box at the start of the agreement row.
  void tickAgreement() const { click(named<Gtk::Widget>(*form(), "register-agree-box")); }
  void submit() const { click(named<Gtk::Button>(*form(), "register-submit")); }

  // The message dialog above the form: its title and text.
  std::pair<std::string, std::string> waitForMessage() const {
    // Two dialogs are the form and the message above it, so this works just while the form is
    // open. If no message comes, the pair "(none)" makes the comparison in the test fail readably.
    if (!waitFor([&] { return screen.dialogs() == 2 && find(*screen.topDialog(), "dialog-title"); }, 10000))
      return {"(none)", "(none)"};
    settle();
    return {named<Gtk::Label>(*screen.topDialog(), "dialog-title").get_text(),
            named<Gtk::Label>(*screen.topDialog(), "dialog-message").get_text()};
  }
  // Goes with waitForMessage, which makes sure that the top dialog is a message. Fewer than two
  // are awaited, not exactly one, because after a success the form may close together with its
  // message.
  void closeMessage() const {
    click(named<Gtk::Button>(*screen.topDialog(), "dialog-ok"));
    waitFor([&] { return screen.dialogs() < 2; }, 3000);
    settle();
  }
};

// The server logs a request when it has answered it, so one that is still held back is not
// counted.
size_t registrationsSent() {
  size_t n = 0;
  auto answer = dev().ctl("GET", "/control/requests");
  for (auto& r : answer["requests"])
    if (r["path"] == "/api/v1/auth/register") ++n;
  return n;
}

// Answers JSON null for an unknown name, so callers check is_null before they read a field.
devtest::Json serverUser(const std::string& username) {
  auto answer = dev().ctl("GET", "/control/state");
  for (auto& u : answer["state"]["users"])
    if (u["username"] == username) return u;
  return nullptr;
}

class Registration : public testing::Test {
 protected:
  // The request log is emptied as well, since registrationsSent counts everything in it and a test
  // expects exactly zero.
  void SetUp() override {
    resetServer();
    dev().ctl("DELETE", "/control/requests");
  }
};

TEST_F(Registration, AFilledFormRegistersTheAccount) {
  TestScreen s;
  OpenRegister r(s);
  EXPECT_EQ(named<Gtk::Label>(*r.form(), "register-title").get_text(), "User Registration");
  r.waitForDomains();
  EXPECT_EQ(r.form()->selectedDomain(), "default") << "the first domain is preselected";
  EXPECT_EQ(named<Gtk::Label>(*r.form(), "register-domain-text").get_text(), "default");
  EXPECT_EQ(named<Gtk::Label>(*r.form(), "register-notice-heading").get_text(), "Important Notice:");
  const std::string points = named<Gtk::Label>(*r.form(), "register-notice-text").get_text();
  // A result of 0 means the notice begins with this text; the rest of it is not checked.
  EXPECT_EQ(points.rfind("• Your registration request", 0), 0u) << points;
  EXPECT_EQ(r.field("nickname").get_placeholder_text(), "Please input nickname");
  EXPECT_FALSE(r.field("password").get_visibility()) << "passwords show as dots";

  // Blanks around the user name and the password go; the two passwords
  // are equal as typed.
  r.fill("Newbie", " newbie ", " secret1 ", " secret1 ");
  // Another domain than the preselected one, so that the server's record further down proves the
  // choice was sent.
  r.chooseDomain("corp");
  EXPECT_EQ(named<Gtk::Label>(*r.form(), "register-domain-text").get_text(), "corp");
  r.tickAgreement();
  ASSERT_TRUE(r.form()->agreedToPrivacyPolicy());
  r.submit();
  auto [title, message] = r.waitForMessage();
  EXPECT_EQ(title, "Success");
  EXPECT_EQ(message, "Registration successful");
  EXPECT_NE(r.form(), nullptr) << "the form waits for the message to be closed";
  r.closeMessage();
  // The form closes after the message has been closed, not when the server answers.
  ASSERT_TRUE(waitFor([&] { return r.closed->done; }, 3000));
  EXPECT_EQ(s.dialogs(), 0u);

  auto user = serverUser("newbie");
  // Stops here if the account is missing, since the next line reads a field of it.
  ASSERT_FALSE(user.is_null());
  EXPECT_EQ(user["domain"], "corp");
  // Signing in with the name and password without blanks shows that they were trimmed before they
  // were sent, not just on screen.
  auto login = dev().api("POST", "/api/v1/auth/login", devtest::Json{{"username", "newbie"}, {"password", "secret1"}});
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(login.json()["data"]["user"]["nickname"], "Newbie");
}

TEST_F(Registration, TheServersAnswerIsShownInItsWords) {
  struct Case {
    const char* what;
    // Without a script the server itself answers; it already has a user called "test", the name
    // typed below.
    std::optional<devtest::Json> script;
    std::string title;
    std::string message;  // a prefix
    bool closes;
  };
  // The fourth row sends the text "true" instead of the boolean: the form treats it as a refusal
  // but still shows the message that came with it. In the last row the words after "Network error:
  // " are left open, which is why messages are compared by their beginning.
  const std::vector<Case> cases = {
      {"user name taken", std::nullopt, "Error", "Username already exists", false},
      {"refused without a message",
       devtest::Json{{"status", 400}, {"body", {{"success", false}}}}, "Error", "Registration failed", false},
      {"accepted without a message", devtest::Json{{"status", 200}, {"body", {{"success", true}}}}, "Success",
       "Registration successful, pending administrator approval", true},
      {"success that is not the boolean true",
       devtest::Json{{"status", 200}, {"body", {{"success", "true"}, {"message", "Looks fine"}}}}, "Error",
       "Looks fine", false},
      {"an answer that is not JSON", devtest::Json{{"status", 200}, {"bodyText", "<html>proxy error</html>"}}, "Error",
       "Network error: ", false},
  };
  TestScreen s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.script) {
      // A copy, because the table is const and the path, the same for each row, is added here.
      auto script = *c.script;
      script["path"] = "/api/v1/auth/register";
      dev().ctl("POST", "/control/script", script);
    }
    OpenRegister r(s);
    r.waitForDomains();
    r.fill("Tester", "test", "abc", "abc");
    r.tickAgreement();
    r.submit();
    // Both checks must come straight after the click, before waitForMessage lets the answer in and
    // the form is free again.
    EXPECT_TRUE(r.form()->isSubmitting());
    EXPECT_FALSE(named<Gtk::Button>(*r.form(), "register-submit").get_sensitive());
    auto [title, message] = r.waitForMessage();
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    r.closeMessage();
    // When the form has closed, form() is null, so the round ends here and the checks below are
    // left for refusals.
    if (c.closes) {
      ASSERT_TRUE(waitFor([&] { return r.closed->done; }, 3000));
      continue;
    }
    ASSERT_NE(r.form(), nullptr) << "a refusal leaves the form open";
    EXPECT_FALSE(r.form()->isSubmitting());
    EXPECT_TRUE(named<Gtk::Button>(*r.form(), "register-submit").get_sensitive());
    EXPECT_EQ(r.field("username").get_text(), "test") << "with the fields as they were";
    EXPECT_EQ(r.field("password").get_text(), "abc");
    // Each round must leave the screen without dialogs, because waitForMessage in the next one
    // counts exactly two.
    click(named<Gtk::Button>(*r.form(), "register-close"));
    ASSERT_TRUE(waitFor([&] { return r.closed->done; }, 3000));
  }
}

TEST_F(Registration, AnIncompleteFormSendsNothing) {
  TestScreen s;
  OpenRegister r(s);
  r.waitForDomains();

  // Every empty field says so under itself.
  r.tickAgreement();
  // The agreement is ticked beforehand, so the empty fields are the one thing left to complain
  // about.
  r.submit();
  EXPECT_EQ(r.fieldError("nickname"), "Please input nickname");
  EXPECT_EQ(r.fieldError("username"), "Please enter username");
  EXPECT_EQ(r.fieldError("password"), "Please input Password");
  EXPECT_EQ(r.fieldError("confirm"), "Please input password again");
  EXPECT_TRUE(r.field("nickname").get_style_context()->has_class("orvik-field-invalid"));
  EXPECT_EQ(s.dialogs(), 1u) << "no message dialog for field errors";

  // Passwords that differ in a trailing blank differ.
  r.fill("Nick", "someone", "pw", "pw ");
  r.submit();
  EXPECT_EQ(r.fieldError("nickname"), "") << "the validators ran again and passed";
  EXPECT_EQ(r.waitForMessage(), std::make_pair(std::string("Error"), std::string("Passwords do not match")));
  r.closeMessage();

  // The click puts the cursor into the field, and Backspace then removes the trailing blank. The
  // check after it makes sure that the cursor stood at the end.
  click(r.field("confirm"));
  pressKey(s.window, GDK_KEY_BackSpace);
  ASSERT_EQ(r.field("confirm").get_text(), "pw");
  r.tickAgreement();  // off again
  // The passwords are equal by now, so the missing agreement is what gets reported.
  r.submit();
  EXPECT_EQ(r.waitForMessage(),
            std::make_pair(std::string("Error"), std::string("Please read and agree to the Privacy Policy")));
  r.closeMessage();

  // A nickname of blanks passes its field but not the submission.
  r.tickAgreement();
  // typeInto is not relied on to replace the "Nick" typed earlier, so the field is emptied first.
  r.field("nickname").set_text("");
  typeInto(s.window, r.field("nickname"), "   ");
  r.submit();
  EXPECT_EQ(r.fieldError("nickname"), "");
  // The field's own check accepts three blanks, but the submission looks at the trimmed text,
  // which is empty. The complaint therefore comes as a message dialog and not under the field.
  EXPECT_EQ(r.waitForMessage(), std::make_pair(std::string("Error"), std::string("Please input nickname")));
  r.closeMessage();

  // Covers the whole test: none of the four submissions above reached the server.
  EXPECT_EQ(registrationsSent(), 0u);
}

TEST_F(Registration, WithoutDomainsFromTheServerDefaultIsOffered) {
  TestScreen s;
  // One answer is an error, the other a success whose body is a list where an object is expected.
  // The delay keeps the loading state on screen long enough to be seen below.
  for (auto script : {devtest::Json{{"status", 500}, {"body", {{"success", false}}}, {"delayMs", 600}},
                      devtest::Json{{"status", 200}, {"bodyText", "[]"}, {"delayMs", 600}}}) {
    // The loop variable is a copy, so the path can be added to it.
    script["path"] = "/api/v1/domains";
    dev().ctl("POST", "/control/script", script);
    OpenRegister r(s);
    EXPECT_TRUE(r.form()->isLoadingDomains());
    EXPECT_EQ(named<Gtk::Stack>(*r.form(), "register-domain-box").get_visible_child_name(), "loading");
    r.waitForDomains();
    EXPECT_EQ(named<Gtk::Stack>(*r.form(), "register-domain-box").get_visible_child_name(), "choice");
    ASSERT_EQ(r.form()->domains().size(), 1u);
    EXPECT_EQ(r.form()->selectedDomain(), "default");
    EXPECT_EQ(named<Gtk::Label>(*r.form(), "register-domain-text").get_text(), "default");
    // The form is closed before the next round opens one of its own.
    click(named<Gtk::Button>(*r.form(), "register-close"));
    ASSERT_TRUE(waitFor([&] { return r.closed->done; }, 3000));
  }
}

TEST_F(Registration, ClosedWhileSendingShowsNothingLater) {
  TestScreen s;
  // The script gives just a delay, so the server still handles the request itself, 1.5 s later.
  dev().ctl("POST", "/control/script", devtest::Json{{"path", "/api/v1/auth/register"}, {"delayMs", 1500}});
  OpenRegister r(s);
  r.waitForDomains();
  r.fill("Late", "lateuser", "pw", "pw");
  r.tickAgreement();
  r.submit();
  // Nothing in the log while the form is submitting means that the request is out but not yet
  // answered, which is the moment this test needs.
  ASSERT_TRUE(waitFor([&] { return registrationsSent() == 0 && r.form()->isSubmitting(); }, 2000));
  s.tapOutside();
  ASSERT_TRUE(waitFor([&] { return r.closed->done; }, 2000));
  // Waits well past the 1.5 s delay, so a message caused by the late answer would be on screen by
  // now.
  settle(2500);  // the answer has come by now
  EXPECT_EQ(s.dialogs(), 0u);
  EXPECT_FALSE(serverUser("lateuser").is_null()) << "the request itself went through";
}

TEST_F(Registration, TheAgreementRowTogglesAndItsLinkOpensThePolicy) {
  TestScreen s;
  OpenRegister r(s);
  auto& text = named<Gtk::Label>(*r.form(), "register-agree-text");
  EXPECT_EQ(text.get_text(), "I have read and agree to the Privacy Policy");
  // Where the n-th byte of the text stands, in the label's coordinates. The
  // layout's offsets are in those of the window the label draws on, which
  // its allocation is in too.
  auto pointAt = [&](int index) {
    int ox = 0, oy = 0;
    text.get_layout_offsets(ox, oy);
    // Pango gives the character's box in units of 1/1024 pixel, so it is divided by PANGO_SCALE:
    // an x of 10240 is 10 pixels. The 2 pixels added and half the height put the point inside the
    // character and not on its edge.
    auto rect = text.get_layout()->index_to_pos(index);
    return std::make_pair(ox - text.get_allocation().get_x() + rect.get_x() / PANGO_SCALE + 2,
                          oy - text.get_allocation().get_y() + (rect.get_y() + rect.get_height() / 2) / PANGO_SCALE);
  };
  // The text before the link toggles the box, as the box does.
  auto [tx, ty] = pointAt(1);
  clickAt(text, tx, ty);
  EXPECT_TRUE(r.form()->agreedToPrivacyPolicy());
  // The first click came through the text and this one through the box. That it turns the mark off
  // again shows that both change the same state.
  r.tickAgreement();
  EXPECT_FALSE(r.form()->agreedToPrivacyPolicy());
  EXPECT_EQ(s.dialogs(), 1u);

  // The link: the last characters of the text.
  auto [lx, ly] = pointAt(static_cast<int>(text.get_text().bytes()) - 3);
  // Pango counts positions in bytes, so the length above is taken with bytes() and not as a number
  // of characters. Three from the end lies well within the link.
  clickAt(text, lx, ly);
  auto& policy = s.waitForDialog(2);
  EXPECT_NE(dynamic_cast<orvik::PrivacyPolicyPage*>(&policy), nullptr) << "the policy opens above the form";
  EXPECT_FALSE(r.form()->agreedToPrivacyPolicy()) << "the link leaves the box as it is";
  s.tapOutside();  // the reading form closes by a tap outside, the form stays
  ASSERT_TRUE(waitFor([&] { return s.dialogs() == 1; }, 3000));
  EXPECT_NE(r.form(), nullptr);
}

TEST_F(Registration, MacModeRegistersTheMachineItself) {
  auto& config = orvik::ConfigService::instance();
  if (!config.macModeSupported()) GTEST_SKIP() << "this machine reports no MAC address";
  // The form is built according to this mode, so it is set before the form opens.
  coretest::await(config.setMacMode(true));
  TestScreen s;  // English: the device form keeps its Chinese title all the same
  OpenRegister r(s);
  EXPECT_EQ(named<Gtk::Label>(*r.form(), "register-title").get_text(), "设备注册");
  EXPECT_TRUE(r.has("nickname"));
  for (const char* absent : {"username", "password", "confirm", "domain", "notice"})
    EXPECT_FALSE(r.has(absent)) << absent;
  // The domain is fixed in this mode, so no list is loaded and there is nothing to wait for before
  // submitting.
  EXPECT_EQ(r.form()->selectedDomain(), "mac");
  EXPECT_FALSE(r.form()->isLoadingDomains());

  typeInto(s.window, r.field("nickname"), "Kiosk");
  r.submit();  // the agreement box need not be ticked
  auto [title, message] = r.waitForMessage();
  EXPECT_EQ(title, "Success");
  r.closeMessage();
  ASSERT_TRUE(waitFor([&] { return r.closed->done; }, 3000));

  std::string mac = config.macAddress();
  // The account is stored under the address in lower case. The cast matters because tolower is
  // undefined for negative char values.
  for (auto& c : mac) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto user = serverUser(mac + "@mac");
  ASSERT_FALSE(user.is_null()) << mac;
  EXPECT_EQ(user["mac"], true);
  // The user name carries the "@mac" ending, the password is the address alone, in lower case too.
  auto login = dev().api("POST", "/api/v1/auth/login",
                         devtest::Json{{"username", mac + "@mac"}, {"password", mac}, {"loginType", "mac"}});
  EXPECT_EQ(login.status, 200) << "the MAC address is the account's password";
  // The config service is one instance for the whole process, so the mode is switched back for the
  // tests that run after this one.
  coretest::await(config.setMacMode(false));
}

}  // namespace
