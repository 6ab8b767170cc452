// The credential retry dialog: what it shows, what each way out answers,
// and the keyboard road through it.

#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>

#include "orvik/components/auth_retry_dialog.h"
#include "screens_support.h"

#include <X11/keysym.h>

using namespace screens;
using orvik::AuthRetryDialog;
using orvik::Credentials;

namespace {

// The smallest desktop the dialog tests need. Only the name differs between them, since it is what
// the dialog shows.
orvik::VmModel desktop(const std::string& name) {
  orvik::VmModel vm;
  vm.vmid = "vm-1";
  vm.vmname = name;
  vm.status = "running";
  return vm;
}

TEST(AuthRetryDialog, MessageFollowsTheFirstReasonTheCodeNames) {
  auto en = orvik_i18n::lookupAppLocalizations(orvik_i18n::Locale{"en", "", ""});
  // A reason is found anywhere within the code, so "rdp_auth_failure" counts as an authentication
  // failure despite its prefix. A code that names no known reason, the empty one included, gets
  // the general text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"connect_wrong_password", "Incorrect username or password"},
      {"rdp_auth_failure", "Incorrect username or password"},
      {"account_disabled", "Account disabled"},
      {"account_locked", "Account locked"},
      {"account_expired", "Account expired"},
      {"access_denied", "Access denied"},
      // The first matching test decides, not the first position in the code.
      {"access_denied after auth_failure", "Incorrect username or password"},
      {"Account_Disabled", "Authentication Failed"},  // case matters
      {"", "Authentication Failed"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(AuthRetryDialog::errorDisplayMessage(*en, code), text) << code;
}

TEST(AuthRetryDialog, SubmissionTrimsTheNameOnlyAndNeedsBoth) {
  // An answer of nullopt means that the input is refused and nothing would be sent.
  struct Case {
    std::string user, password;
    std::optional<Credentials> answer;
  };
  // "  alice \t" becomes "alice" while " secret " keeps its blanks. The same rule makes three
  // blanks an empty name, which is refused, but a valid password.
  const std::vector<Case> cases = {
      {"  alice \t", " secret ", Credentials{{"username", "alice"}, {"password", " secret "}}},
      {"bob", "   ", Credentials{{"username", "bob"}, {"password", "   "}}},  // blanks are a password
      {"   ", "secret", std::nullopt},
      {"", "secret", std::nullopt},
      {"alice", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AuthRetryDialog::submission(c.user, c.password), c.answer) << c.user;
}

TEST(AuthRetryDialog, ShowsTheDesktopAndPrefillsTheReportedName) {
  TestScreen s;
  // The dialog is opened without waiting for its result: collect() gives an object whose done flag
  // tells later whether an answer has come. The name mixes Latin, emoji and Arabic to check that
  // it reaches the label unchanged.
  auto answer = collect(AuthRetryDialog::show(*s.page, desktop("Büro 😀 مكتب"), "administrator"));
  Gtk::Widget& d = s.waitForDialog();
  EXPECT_EQ(named<Gtk::Label>(d, "auth-retry-title").get_text(), "Authentication Failed");
  EXPECT_EQ(named<Gtk::Label>(d, "auth-retry-message").get_text(), "Incorrect username or password");
  EXPECT_EQ(named<Gtk::Label>(d, "auth-retry-vm").get_text(), "VM: Büro 😀 مكتب");
  auto& user = named<Gtk::Entry>(d, "auth-retry-username");
  auto& password = named<Gtk::Entry>(d, "auth-retry-password");
  EXPECT_EQ(user.get_text(), "administrator");
  // The name has the focus even though it is already filled in, so it can be corrected at once.
  EXPECT_TRUE(user.is_focus());
  EXPECT_FALSE(password.get_visibility());
  auto& cancel = named<Gtk::Button>(d, "auth-retry-cancel");
  auto& reconnect = named<Gtk::Button>(d, "auth-retry-reconnect");
  EXPECT_EQ(cancel.get_label(), "Cancel");
  EXPECT_EQ(reconnect.get_label(), "Reconnect");
  EXPECT_LT(cancel.get_allocation().get_x(), reconnect.get_allocation().get_x());
  // A tap outside leaves it open.
  s.tapOutside();
  // Nothing is expected to happen, so there is no condition to wait for. The pause gives a wrong
  // closing the time to show.
  settle(100);
  EXPECT_FALSE(answer->done);
  EXPECT_EQ(s.dialogs(), 1u);
  s.screenshot("auth_retry_en");
}

TEST(AuthRetryDialog, KeyboardAloneChangesTheNameAndSubmits) {
  TestScreen s;
  auto answer = collect(AuthRetryDialog::show(*s.page, desktop("Desk"), "admin"));
  Gtk::Widget& d = s.waitForDialog();
  auto& password = named<Gtk::Entry>(d, "auth-retry-password");
  type(s.window, "2");  // the caret stands after the prefilled name
  // In the name field Return only moves on to the password. The focus is awaited before more keys
  // are sent, or they could land in the wrong entry.
  pressKey(s.window, XK_Return);
  ASSERT_TRUE(waitFor([&] { return password.is_focus(); }));
  // An empty password submits nothing and shows nothing.
  pressKey(s.window, XK_Return);
  settle(100);
  EXPECT_FALSE(answer->done);
  EXPECT_EQ(s.dialogs(), 1u);
  // The blanks around the password must come through in the answer, whereas the name has become
  // "admin" plus the typed "2".
  type(s.window, " pw ");
  pressKey(s.window, XK_Return);
  ASSERT_TRUE(waitFor([&] { return answer->done; }));
  // The value is wrapped twice: the outer layer is the collected result, the inner one is empty
  // when the dialog was left without credentials.
  ASSERT_TRUE(answer->value->has_value());
  EXPECT_EQ(**answer->value, (Credentials{{"username", "admin2"}, {"password", " pw "}}));
  EXPECT_EQ(s.dialogs(), 0u);
}

TEST(AuthRetryDialog, TheEyeShowsAndHidesThePassword) {
  TestScreen s;
  auto answer = collect(AuthRetryDialog::show(*s.page, desktop("Desk"), "u"));
  // The concrete type is needed to read obscurePassword(), which is compared with what the entry
  // itself shows.
  auto& d = dynamic_cast<AuthRetryDialog&>(s.waitForDialog());
  auto& password = named<Gtk::Entry>(d, "auth-retry-password");
  // The area is given in the entry's own coordinates, as clickAt() needs it. A width of zero would
  // put the click on the text instead of the eye, hence the assertion before it.
  auto icon = password.get_icon_area(Gtk::ENTRY_ICON_SECONDARY);
  ASSERT_GT(icon.get_width(), 0);
  clickAt(password, icon.get_x() + icon.get_width() / 2, icon.get_y() + icon.get_height() / 2);
  ASSERT_TRUE(waitFor([&] { return !d.obscurePassword(); }));
  EXPECT_TRUE(password.get_visibility());
  clickAt(password, icon.get_x() + icon.get_width() / 2, icon.get_y() + icon.get_height() / 2);
  ASSERT_TRUE(waitFor([&] { return d.obscurePassword(); }));
  EXPECT_FALSE(password.get_visibility());
}

TEST(AuthRetryDialog, CancelAndEscapeAnswerNothingEvenWhenFilled) {
  TestScreen s;
  // Both ways out run on the same screen, so the second round also depends on the first having
  // closed its dialog completely.
  for (bool byKey : {false, true}) {
    SCOPED_TRACE(byKey ? "Escape" : "Cancel");
    auto answer = collect(AuthRetryDialog::show(*s.page, desktop("Desk"), "u"));
    Gtk::Widget& d = s.waitForDialog();
    // With name and password both filled the input could be submitted, so an empty answer can only
    // come from the way the dialog was left.
    typeInto(s.window, named<Gtk::Entry>(d, "auth-retry-password"), "secret");
    if (byKey)
      pressKey(s.window, XK_Escape);
    else
      click(named<Gtk::Button>(d, "auth-retry-cancel"));
    ASSERT_TRUE(waitFor([&] { return answer->done; }));
    // Leaving still completes the answer, so a caller that waits for it is released, but with no
    // credentials inside.
    EXPECT_FALSE(answer->value->has_value());
    EXPECT_EQ(s.dialogs(), 0u);
  }
}

TEST(AuthRetryDialog, ChineseAndArabic) {
  {
    TestScreen s(1920, 1080, "zh");
    auto answer = collect(AuthRetryDialog::show(*s.page, desktop("办公桌面"), "张三"));
    Gtk::Widget& d = s.waitForDialog();
    EXPECT_EQ(named<Gtk::Button>(d, "auth-retry-cancel").get_label(), "取消");
    s.screenshot("auth_retry_zh");
  }
  {
    // Set before the screen is built, so that its widgets take the direction from the start. This
    // is a setting of the whole process.
    Gtk::Widget::set_default_direction(Gtk::TEXT_DIR_RTL);
    TestScreen s(1920, 1080, "ar");
    auto answer = collect(AuthRetryDialog::show(*s.page, desktop("مكتب"), "user"));
    Gtk::Widget& d = s.waitForDialog();
    // Right to left: the primary button stands left of Cancel.
    EXPECT_GT(named<Gtk::Button>(d, "auth-retry-cancel").get_allocation().get_x(),
              named<Gtk::Button>(d, "auth-retry-reconnect").get_allocation().get_x());
    s.screenshot("auth_retry_ar");
    // Put back because later tests in the same process expect left to right, such as the
    // comparison of the button positions in English.
    Gtk::Widget::set_default_direction(Gtk::TEXT_DIR_LTR);
  }
}

}  // namespace
