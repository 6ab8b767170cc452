// Chinese and Japanese labels that wrap: lines break between words only,
// at every width, and the text the user selects, copies or has read aloud
// is the text as given.

#include <atk/atk.h>
#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/label.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/textview.h>
#include <gtkmm/window.h>
#include <line_breaks.h>
#include <toolkit/main_loop.h>
#include <toolkit/text_script.h>
#include <toolkit/theme.h>

#include <algorithm>
#include <memory>

#include "ui_support.h"

using namespace toolkit;

namespace {

// Texts of the catalogs as the QR, registration and message dialogs show them.
const std::vector<std::string> kTexts = {
    "已扫码，请在移动设备上确认",
    "请使用已登录的移动设备扫描二维码",
    "注册成功，等待管理员审核",
    "请阅读并同意隐私政策",
    "• 您的注册申请将提交至您所在组织的管理员进行审核",
    "スキャン済み。モバイル端末で確認してください",
    "ログイン済みのモバイル端末でQRコードをスキャンしてください",
    "プライバシーポリシーをお読みのうえ、同意してください",
    "登録が完了しました。管理者の承認をお待ちください",
    "パスワードをもう一度入力してください",
};

// Lays label out at width as its parent would, and answers the faults of
// its lines there.
std::vector<std::string> faultsAt(Gtk::Label& label, int width) {
  int min = 0, nat = 0;
  label.get_preferred_width(min, nat);
  label.get_preferred_height_for_width(width, min, nat);
  Gtk::Allocation a(0, 0, width, nat);
  label.size_allocate(a);
  auto faults = testsupport::lineBreakFaults(label.get_layout()->gobj(), testsupport::screenWords());
  std::string lines;
  for (GSList* l = pango_layout_get_lines_readonly(label.get_layout()->gobj()); l; l = l->next) {
    const auto* line = static_cast<PangoLayoutLine*>(l->data);
    lines += "|" + label.get_text().raw().substr(line->start_index, line->length);
  }
  for (auto& f : faults) f += " in " + lines;
  return faults;
}

// Every width from the label's narrowest to one line, in steps of step
// pixels. Only a balanced label promises no character alone on a line, and
// only where a line holds a few words (six characters or more).
std::vector<std::string> faultsAtEveryWidth(Gtk::Label& label, int step, bool loneCharacters) {
  int min = 0, nat = 0;
  label.get_preferred_width(min, nat);
  auto probe = label.get_layout()->copy();
  probe->set_width(-1);
  int oneLine = 0, h = 0;
  probe->get_pixel_size(oneLine, h);
  pango_layout_set_attributes(probe->gobj(), nullptr);
  probe->set_text("国国国国国国");
  int sixCharacters = 0;
  probe->get_pixel_size(sixCharacters, h);
  std::vector<std::string> out;
  if (min >= oneLine) out.push_back("the label cannot wrap");
  for (int w = std::max(min, 20); w <= oneLine; w += step)
    for (const auto& f : faultsAt(label, w))
      if ((loneCharacters && w >= sixCharacters) || f.find("alone") == std::string::npos)
        out.push_back(std::to_string(w) + " px: " + f);
  return out;
}

class WrappedLabels : public testing::Test {
 protected:
  void SetUp() override {
    theme::apply();
    // A style that gives labels attributes of its own, as the client's
    // dialogs do: GTK then merges the label's attributes into the style's.
    auto css = Gtk::CssProvider::create();
    css->load_from_data("label { font-feature-settings: \"kern\"; }");
    Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    window.add(box);
    uitest::showWindow(window, 400, 300);
  }
  template <class L>
  L& add(const std::string& text) {
    auto* l = Gtk::make_managed<L>(text);
    l->set_line_wrap(true);
    l->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    l->set_max_width_chars(1);
    box.pack_start(*l, false, false);
    l->show();
    return *l;
  }
  Gtk::Window window;
  Gtk::Box box{Gtk::ORIENTATION_VERTICAL};
};

TEST_F(WrappedLabels, PangoAloneBreaksInsideWords) {
  // What the rest is measured against: the check sees the fault.
  auto& plain = add<Gtk::Label>(kTexts[0]);
  EXPECT_NE(faultsAtEveryWidth(plain, 3, false), std::vector<std::string>{});
}

TEST_F(WrappedLabels, LinesBreakBetweenWordsAtEveryWidth) {
  for (const auto& text : kTexts) {
    SCOPED_TRACE(text);
    auto& kept = add<Gtk::Label>(text);
    keepWordsWhole(kept);
    EXPECT_EQ(faultsAtEveryWidth(kept, 3, false), std::vector<std::string>{}) << "a wrapped label";
    auto& balanced = add<BalancedLabel>(text);
    EXPECT_EQ(faultsAtEveryWidth(balanced, 3, true), std::vector<std::string>{}) << "a balanced label";
  }
}

TEST_F(WrappedLabels, TheTextItselfStaysAsGiven) {
  const std::string text = "请阅读并同意隐私政策";
  auto& label = add<Gtk::Label>(text);
  // The owner's own attributes stay beside the words kept whole, and
  // letter spacing is one more.
  PangoAttrList* own = pango_attr_list_new();
  pango_attr_list_insert(own, pango_attr_line_height_new(1.5));
  gtk_label_set_attributes(label.gobj(), own);
  pango_attr_list_unref(own);
  keepWordsWhole(label);
  setLetterSpacing(label, 1);
  label.set_selectable(true);
  uitest::settle(30);

  // The label's own, or (drawn) those of its layout.
  auto kinds = [&](bool drawn = false) {
    std::vector<PangoAttrType> out;
    PangoAttrList* attrs = drawn ? pango_layout_get_attributes(gtk_label_get_layout(label.gobj()))
                                 : gtk_label_get_attributes(label.gobj());
    GSList* all = attrs ? pango_attr_list_get_attributes(attrs) : nullptr;
    for (GSList* a = all; a; a = a->next) out.push_back(static_cast<PangoAttribute*>(a->data)->klass->type);
    g_slist_free_full(all, reinterpret_cast<GDestroyNotify>(pango_attribute_destroy));
    return out;
  };
  auto count = [&](PangoAttrType t, bool drawn = false) {
    const auto k = kinds(drawn);
    return std::count(k.begin(), k.end(), t);
  };
  const long words = static_cast<long>(unbreakableWords(text).size());
  ASSERT_GT(words, 0);
  EXPECT_EQ(count(PANGO_ATTR_LINE_HEIGHT), 1);
  EXPECT_EQ(count(PANGO_ATTR_LETTER_SPACING), 1);
  EXPECT_EQ(count(PANGO_ATTR_ALLOW_BREAKS), words);
  EXPECT_EQ(count(PANGO_ATTR_ALLOW_BREAKS, /*drawn=*/true), words) << "words side by side stay apart in the layout";

  // What the user selects and copies, and what a screen reader reads.
  EXPECT_EQ(label.get_text(), text);
  label.select_region(0, -1);
  g_signal_emit_by_name(label.gobj(), "copy-clipboard");
  auto clipboard = Gtk::Clipboard::get();
  EXPECT_TRUE(runLoopUntil([&] { return clipboard->wait_for_text() == text; }, 2000)) << clipboard->wait_for_text();
  AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(label.gobj()));
  ASSERT_TRUE(ATK_IS_TEXT(accessible));
  gchar* read = atk_text_get_text(ATK_TEXT(accessible), 0, -1);
  EXPECT_EQ(std::string(read), text);
  g_free(read);

  // A later text gets its own words; the owner's attributes set later
  // keep them too.
  const std::string later = "スキャン済み。モバイル端末で確認してください";
  label.set_text(later);
  EXPECT_EQ(count(PANGO_ATTR_ALLOW_BREAKS), static_cast<long>(unbreakableWords(later).size()));
  own = pango_attr_list_new();
  pango_attr_list_insert(own, pango_attr_scale_new(0.8));
  gtk_label_set_attributes(label.gobj(), own);
  pango_attr_list_unref(own);
  EXPECT_EQ(count(PANGO_ATTR_SCALE), 1);
  EXPECT_EQ(count(PANGO_ATTR_LINE_HEIGHT), 0) << "the owner replaced its own";
  EXPECT_EQ(count(PANGO_ATTR_ALLOW_BREAKS), static_cast<long>(unbreakableWords(later).size()));
  EXPECT_EQ(count(PANGO_ATTR_LETTER_SPACING), 1);
}

TEST(TextViews, LinesBreakBetweenWordsAndTheTextCopiesAsGiven) {
  const std::string text =
      "ORVIK云桌面软件（以下简称“本软件”）由奎摩科技有限公司（以下简称“奎摩”或“我们”）开发，"
      "奎摩依法享有本软件的全部权利。我们非常重视您的个人信息保护，并采用符合业界标准的成熟安全措施"
      "保护您的个人信息。在使用我们的产品之前，请您仔细阅读并充分理解本隐私政策。";
  for (int width : {260, 330, 400, 470}) {
    SCOPED_TRACE(width);
    Gtk::Window window;
    Gtk::TextView view;
    view.set_wrap_mode(Gtk::WRAP_WORD_CHAR);
    view.set_editable(false);
    view.get_buffer()->set_text(text);
    keepWordsWhole(view);
    keepWordsWhole(view);  // a second call changes nothing
    window.add(view);
    uitest::showWindow(window, width, 400);
    EXPECT_EQ(withoutWordJoiners(view.get_buffer()->get_text()), text);
    EXPECT_EQ(view.get_buffer()->get_text().raw().find("\u2060\u2060"), std::string::npos);
    int lines = 0;
    for (auto at = view.get_buffer()->begin(); view.forward_display_line(at) && !at.is_end();) ++lines;
    ASSERT_GE(lines, 2);
    EXPECT_EQ(testsupport::lineBreakFaults(view, testsupport::screenWords()), std::vector<std::string>{});

    // Ctrl+C and the primary selection give the text as it was given.
    auto buffer = view.get_buffer();
    buffer->select_range(buffer->begin(), buffer->end());
    g_signal_emit_by_name(view.gobj(), "copy-clipboard");
    EXPECT_EQ(Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD)->wait_for_text(), text);
    EXPECT_EQ(Gtk::Clipboard::get(GDK_SELECTION_PRIMARY)->wait_for_text(), text);
    buffer->select_range(buffer->get_iter_at_offset(8), buffer->get_iter_at_offset(14));
    EXPECT_EQ(Gtk::Clipboard::get(GDK_SELECTION_PRIMARY)->wait_for_text(),
              withoutWordJoiners(buffer->get_text(buffer->get_iter_at_offset(8), buffer->get_iter_at_offset(14))));
  }
}

// Byte ranges shown as brackets in the text.
std::string bracketed(const std::string& text) {
  std::string out;
  size_t at = 0;
  for (auto [from, to] : unbreakableWords(text)) {
    out += text.substr(at, from - at) + "[" + text.substr(from, to - from) + "]";
    at = to;
  }
  return out + text.substr(at);
}

TEST(TextScript, TheWordsKeptWhole) {
  struct Case {
    const char* text;
    const char* words;
  };
  for (const Case& c : {
           // No Han or kana: Pango's own rules, nothing added.
           Case{"Scan the QR code", "Scan the QR code"},
           Case{"", ""},
           // Marks go with the word they are written onto; lone
           // characters the dictionary does not know go together
           // ("已扫码"), a particle or place word goes with the word before
           // it ("设备上"), another lone one stays alone ("将").
           Case{"已扫码，请在移动设备上确认", "[已扫码，][请在][移动][设备上][确认]"},
           Case{"申请将提交至您所在组织的管理员", "[申请]将[提交][至您][所在][组织的][管理员]"},
           Case{"等待管理员审核", "[等待][管理员][审核]"},
           Case{"请阅读《隐私政策》。", "请[阅读][《隐私][政策》。]"},
           Case{"未找到 SPICE 客户端（remote-viewer），请先安装", "未[找到] SPICE [客户端]（remote-viewer），[请先][安装]"},
           // Japanese: the hiragana after a word and "お" before one, Latin
           // letters written onto katakana, a katakana word ICU cut.
           Case{"プライバシーポリシーをお読みのうえ、同意してください",
                "[プライバシーポリシーを][お読みのうえ、][同意してください]"},
           Case{"モバイル端末でQRコードをスキャンしてください",
                "[モバイル][端末で][QRコードを][スキャン][してください]"},
           Case{"ORVIKクラウドデスクトップ", "ORVIK[クラウドデスクトップ]"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bracketed(c.text), c.words);
  }
}

}  // namespace
