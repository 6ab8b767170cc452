// The shared message dialogs: titles, icons, buttons, what each way of
// closing them answers, and messages that are never shortened.

#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include "orvik/utils/dialog_utils.h"
#include "screens_support.h"

using namespace screens;
using orvik::DialogUtils;
using orvik::OutlineIcon;
using Shape = OutlineIcon::Shape;

namespace {

// One row of the table: how to open the dialog from a context widget, and the title, icon and
// colour it must then show.
struct Kind {
  const char* what;
  std::function<toolkit::Future<void>(Gtk::Widget&)> open;
  std::string title;
  Shape icon;
  std::uint32_t colour;
};

// Opens the dialogs one after the other on one screen. Each is closed through its OK button, and
// the count must be back at zero before the next opens, so that every lookup finds the dialog just
// opened.
TEST(MessageDialogs, TitleIconAndButtonOfEachKind) {
  TestScreen s;
  const std::uint32_t accent = 0xFF3468EF;
  const std::vector<Kind> kinds = {
      {"success without title", [](Gtk::Widget& c) { return DialogUtils::showSuccess(c, "Saved"); }, "Success",
       Shape::checkCircle, DialogUtils::kGreen},
      {"success with title", [](Gtk::Widget& c) { return DialogUtils::showSuccess(c, "Saved", std::string("保存")); },
       "保存", Shape::checkCircle, DialogUtils::kGreen},
      {"error without title", [](Gtk::Widget& c) { return DialogUtils::showError(c, "Broken"); }, "Error",
       Shape::errorCircle, DialogUtils::kRed},
      {"error titled Error", [](Gtk::Widget& c) { return DialogUtils::showError(c, "Broken", std::string("Error")); },
       "Error", Shape::errorCircle, DialogUtils::kRed},
      {"error with title",
       [](Gtk::Widget& c) { return DialogUtils::showError(c, "Broken", std::string("Login failed")); }, "Login failed", Shape::errorCircle, DialogUtils::kRed},
      {"warning", [](Gtk::Widget& c) { return DialogUtils::showWarning(c, "Careful"); }, "Warning",
       Shape::warningTriangle, DialogUtils::kOrange},
      // The information dialog is titled "Privacy" whatever it says.
      {"info", [](Gtk::Widget& c) { return DialogUtils::showInfo(c, "Settings were reset"); }, "Privacy",
       Shape::infoCircle, accent},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.what);
    // Keeps the outcome of the future in a record that can be polled, so the test can see both
    // that it is still pending and, later, that it is done.
    auto done = collect(k.open(*s.page));
    Gtk::Widget& d = s.waitForDialog();
    EXPECT_EQ(named<Gtk::Label>(d, "dialog-title").get_text(), k.title);
    auto& icon = named<OutlineIcon>(d, "dialog-icon");
    EXPECT_EQ(icon.shape(), k.icon);
    EXPECT_EQ(icon.color(), k.colour);
    EXPECT_EQ(find(d, "dialog-cancel"), nullptr) << "one button only";
    auto& ok = named<Gtk::Button>(d, "dialog-ok");
    EXPECT_EQ(ok.get_label(), "OK");
    EXPECT_TRUE(ok.get_style_context()->has_class("primary-button"));
    // Gives the dialog time to close by itself, which it must not do: the future may complete only
    // after the click.
    settle();
    EXPECT_FALSE(done->done);
    click(ok);
    ASSERT_TRUE(waitFor([&] { return done->done; }));
    EXPECT_EQ(s.dialogs(), 0u);
  }
}

// The information title and the button labels follow the screen's language, while the error title
// does not. All three are checked on one Chinese screen.
TEST(MessageDialogs, ButtonsSpeakTheScreensLanguage) {
  TestScreen s(1920, 1080, "zh");
  auto info = collect(DialogUtils::showInfo(*s.page, "设置已重置"));
  s.waitForDialog();
  // The information dialog borrows the translated word for the privacy policy as its title, even
  // though this message is about settings.
  EXPECT_EQ(named<Gtk::Label>(*s.topDialog(), "dialog-title").get_text(), "隐私政策");
  EXPECT_EQ(named<Gtk::Button>(*s.topDialog(), "dialog-ok").get_label(), "确定");
  click(named<Gtk::Button>(*s.topDialog(), "dialog-ok"));
  ASSERT_TRUE(waitFor([&] { return info->done; }));

  // The fixed titles stay English in every language.
  auto error = collect(DialogUtils::showError(*s.page, "网络错误"));
  s.waitForDialog();
  EXPECT_EQ(named<Gtk::Label>(*s.topDialog(), "dialog-title").get_text(), "Error");
  auto confirm = collect(DialogUtils::showConfirm(*s.page, "确定要退出登录吗？", "退出登录"));
  // The error dialog has not been answered and still counts, so the confirmation is the second,
  // and the top dialog is now the confirmation.
  s.waitForDialog(2);  // a second dialog opens above the first
  EXPECT_EQ(named<Gtk::Button>(*s.topDialog(), "dialog-cancel").get_label(), "取消");
}

// A message has nothing to decide, so a tap outside completes its future just as OK does. The
// confirmation below also closes that way, but there it counts as a no.
TEST(MessageDialogs, ATapOutsideClosesAMessageAsOkDoes) {
  TestScreen s;
  auto done = collect(DialogUtils::showWarning(*s.page, "Please input username"));
  s.waitForDialog();
  s.tapOutside();
  ASSERT_TRUE(waitFor([&] { return done->done; }));
  EXPECT_EQ(s.dialogs(), 0u);
}

// Goes through the three ways of closing a confirmation. Whatever is not an explicit OK has to
// answer false, so that a stray tap can never log the user out.
TEST(ConfirmDialog, TrueOnlyForOk) {
  TestScreen s;
  struct Case {
    const char* how;
    // A std::function and not a plain function pointer, because the tap outside captures the
    // screen.
    std::function<void(Gtk::Widget& dialog)> close;
    bool answer;
  };
  const std::vector<Case> cases = {
      {"ok", [](Gtk::Widget& d) { click(named<Gtk::Button>(d, "dialog-ok")); }, true},
      {"cancel", [](Gtk::Widget& d) { click(named<Gtk::Button>(d, "dialog-cancel")); }, false},
      {"tap outside", [&](Gtk::Widget&) { s.tapOutside(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    auto answer = collect(DialogUtils::showConfirm(*s.page, "Are you sure you want to logout?", "Logout"));
    Gtk::Widget& d = s.waitForDialog();
    EXPECT_EQ(named<Gtk::Label>(d, "dialog-title").get_text(), "Logout");
    EXPECT_EQ(named<OutlineIcon>(d, "dialog-icon").shape(), Shape::questionCircle);
    EXPECT_EQ(named<OutlineIcon>(d, "dialog-icon").color(), DialogUtils::kOrange);
    // Cancel stands before OK.
    auto& cancel = named<Gtk::Button>(d, "dialog-cancel");
    auto& ok = named<Gtk::Button>(d, "dialog-ok");
    // Compares the left edges, so it tests the order on the screen and not the order in which the
    // buttons were added.
    EXPECT_LT(cancel.get_allocation().get_x(), ok.get_allocation().get_x());
    c.close(d);
    ASSERT_TRUE(waitFor([&] { return answer->done; }));
    // Read only after the wait, as there is no answer before the future completes.
    EXPECT_EQ(*answer->value, c.answer);
    EXPECT_EQ(s.dialogs(), 0u);
  }
}

// Checks a long message in three ways: the label holds the full text, the layout has not cut it
// short, and the dialog that grew around it still fits in the window.
TEST(MessageDialogs, ALongMessageIsShownWholeOnSeveralLines) {
  // A small window: the dialog is narrow there, so the text needs many lines.
  TestScreen s(1024, 768);
  // The doubled backslashes put a backslash and an n into the text, not a line break, so the many
  // lines counted below come from wrapping alone.
  std::string message = "Invalid server address format\\n\\nSupported formats:";
  // Twelve rounds of 63 characters add 756, far more than a few lines of a narrow dialog can hold.
  // The END added last would be the first thing lost if the text were cut.
  for (int i = 0; i < 12; ++i) message += " the server answered something long enough to need another line";
  message += " END";
  auto done = collect(DialogUtils::showError(*s.page, message));
  s.waitForDialog();
  auto& text = named<Gtk::Label>(*s.topDialog(), "dialog-message");
  EXPECT_EQ(text.get_text(), message) << "shown unchanged, backslash-n pairs as they stand";
  auto layout = text.get_layout();
  EXPECT_FALSE(layout->is_ellipsized());
  // A lower bound only, since the exact number of lines depends on the font.
  EXPECT_GT(layout->get_line_count(), 5);
  // Every line fits in the dialog, and the dialog in the window.
  auto dialog = s.topDialog()->get_allocation();
  EXPECT_LE(text.get_allocation().get_width(), dialog.get_width());
  int x = 0, y = 0;
  // The dialog's top edge in window coordinates. Together with its height it shows that neither
  // end runs out of the 768 pixel high window.
  s.topDialog()->translate_coordinates(s.window, 0, 0, x, y);
  EXPECT_GE(y, 0);
  EXPECT_LE(y + dialog.get_height(), 768);
}

}  // namespace
