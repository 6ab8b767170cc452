// The privacy dialogs over the sign-in screen: the decision that only its
// buttons close, the reading form, the text's language, copying it, and the
// panel's size against the window's edges.

#include <X11/keysym.h>
#include <gtkmm/button.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/label.h>
#include <gtkmm/textview.h>
#include <toolkit/text_script.h>

#include "login_support.h"
#include "orvik/pages/login/login_page.h"
#include "orvik/pages/privacy_policy_page.h"
#include "orvik/services/config_service.h"

using namespace logintest;
using orvik::PrivacyPolicyPage;

namespace {

// SetUp runs before each test body, so every test starts with the policy accepted and the only
// dialogs are those it opens itself. The test of the screen's own decision dialog resets a second
// time to undo this.
class Privacy : public testing::Test {
 protected:
  // Accepted already, so the screen opens no dialog of its own.
  void SetUp() override { resetAll(/*privacyAccepted=*/true); }

  // Gives the policy's title, which is the text up to the first line break, or the whole text if
  // there is none. Word joiners are invisible, so they are taken out first: with one left in, a
  // title that looks right would still differ from the plain literal.
  static std::string firstLine(Gtk::Widget& dialog) {
    auto text = toolkit::withoutWordJoiners(named<Gtk::TextView>(dialog, "privacy-text").get_buffer()->get_text()).raw();
    return text.substr(0, text.find('\n'));
  }
};

// Runs one round for each button in the same app. A tap outside has to leave the dialog standing,
// then the button has to close it, and only the agree round may have called the callback.
TEST_F(Privacy, TheDecisionClosesOnlyByItsButtons) {
  App app;
  auto& page = app.waitForLoginPage();
  struct Case {
    const char* button;
    bool expectAgreed;
  };
  for (const Case& c : {Case{"privacy-disagree", false}, Case{"privacy-agree", true}}) {
    SCOPED_TRACE(c.button);
    // Fresh flags for each round, written by the callbacks through references. The wait for closed
    // further down keeps them in scope until the dialog's future has completed.
    bool agreed = false, goneFirst = false;
    bool closed = false;
    orvik::showPrivacyPolicyDialog(page, [&] {
      agreed = true;
      // Samples the dialog count from inside the callback, the one moment that shows whether the
      // dialog had already gone. After disagree it stays false and is not looked at.
      goneFirst = app.dialogs() == 0;
    }).then([&](toolkit::Future<void>) { closed = true; });
    auto& dialog = app.waitForDialog();
    EXPECT_EQ(find(dialog, "privacy-close"), nullptr) << "no close control";
    EXPECT_EQ(textOf(named<Gtk::Widget>(dialog, "privacy-caption")), "Privacy");
    app.tapOutside();
    EXPECT_EQ(app.dialogs(), 1u);
    click(named<Gtk::Button>(dialog, c.button));
    // The future, not the dialog count, is waited for: once it completes, the dialog must be gone
    // and any agreement already reported, so the checks below need no waits of their own.
    ASSERT_TRUE(waitFor([&] { return closed; }));
    EXPECT_EQ(app.dialogs(), 0u);
    EXPECT_EQ(agreed, c.expectAgreed);
    if (c.expectAgreed) {
      EXPECT_TRUE(goneFirst) << "onAgree runs after the dialog has gone";
    }
  }
}

TEST_F(Privacy, TheReadingFormHasACloseControlAndNoDecision) {
  App app;
  auto& page = app.waitForLoginPage();
  (void)PrivacyPolicyPage::showForReading(page);
  // A pointer, because the test opens a second dialog later and points this at it; a reference
  // could not be moved on.
  auto* dialog = &app.waitForDialog();
  EXPECT_EQ(find(*dialog, "privacy-agree"), nullptr);
  EXPECT_EQ(find(*dialog, "privacy-disagree"), nullptr);
  app.tapOutside();
  // The first dialog has to be gone before the next is opened, or the wait for one dialog could be
  // met by the old one.
  ASSERT_TRUE(waitFor([&] { return app.dialogs() == 0; })) << "a tap outside closes it";

  (void)PrivacyPolicyPage::showForReading(page);
  dialog = &app.waitForDialog();
  auto& close = named<Gtk::Button>(*dialog, "privacy-close");
  EXPECT_EQ(textOf(close), "×");
  click(close);
  EXPECT_TRUE(waitFor([&] { return app.dialogs() == 0; }));
}

// Caption and text follow different rules. The caption is translated for each language, while the
// text has two forms: zh_TW gets a caption in traditional characters over the same simplified text
// as zh, and ja gets a Japanese caption over the English text.
TEST_F(Privacy, TheTextIsChineseForChineseOnly) {
  struct Case {
    const char* language;
    const char* caption;
    const char* title;
  };
  const Case cases[] = {
      {"zh", "隐私政策", "ORVIK云桌面软件 隐私政策"},
      {"zh_TW", "隱私權政策", "ORVIK云桌面软件 隐私政策"},  // the Chinese text is in simplified characters
      {"ja", "プライバシー", "ORVIK Cloud Desktop Software Privacy Policy"},
      {"de", nullptr, "ORVIK Cloud Desktop Software Privacy Policy"},
      {"en", "Privacy", "ORVIK Cloud Desktop Software Privacy Policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    // The language is set when the app is built, so each case needs an app of its own.
    App app(1920, 1080, c.language);
    auto& page = app.waitForLoginPage();
    (void)PrivacyPolicyPage::showForReading(page);
    auto& dialog = app.waitForDialog();
    EXPECT_EQ(firstLine(dialog), c.title);
    // A null caption, as for de, leaves the caption unchecked and tests the title alone.
    if (c.caption) {
      EXPECT_EQ(textOf(named<Gtk::Widget>(dialog, "privacy-caption")), c.caption);
    }
  }
}

TEST_F(Privacy, TheTextCanBeSelectedAndCopied) {
  App app;
  auto& page = app.waitForLoginPage();
  // Both forms are opened in one app, so each round ends by dismissing all dialogs; otherwise the
  // second round could find the first round's dialog.
  for (bool decision : {false, true}) {
    SCOPED_TRACE(decision ? "decision" : "reading");
    if (decision)
      (void)orvik::showPrivacyPolicyDialog(page, [] {});
    else
      (void)PrivacyPolicyPage::showForReading(page);
    auto& dialog = app.waitForDialog();
    // Emptied first, so that text copied in the round before cannot make this one pass.
    Gtk::Clipboard::get()->set_text("");
    // The click puts the key focus in the text; Ctrl+A and Ctrl+C then go through the same key
    // handling a user's would.
    click(named<Gtk::TextView>(dialog, "privacy-text"));
    pressKey(app.window, GDK_KEY_a, false, true);
    pressKey(app.window, GDK_KEY_c, false, true);
    std::string copied = Gtk::Clipboard::get()->wait_for_text();
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // copy begins with the title line. The heading checked next stands further on and shows that
    // more than the opening was copied.
    EXPECT_EQ(copied.rfind("ORVIK Cloud Desktop Software Privacy Policy\n", 0), 0u) << copied.substr(0, 80);
    EXPECT_NE(copied.find("10. Account Management"), std::string::npos);
    app.host()->dismissAll();
  }
}

TEST_F(Privacy, ThePanelKeepsItsSizeOrGivesWayToTheWindowsEdges) {
  struct Case {
    int width, height;
  };
  // 800 x 600 is the smallest window the runner allows: there the panel is
  // lower than it would be.
  for (const Case& c : {Case{1920, 1080}, Case{1024, 768}, Case{800, 600}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    App app(c.width, c.height);
    auto& page = app.waitForLoginPage();
    (void)orvik::showPrivacyPolicyDialog(page, [] {});
    auto& dialog = app.waitForDialog();
    auto a = dialog.get_allocation();
    int x = 0, y = 0;
    // The allocation's own x and y need not be relative to the window, so the panel's top left
    // corner is converted to window coordinates before it is held against the gaps.
    dialog.translate_coordinates(app.window, 0, 0, x, y);
    // The panel has its fixed size unless the window, less a gap on both sides, is smaller; then
    // it takes what is left. Width and height are decided separately, so one may shrink while the
    // other does not.
    EXPECT_EQ(a.get_width(), std::min(PrivacyPolicyPage::kPanelWidth, c.width - 2 * PrivacyPolicyPage::kSideGap));
    EXPECT_EQ(a.get_height(), std::min(PrivacyPolicyPage::kPanelHeight, c.height - 2 * PrivacyPolicyPage::kEndGap));
    EXPECT_GE(x, PrivacyPolicyPage::kSideGap);
    EXPECT_GE(y, PrivacyPolicyPage::kEndGap);
    // Both buttons stay whole and side by side.
    auto& agree = named<Gtk::Widget>(dialog, "privacy-agree");
    auto& disagree = named<Gtk::Widget>(dialog, "privacy-disagree");
    EXPECT_TRUE(onScreen(agree));
    // Agree is two shares wide plus 12 pixels: beside a disagree button of 100 it would be 212,
    // with 3 pixels either way allowed for rounding.
    EXPECT_NEAR(agree.get_allocated_width(), 2 * disagree.get_allocated_width() + 12, 3);
    int ay = 0, ax = 0;
    agree.translate_coordinates(dialog, 0, 0, ax, ay);
    // The button's lower edge, measured from the panel's top, must not pass the panel's height, or
    // a low window would cut the buttons off.
    EXPECT_LE(ay + agree.get_allocated_height(), a.get_height());
  }
}

TEST_F(Privacy, EscapeLeavesTheDecisionOpenAndClosesTheReadingForm) {
  // Has to come before the app is built: with the policy not accepted, the sign-in screen opens
  // the decision by itself.
  resetAll(/*privacyAccepted=*/false);
  App app;
  app.waitForLoginPage();
  auto& decision = app.waitForDialog();
  EXPECT_EQ(app.window.get_focus(), find(decision, "privacy-text")) << "it opens on the text, not on a decision";
  pressKey(app.window, XK_Escape);
  // Nothing should happen here, so there is no condition to wait for; the pause gives a wrong
  // close time to show.
  settle(100);
  EXPECT_EQ(app.dialogs(), 1u) << "the decision has to be made";
  // Tab, Tab, Enter: disagree, then agree and continue.
  pressKey(app.window, XK_Tab);
  EXPECT_EQ(app.window.get_focus(), find(decision, "privacy-disagree"));
  pressKey(app.window, XK_Tab);
  EXPECT_EQ(app.window.get_focus(), find(decision, "privacy-agree"));
  pressKey(app.window, XK_Return);
  ASSERT_TRUE(waitFor([&] { return app.dialogs() == 0; }));
  // Waited for separately, since the dialog going away does not by itself prove that the
  // acceptance has been stored.
  ASSERT_TRUE(waitFor([] { return orvik::ConfigService::instance().hasAcceptedPrivacyPolicy(); }));
  EXPECT_EQ(app.window.get_focus(), &app.named<Gtk::Widget>("login-username")) << "the card has the focus next";

  // The reading form over the registration: Escape takes only it away.
  click(app.named<Gtk::Button>("login-register"));
  auto& form = app.waitForDialog();
  // Gives the nickname field the focus, so that the check after the first Escape can tell whether
  // the focus came back to where it was.
  click(named<Gtk::Widget>(form, "register-nickname"));
  (void)orvik::PrivacyPolicyPage::showForReading(named<Gtk::Widget>(form, "register-nickname"));
  // The registration stays open underneath, so two dialogs are waited for; a count of one would
  // already be met by the form.
  auto& reading = app.waitForDialog(2);
  EXPECT_EQ(app.window.get_focus(), find(reading, "privacy-text"));
  pressKey(app.window, XK_Escape);
  ASSERT_TRUE(waitFor([&] { return app.dialogs() == 1; }));
  EXPECT_EQ(app.window.get_focus(), find(form, "register-nickname"));
  pressKey(app.window, XK_Escape);
  ASSERT_TRUE(waitFor([&] { return app.dialogs() == 0; }));
}

}  // namespace
