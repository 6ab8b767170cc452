// The sign-in card and the privacy decision as a user sees them, in Chinese
// and English, at the design size and on a small screen: saved as pictures
// under build/screenshots/login, and checked for texts that do not fit.

#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/textview.h>
#include <line_breaks.h>
#include <orvik_sdk/api/config.h>

#include "login_support.h"
#include "orvik/pages/login/login_page.h"
#include "orvik/pages/privacy_policy_page.h"

using namespace logintest;

namespace {

// Labels under w that are shown and cut short.
std::vector<std::string> cutLabels(Gtk::Widget& w) {
  std::vector<std::string> out;
  if (auto* l = dynamic_cast<Gtk::Label*>(&w); l && onScreen(*l)) {
    if (pango_layout_is_ellipsized(const_cast<PangoLayout*>(l->get_layout()->gobj())) ||
        pango_layout_is_wrapped(const_cast<PangoLayout*>(l->get_layout()->gobj())))
      out.push_back(l->get_text());
  }
  if (auto* c = dynamic_cast<Gtk::Container*>(&w))
    for (auto* child : c->get_children()) {
      auto more = cutLabels(*child);
      out.insert(out.end(), more.begin(), more.end());
    }
  return out;
}

// w lies wholly inside outer.
void expectInside(Gtk::Widget& w, Gtk::Widget& outer, const std::string& what) {
  int x = 0, y = 0;
  w.translate_coordinates(outer, 0, 0, x, y);
  EXPECT_GE(x, 0) << what;
  EXPECT_GE(y, 0) << what;
  EXPECT_LE(x + w.get_allocated_width(), outer.get_allocated_width()) << what;
  EXPECT_LE(y + w.get_allocated_height(), outer.get_allocated_height()) << what;
}

struct Shot {
  const char* language;
  int width, height;
  std::string suffix() const {
    return std::string(language) + "_" + std::to_string(width) + "x" + std::to_string(height);
  }
};

class Screenshots : public testing::TestWithParam<Shot> {};

TEST_P(Screenshots, TheLoginCard) {
  const Shot& s = GetParam();
  resetAll(/*privacyAccepted=*/true);
  App app(s.width, s.height, s.language);
  app.waitForLoginPage();
  auto& card = app.named<Gtk::Widget>("login-card");
  expectInside(card, app.window, "the card");
  for (const char* name : {"login-username", "login-password", "login-checks", "login-button", "login-links"})
    expectInside(app.named<Gtk::Widget>(name), card, name);
  EXPECT_EQ(cutLabels(card), std::vector<std::string>{}) << "texts cut or wrapped";
  app.screenshot("login_card_" + s.suffix());

  // The thin client's rows, opened.
  orvik_sdk::configSetBool("thin_mode", true);
  App thin(s.width, s.height, s.language);
  thin.waitForLoginPage();
  click(thin.named<Gtk::Button>("login-thin-toggle"));
  auto& thinCard = thin.named<Gtk::Widget>("login-card");
  for (const char* name : {"login-thin-row", "login-thin-row2"})
    expectInside(thin.named<Gtk::Widget>(name), thinCard, name);
  thin.screenshot("login_thin_" + s.suffix());
}

TEST_P(Screenshots, ThePrivacyDecision) {
  const Shot& s = GetParam();
  resetAll(/*privacyAccepted=*/false);
  App app(s.width, s.height, s.language);
  app.waitForLoginPage();
  auto& dialog = app.waitForDialog();
  expectInside(dialog, app.window, "the panel");
  for (const char* name : {"privacy-caption", "privacy-agree", "privacy-disagree"})
    EXPECT_EQ(cutLabels(named<Gtk::Widget>(dialog, name)), std::vector<std::string>{}) << name;
  app.screenshot("privacy_" + s.suffix());
  // The policy's lines break between words.
  auto& policy = named<Gtk::TextView>(dialog, "privacy-text");
  EXPECT_EQ(testsupport::lineBreakFaults(policy, testsupport::screenWords()), std::vector<std::string>{});

  // The reading form, as the registration and the settings open it.
  app.host()->dismissAll();
  (void)orvik::PrivacyPolicyPage::showForReading(*app.loginPage());
  auto& reading = app.waitForDialog();
  expectInside(reading, app.window, "the reading panel");
  EXPECT_EQ(cutLabels(named<Gtk::Widget>(reading, "privacy-caption")), std::vector<std::string>{});
  app.screenshot("privacy_reading_" + s.suffix());

}

// A widget's height as drawn: its allocation holds its style's margins too.
int heightWithoutMargins(Gtk::Widget& w) {
  auto style = w.get_style_context();
  auto m = style->get_margin(style->get_state());
  return w.get_allocated_height() - m.get_top() - m.get_bottom();
}

// The sign-in card in design pixels (the card grows with a screen larger
// than the design size, by the smaller of its two factors): 291 wide, its
// button 42 high; the privacy panel 500 x 600 logical pixels.
TEST(DesignSizes, TheLoginCardAndThePrivacyPanel) {
  struct Case {
    int width, height;
    double factor;
  };
  for (const Case& c : {Case{1920, 1080, 1.0}, Case{2880, 1620, 1.5}, Case{1024, 768, 1.0}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    resetAll(/*privacyAccepted=*/false);
    App app(c.width, c.height, "en");
    app.waitForLoginPage();
    auto& panel = app.waitForDialog();
    EXPECT_EQ(panel.get_allocated_width(), 500);
    EXPECT_EQ(panel.get_allocated_height(), 600);
    app.host()->dismissAll();
    settle(50);
    auto design = [&](int px) { return px / c.factor; };
    EXPECT_NEAR(design(app.named<Gtk::Widget>("login-card").get_allocated_width()), 291, 1);
    for (const char* name : {"login-button", "login-username", "login-password"})
      EXPECT_NEAR(design(heightWithoutMargins(app.named<Gtk::Widget>(name))), 42, 1) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Screenshots,
                         testing::Values(Shot{"zh", 1920, 1080}, Shot{"en", 1920, 1080}, Shot{"ja", 1920, 1080},
                                         Shot{"ar", 1920, 1080}, Shot{"zh", 1024, 768}, Shot{"en", 1024, 768},
                                         Shot{"ja", 1024, 768}, Shot{"ar", 1024, 768}),
                         [](const auto& info) { return info.param.suffix(); });

}  // namespace
