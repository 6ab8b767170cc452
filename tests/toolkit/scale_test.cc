/*
 * Checks that layout, fonts and style sheets follow the window size, and that text follows its
 * language. The first test works on bare Scale objects. The second puts a ScaledView in a real
 * window, where the running main loop delivers sizes to the shared Scale, which then triggers the
 * build, the listener and the style sheet. The last two compare generated right-to-left CSS as
 * text and then read margins and letter spacing back from a live label. The default text direction
 * is process-wide state, so a test that changes it has to set it back.
 */
#include <gtest/gtest.h>
#include <gtkmm/label.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/window.h>
#include <toolkit/main_loop.h>
#include <toolkit/scale.h>
#include <toolkit/text_script.h>

#include <cstdio>

#include "ui_support.h"

using namespace toolkit;

namespace {

// Reads the size GTK resolved after all style sheets were applied, in the normal state. The GValue
// starts zeroed because GTK initialises it itself, and it is unset once the number is copied out.
double fontSizeOf(Gtk::Widget& w) {
  GValue v = G_VALUE_INIT;
  gtk_style_context_get_property(w.get_style_context()->gobj(), "font-size", GTK_STATE_FLAG_NORMAL, &v);
  double size = g_value_get_double(&v);
  g_value_unset(&v);
  return size;
}

TEST(Scale, FactorsFollowTheSizeAgainstTheDesignSize) {
  struct Case {
    int width, height;
    double sw, sh;
  };
  // The last case has another aspect ratio, so the two factors differ: 1280 / 1920 is about 0.667
  // and 1024 / 1080 about 0.948. There sp(24) must give 16, which tells the width factor from the
  // height factor.
  for (auto c : std::vector<Case>{{1920, 1080, 1, 1}, {960, 540, 0.5, 0.5}, {1280, 1024, 1280 / 1920.0, 1024 / 1080.0}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Scale s;
    s.setScreenSize(c.width, c.height);
    EXPECT_DOUBLE_EQ(s.scaleWidth(), c.sw);
    EXPECT_DOUBLE_EQ(s.scaleHeight(), c.sh);
    EXPECT_DOUBLE_EQ(s.w(291), 291 * c.sw);
    EXPECT_DOUBLE_EQ(s.h(42), 42 * c.sh);
    EXPECT_DOUBLE_EQ(s.sp(24), 24 * c.sw) << "fonts follow the width factor";
  }
  Scale unsized;
  // One zero side is enough to count as no size, and lengths then pass through unscaled.
  unsized.setScreenSize(0, 600);
  EXPECT_FALSE(unsized.hasScreenSize());
  EXPECT_DOUBLE_EQ(unsized.w(100), 100);
}

TEST(Scale, TheViewBuildsOnceItsSizeIsKnownAndFollowsResizes) {
  Gtk::Window window;
  int builds = 0;
  std::pair<int, int> sizeAtBuild;
  Gtk::Label* title = nullptr;
  auto* view = Gtk::make_managed<ScaledView>([&](Scale& s) {
    ++builds;
    sizeAtBuild = {s.screenWidth(), s.screenHeight()};
    title = Gtk::make_managed<Gtk::Label>("title");
    title->get_style_context()->add_class("scaled-title");
    return title;
  });
  window.add(*view);
  auto scale = view->scale();
  EXPECT_EQ(Scale::of(*view), scale);
  EXPECT_EQ(Scale::current(), scale);
  // At 960 px the factor is 0.5, so sp(24) writes 12.00px; at 1920 px it writes 24.00px.
  ScaledStyleSheet sheet(scale, [](const Scale& s) {
    char css[96];
    std::snprintf(css, sizeof css, ".scaled-title { font-size: %.2fpx; }", s.sp(24));
    return std::string(css);
  });
  int notified = 0;
  auto sub = scale->addListener([&] { ++notified; });
  EXPECT_EQ(builds, 0) << "nothing is built before the size is known";

  uitest::showWindow(window, 960, 540);
  // Has to be an ASSERT: title is null until the build has run, and the lines below dereference
  // it.
  ASSERT_TRUE(runLoopUntil([&] { return builds == 1; }, 2000));
  EXPECT_EQ(sizeAtBuild, std::make_pair(960, 540));
  EXPECT_EQ(view->content(), title);
  EXPECT_EQ(Scale::of(*title), scale);
  EXPECT_DOUBLE_EQ(scale->scaleWidth(), 0.5);
  EXPECT_NEAR(fontSizeOf(*title), 12.0, 0.01);
  // The first known size counts as a notification too, so the resize below brings the total to
  // two, one for width and height together.
  EXPECT_EQ(notified, 1);

  window.resize(1920, 1080);
  ASSERT_TRUE(runLoopUntil([&] { return scale->screenWidth() == 1920; }, 2000));
  EXPECT_DOUBLE_EQ(scale->scaleWidth(), 1.0);
  EXPECT_DOUBLE_EQ(scale->scaleHeight(), 1.0);
  EXPECT_EQ(notified, 2);
  EXPECT_NEAR(fontSizeOf(*title), 24.0, 0.01) << "the style sheet was made again";
  EXPECT_EQ(builds, 1) << "a resize keeps the built content";
}

TEST(Scale, ABrokenStyleSheetKeepsThePreviousOne) {
  auto scale = std::make_shared<Scale>();
  scale->setScreenSize(960, 540);
  // The limit of 0.75 lies between the factors 0.5 and 1.0 used here, so the first size yields
  // valid CSS and the second a declaration without a value, which does not parse.
  ScaledStyleSheet sheet(scale, [](const Scale& s) {
    if (s.scaleWidth() > 0.75) return std::string(".x { font-size: ; }");
    return std::string(".x { font-size: 12px; }");
  });
  EXPECT_EQ(sheet.text(), ".x { font-size: 12px; }");
  scale->setScreenSize(1920, 1080);
  EXPECT_EQ(sheet.text(), ".x { font-size: 12px; }");
}

TEST(TextScript, RightToLeftRulesMirrorTheSidesOnly) {
  struct Case {
    const char* css;
    const char* added;  // "" when nothing is added
  };
  // Cases in order: only the sided property is repeated, with 0 for the side it left; each
  // selector in a list gets :dir(rtl), and the second and fourth padding values swap; a missing
  // last semicolon is accepted; equal sides need no rule; an at-rule before the selector is not
  // taken as part of it.
  for (const Case& c : {
           Case{".a { margin-right: 6px; color: red; }", ".a:dir(rtl) { margin-left: 6px; margin-right: 0; }\n"},
           Case{".a, .b c:hover { padding: 1px 2px 3px 4px; }",
                ".a:dir(rtl), .b c:hover:dir(rtl) { padding: 1px 4px 3px 2px; }\n"},
           Case{".a { margin-left: 2px; margin-right: 8px }", ".a:dir(rtl) { margin-left: 8px; margin-right: 2px; }\n"},
           Case{".a { padding: 0 12px; margin: 1px 2px 3px 2px; }", ""},
           Case{"@define-color x #fff;\n.a { margin-left: 3px; }", ".a:dir(rtl) { margin-left: 0; margin-right: 3px; }\n"},
       }) {
    SCOPED_TRACE(c.css);
    EXPECT_EQ(withRightToLeftRules(c.css), std::string(c.css) + c.added);
  }
}

TEST(TextScript, DirectionAndJoiningFollowTheLanguageAndTheText) {
  for (const char* rtl : {"ar", "ar_EG", "he", "fa-IR", "ur"}) EXPECT_TRUE(isRightToLeftLanguage(rtl)) << rtl;
  // "arn" begins with "ar" but is another language, so the whole part before "_" or "-" has to
  // match.
  for (const char* ltr : {"en", "zh_TW", "ja", "", "arn"}) EXPECT_FALSE(isRightToLeftLanguage(ltr)) << ltr;
  EXPECT_TRUE(scriptJoins("موافقة"));
  EXPECT_FALSE(scriptJoins("Agree & Continue"));
  EXPECT_FALSE(scriptJoins("同意并继续"));

  // A scaled style sheet's margins flip for a widget laid out right to left,
  // and a label's letter spacing goes for a joining script.
  auto scale = std::make_shared<Scale>();
  ScaledStyleSheet sheet(scale, [](const Scale&) { return std::string(".toolkit-test-side { margin-right: 6px; }"); });
  Gtk::Window window;
  Gtk::Label label("Agree");
  window.add(label);
  label.get_style_context()->add_class("toolkit-test-side");
  // The label has no direction of its own and so takes the default. The checks up to the switch
  // back to "en" are EXPECTs, so a failure there still reaches it and later tests are not laid out
  // right to left.
  setDefaultTextDirection("ar");
  EXPECT_EQ(label.get_direction(), Gtk::TEXT_DIR_RTL);
  auto rtlMargin = label.get_style_context()->get_margin(label.get_style_context()->get_state());
  EXPECT_EQ(rtlMargin.get_left(), 6);
  EXPECT_EQ(rtlMargin.get_right(), 0);
  setDefaultTextDirection("en");
  EXPECT_EQ(label.get_direction(), Gtk::TEXT_DIR_LTR);
  auto ltrMargin = label.get_style_context()->get_margin(label.get_style_context()->get_state());
  EXPECT_EQ(ltrMargin.get_right(), 6);

  setLetterSpacing(label, 2);
  // Looks at the attributes in force at the start of the text. A label without a list counts as
  // unspaced, and the attribute found belongs to the list, so only the iterator is freed.
  auto spaced = [&] {
    PangoAttrList* attrs = gtk_label_get_attributes(label.gobj());
    if (!attrs) return false;
    PangoAttrIterator* it = pango_attr_list_get_iterator(attrs);
    const bool has = pango_attr_iterator_get(it, PANGO_ATTR_LETTER_SPACING) != nullptr;
    pango_attr_iterator_destroy(it);
    return has;
  };
  EXPECT_TRUE(spaced());
  // Spacing was set once, above; each new text decides again whether it applies, so it comes back
  // with the Latin text.
  label.set_text("موافقة ومتابعة");
  EXPECT_FALSE(spaced()) << "Arabic letters stay joined";
  label.set_text("Agree");
  EXPECT_TRUE(spaced());
}

}  // namespace
