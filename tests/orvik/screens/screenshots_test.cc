// Pictures of the dialogs as a user sees them, in Simplified Chinese and
// English, on a large and a small window, for people to look at. Each also
// checks that nothing of the dialog falls outside the window, and that its
// wrapped lines break between words with no character left alone.

#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/stylecontext.h>
#include <line_breaks.h>

#include "orvik/components/app_footer.h"
#include "orvik/components/loading_widget.h"
#include "orvik/components/qr_code_dialog.h"
#include "orvik/pages/register_page.h"
#include "orvik/utils/dialog_utils.h"
#include "screens_support.h"

using namespace screens;

namespace {

struct Size {
  int width, height;
};

std::string suffix(const std::string& language, Size size) {
  return language + "-" + std::to_string(size.width) + "x" + std::to_string(size.height);
}

void expectInside(TestScreen& s, Gtk::Widget& w, Size size) {
  settle(100);
  int x = 0, y = 0;
  ASSERT_TRUE(w.translate_coordinates(s.window, 0, 0, x, y));
  auto a = w.get_allocation();
  EXPECT_GE(x, 0);
  EXPECT_GE(y, 0);
  EXPECT_LE(x + a.get_width(), size.width);
  EXPECT_LE(y + a.get_height(), size.height);
}

void expectWordsWhole(Gtk::Widget& w) {
  EXPECT_EQ(testsupport::lineBreakFaults(w, testsupport::screenWords()), std::vector<std::string>{});
}

class Screenshots : public testing::TestWithParam<std::tuple<std::string, Size>> {
 protected:
  void SetUp() override { resetServer(); }
  std::string language() const { return std::get<0>(GetParam()); }
  Size size() const { return std::get<1>(GetParam()); }
};

TEST_P(Screenshots, QrDialogPendingScannedExpired) {
  TestScreen s(size().width, size().height, language());
  auto* footer = Gtk::make_managed<orvik::AppFooter>();
  s.page->pack_end(*footer, false, false);
  footer->show();
  auto closed = collect(orvik::QrCodeDialog::show(*s.page, [](const std::string&, const std::string&) {}));
  ASSERT_TRUE(waitFor([&] { return dynamic_cast<orvik::QrCodeDialog*>(s.topDialog()); }));
  auto& qr = dynamic_cast<orvik::QrCodeDialog&>(*s.topDialog());
  ASSERT_TRUE(waitFor([&] { return !qr.isLoading() && qr.sessionId(); }));
  const std::string id = *qr.sessionId();
  expectInside(s, qr, size());
  expectWordsWhole(qr);
  s.screenshot("qr-pending-" + suffix(language(), size()));

  dev().ctl("POST", "/control/qr/" + id + "/scan");
  ASSERT_TRUE(waitFor([&] { return qr.status() == orvik::QrStatus::scanned; }, 10000));
  expectInside(s, qr, size());
  expectWordsWhole(qr);
  s.screenshot("qr-scanned-" + suffix(language(), size()));

  dev().ctl("POST", "/control/qr/" + id + "/expire");
  ASSERT_TRUE(waitFor([&] { return qr.status() == orvik::QrStatus::expired; }, 10000));
  expectInside(s, qr, size());
  expectWordsWhole(qr);
  s.screenshot("qr-expired-" + suffix(language(), size()));
}

TEST_P(Screenshots, RegistrationDialog) {
  TestScreen s(size().width, size().height, language());
  auto closed = collect(orvik::RegisterPage::show(*s.page));
  ASSERT_TRUE(waitFor([&] { return dynamic_cast<orvik::RegisterPage*>(s.topDialog()); }));
  auto& form = dynamic_cast<orvik::RegisterPage&>(*s.topDialog());
  ASSERT_TRUE(waitFor([&] { return !form.isLoadingDomains(); }));
  expectInside(s, form, size());
  expectWordsWhole(form);
  s.screenshot("register-" + suffix(language(), size()));

  // The same with every field refused, the longest the form gets.
  click(named<Gtk::Widget>(form, "register-submit"));
  settle(100);
  expectInside(s, form, size());
  expectWordsWhole(form);
  s.screenshot("register-errors-" + suffix(language(), size()));
}

TEST_P(Screenshots, MessageDialogAndBusyOverlay) {
  TestScreen s(size().width, size().height, language());
  auto confirm = collect(orvik::DialogUtils::showConfirm(*s.page, s.l10n->confirmLogout(), s.l10n->logout()));
  s.waitForDialog();
  expectInside(s, *s.topDialog(), size());
  expectWordsWhole(*s.topDialog());
  s.screenshot("confirm-" + suffix(language(), size()));
  s.host()->dismissAll();

  auto* loading = Gtk::make_managed<orvik::LoadingWidget>(s.l10n->gettingVmConfig());
  dynamic_cast<Gtk::Overlay*>(s.page->get_parent())->add_overlay(*loading);
  loading->show();
  s.screenshot("loading-" + suffix(language(), size()));
  expectWordsWhole(*loading);
}

// A widget's height as drawn: its allocation holds its style's margins too.
int heightWithoutMargins(Gtk::Widget& w) {
  auto style = w.get_style_context();
  auto m = style->get_margin(style->get_state());
  return w.get_allocated_height() - m.get_top() - m.get_bottom();
}

// The dialogs' sizes in design pixels (what a screen larger than the design
// size multiplies by the smaller of its two factors) against the design:
// the QR dialog 320 wide with its 200 x 200 code, the registration card 291
// wide and at most 600 high, its fields and button 42 high.
TEST(DesignSizes, TheQrDialogAndTheRegistrationCard) {
  resetServer();
  struct Case {
    int width, height;
    double factor;
  };
  for (const Case& c : {Case{1920, 1080, 1.0}, Case{2880, 1620, 1.5}, Case{1024, 768, 1.0}, Case{800, 600, 1.0}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    TestScreen s(c.width, c.height, "en");
    auto design = [&](int px) { return px / c.factor; };
    auto qrClosed = collect(orvik::QrCodeDialog::show(*s.page, [](const std::string&, const std::string&) {}));
    ASSERT_TRUE(waitFor([&] { return dynamic_cast<orvik::QrCodeDialog*>(s.topDialog()); }));
    auto& qr = dynamic_cast<orvik::QrCodeDialog&>(*s.topDialog());
    ASSERT_TRUE(waitFor([&] { return !qr.isLoading() && qr.sessionId(); }));
    settle(100);
    EXPECT_NEAR(design(qr.get_allocated_width()), 320, 1);
    auto& area = named<Gtk::Widget>(qr, "qr-area");
    EXPECT_NEAR(design(area.get_allocated_width()), 200, 1);
    EXPECT_NEAR(design(area.get_allocated_height()), 200, 1);
    s.host()->dismissAll();

    auto formClosed = collect(orvik::RegisterPage::show(*s.page));
    ASSERT_TRUE(waitFor([&] { return dynamic_cast<orvik::RegisterPage*>(s.topDialog()); }));
    auto& form = dynamic_cast<orvik::RegisterPage&>(*s.topDialog());
    ASSERT_TRUE(waitFor([&] { return !form.isLoadingDomains(); }));
    // Every field refused: the form at its longest. (Pressed from code: on
    // the largest window the button lies beyond the X screen's edge.)
    named<Gtk::Button>(form, "register-submit").clicked();
    settle(100);
    EXPECT_NEAR(design(form.get_allocated_width()), 291, 1);
    EXPECT_LE(design(form.get_allocated_height()), 600 + 1);
    int top = 0, left = 0;
    form.translate_coordinates(s.window, 0, 0, left, top);
    EXPECT_GE(c.height - (top + form.get_allocated_height()), 36) << "clear of a footer along the bottom";
    for (const char* name : {"register-nickname", "register-username", "register-domain", "register-submit"})
      EXPECT_NEAR(design(heightWithoutMargins(named<Gtk::Widget>(form, name))), 42, 1) << name;
    s.host()->dismissAll();
  }
}

INSTANTIATE_TEST_SUITE_P(Shots, Screenshots,
                         testing::Combine(testing::Values(std::string("zh"), std::string("en"), std::string("ja"),
                                                          std::string("ar")),
                                          testing::Values(Size{1920, 1080}, Size{1024, 768})),
                         [](const testing::TestParamInfo<std::tuple<std::string, Size>>& info) {
                           return suffix(std::get<0>(info.param), std::get<1>(info.param)).replace(2, 1, "_");
                         });

}  // namespace
