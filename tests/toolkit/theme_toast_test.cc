/*
 * Checks the application theme and the toast messages on real windows. The theme tests apply the
 * theme, show widgets and read back what GTK resolved or what an entry holds after real key
 * presses. The toast tests share the Screen fixture, whose overlay carries the toast host;
 * messages are sent through a widget, which leads to the host above it. Much of this happens in
 * the main loop, so the tests run it until a condition holds before they check the result.
 */
#include <gtest/gtest.h>
#include <X11/keysym.h>
#include <gtkmm/box.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/entry.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/window.h>
#include <toolkit/main_loop.h>
#include <toolkit/modal.h>
#include <toolkit/theme.h>
#include <toolkit/toast.h>

#include "ui_support.h"
#include "xtest_input.h"

using namespace toolkit;

namespace {

// Uses the widget's current state, so hover or focus can change the answer. The colour belongs to
// the GValue; passing true copies it, which keeps it valid after the unset.
Gdk::RGBA colorOf(Gtk::Widget& w, const char* property) {
  GValue v = G_VALUE_INIT;
  gtk_style_context_get_property(w.get_style_context()->gobj(), property, static_cast<GtkStateFlags>(w.get_style_context()->get_state()), &v);
  Gdk::RGBA c(static_cast<GdkRGBA*>(g_value_get_boxed(&v)), true);
  g_value_unset(&v);
  return c;
}

TEST(Theme, FontFamilyListsTheFallbacksInOrder) {
  // Eleven named fonts plus the generic sans-serif, which stays unquoted because quotes would turn
  // the CSS keyword into a font name.
  EXPECT_EQ(theme::fontFallbacks().size(), 12u);
  EXPECT_EQ(theme::fontFamilyCss(),
            "\"Noto Sans CJK SC\", \"Noto Sans CJK\", \"Source Han Sans SC\", \"Source Han Sans CN\", "
            "\"WenQuanYi Micro Hei\", \"WenQuanYi Zen Hei\", \"Droid Sans Fallback\", \"AR PL UMing CN\", "
            "\"AR PL UKai CN\", \"STSong\", \"SimSun\", sans-serif");
  EXPECT_EQ(theme::cssColor(theme::kAccentColor), "rgba(52,104,239,1)");
  // The top byte is alpha: 0x8A is 138, and 138 / 255 rounds to 0.541.
  EXPECT_EQ(theme::cssColor(0x8A000000), "rgba(0,0,0,0.541)");
}

TEST(Theme, AOneLineFieldKeepsTheFirstLineOfWhatIsPastedIntoIt) {
  theme::apply();
  Gtk::Window window;
  Gtk::Entry entry;
  window.add(entry);
  uitest::showWindow(window, 300, 60);
  struct Case {
    const char* pasted;
    const char* kept;
  };
  // Empty lines at the start are skipped, but spaces within the kept line stay. "\r\n", "\n" and a
  // lone "\r" each end a line, and text made of line ends alone leaves the field empty.
  for (const Case& c : {Case{"alice\n", "alice"}, Case{"\r\n  bob smith\r\nsecond line\n", "  bob smith"},
                        Case{"one\rtwo", "one"}, Case{"\n\n", ""}, Case{"plain", "plain"}}) {
    SCOPED_TRACE(c.pasted);
    entry.set_text("");
    entry.grab_focus();
    Gtk::Clipboard::get()->set_text(c.pasted);
    runLoopFor(20);
    // Ctrl+V, as a user pastes.
    testsupport::pressKey(window, XK_v, false, true, {.afterFocusMs = 20, .afterKeyMs = 80});
    ASSERT_TRUE(runLoopUntil([&] { return entry.get_text() == c.kept; }, 1000)) << "got \"" << entry.get_text() << "\"";
  }
  // Text set by code is cut in the same way as pasted text.
  entry.set_text("set\nby code");
  EXPECT_EQ(entry.get_text(), "set");
  EXPECT_EQ(theme::oneLine("a\nb"), "a");
}

TEST(Theme, AHintTooWideForItsFieldIsDrawnSmallerNotCutAndTypedTextIsNot) {
  theme::apply();
  Gtk::Window window;
  Gtk::Entry entry;
  // Lets the entry be narrower than its hint, so that the hint has to shrink to fit.
  entry.set_width_chars(1);
  entry.set_placeholder_text("パスワードをもう一度入力してください");
  window.add(entry);
  uitest::showWindow(window, 240, 40);
  // No attribute list, or a list without a scale, means full size and reads as 1.
  auto scale = [&]() -> double {
    PangoAttrList* attrs = gtk_entry_get_attributes(entry.gobj());
    if (!attrs) return 1;
    PangoAttrIterator* it = pango_attr_list_get_iterator(attrs);
    auto* a = reinterpret_cast<PangoAttrFloat*>(pango_attr_iterator_get(it, PANGO_ATTR_SCALE));
    const double value = a ? a->value : 1;
    pango_attr_iterator_destroy(it);
    return value;
  };
  ASSERT_TRUE(runLoopUntil([&] { return scale() < 1; }, 1000)) << "the hint keeps its size";
  GdkRectangle area{};
  gtk_entry_get_text_area(entry.gobj(), &area);
  // Measures the hint in a layout of its own with the same scale, since the entry does not tell
  // how wide its hint is drawn. The attribute list takes over the attribute, and the layout keeps
  // its own reference to the list, hence the unref.
  auto layout = entry.create_pango_layout(entry.get_placeholder_text());
  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, pango_attr_scale_new(scale()));
  pango_layout_set_attributes(layout->gobj(), attrs);
  pango_attr_list_unref(attrs);
  int width = 0, height = 0;
  layout->get_pixel_size(width, height);
  EXPECT_LE(width, area.width) << "the hint fits its field";
  entry.set_text("typed");
  EXPECT_TRUE(runLoopUntil([&] { return scale() == 1; }, 1000)) << "typed text keeps its size";
}

TEST(Theme, PrimaryButtonsAndBusyIndicatorsUseTheAccent) {
  theme::apply();
  theme::apply();  // again: no second provider
  Gtk::Window window;
  Gtk::Box box(Gtk::ORIENTATION_VERTICAL);
  Gtk::Button primary("Login"), plain("Cancel");
  Gtk::Spinner busy;
  Gtk::Label text("文字");
  primary.get_style_context()->add_class(theme::kPrimaryButtonClass);
  busy.get_style_context()->add_class(theme::kBusyIndicatorClass);
  box.add(primary);
  box.add(plain);
  box.add(busy);
  box.add(text);
  window.add(box);
  uitest::showWindow(window, 300, 200);

  auto accent = theme::rgba(theme::kAccentColor);
  EXPECT_EQ(colorOf(primary, "background-color"), accent);
  EXPECT_NE(colorOf(plain, "background-color"), accent);
  // A spinner is painted in its foreground colour, so this reads "color" where the buttons use
  // "background-color".
  EXPECT_EQ(colorOf(busy, "color"), accent);

  auto family = text.get_style_context()->get_font().get_family();
  // The resolved family is a list; its first 16 characters are exactly the preferred font's name.
  EXPECT_EQ(family.substr(0, 16), "Noto Sans CJK SC");
}

// A window with one button under an overlay. The button and the overlay are managed, so their
// containers delete them. The click handler holds this, so the object has to stay where it was
// built.
struct Screen {
  Gtk::Window window;
  Gtk::Overlay* overlay = Gtk::make_managed<Gtk::Overlay>();
  Gtk::Button* button = Gtk::make_managed<Gtk::Button>("below");
  int clicks = 0;
  Screen() {
    button->signal_clicked().connect([this] { ++clicks; });
    overlay->add(*button);
    window.add(*overlay);
    ToastHost::install(*overlay);
    uitest::showWindow(window, 500, 300);
  }
};

TEST(Toast, MessagesShowInTurnForTheirTimeWithoutTakingInput) {
  Screen s;
  auto host = ToastHost::of(*s.button);
  // The braces give the strip's colour and how long it shows. At 150 the message outlasts the
  // settle(20) below, so the first is still up when checked.
  showToast(*s.button, "Upload Failed", {0xFFF44336, 150});
  showToast(*s.button, "Download Failed", {0xFFF44336, 150});
  uitest::settle(20);
  EXPECT_EQ(host->currentText(), "Upload Failed");
  // The message on display is not counted as waiting.
  EXPECT_EQ(host->waiting(), 1u) << "the second waits its turn";

  // The strip lies over the bottom of the button; a click there gets through.
  auto a = s.button->get_allocation();
  uitest::clickAt(*s.button, a.get_width() / 2, a.get_height() - 10);
  EXPECT_EQ(s.clicks, 1);

  // The second message appears without another call once the first has had its time, and the strip
  // empties after it.
  ASSERT_TRUE(runLoopUntil([&] { return host->currentText() == "Download Failed"; }, 1000));
  ASSERT_TRUE(runLoopUntil([&] { return host->currentText().empty(); }, 1000));
  EXPECT_EQ(host->waiting(), 0u);
}

TEST(Toast, StaysAboveADialogOpenedAfterIt) {
  Screen s;
  ModalHost::install(*s.overlay);
  // Long enough to be still showing when the dialog opens, which is the case under test.
  showToast(*s.button, "Copied", {0xFF323232, 2000});
  (void)showDialog<void>(*s.button, [](DialogHandle<>) { return Gtk::make_managed<Gtk::Label>("dialog"); });
  uitest::settle(20);
  auto children = s.overlay->get_children();
  // The button, the toast strip and the dialog's layer. An overlay draws later children above
  // earlier ones, so the last child is the top layer.
  ASSERT_GE(children.size(), 3u);
  EXPECT_TRUE(g_object_get_data(G_OBJECT(children.back()->gobj()), kToastStripKey)) << "the strip is the top layer";
  // Ends the message at once instead of waiting out its time.
  ToastHost::of(*s.button)->clear();
  EXPECT_TRUE(ToastHost::of(*s.button)->currentText().empty());
}

TEST(Toast, ALooseWidgetDropsTheMessage) {
  // The label has no parent and so no host above it. ToastHost::of() answers null there, which its
  // callers have to expect.
  Gtk::Label loose("nowhere");
  showToast(loose, "lost");  // logged, nothing else
  EXPECT_EQ(ToastHost::of(loose), nullptr);
}

}  // namespace
