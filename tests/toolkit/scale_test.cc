#include <gtest/gtest.h>
#include <gtkmm/label.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/window.h>
#include <toolkit/main_loop.h>
#include <toolkit/scale.h>

#include <cstdio>

#include "ui_support.h"

using namespace toolkit;

namespace {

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
  ScaledStyleSheet sheet(scale, [](const Scale& s) {
    char css[96];
    std::snprintf(css, sizeof css, ".scaled-title { font-size: %.2fpx; }", s.sp(24));
    return std::string(css);
  });
  int notified = 0;
  auto sub = scale->addListener([&] { ++notified; });
  EXPECT_EQ(builds, 0) << "nothing is built before the size is known";

  uitest::showWindow(window, 960, 540);
  ASSERT_TRUE(runLoopUntil([&] { return builds == 1; }, 2000));
  EXPECT_EQ(sizeAtBuild, std::make_pair(960, 540));
  EXPECT_EQ(view->content(), title);
  EXPECT_EQ(Scale::of(*title), scale);
  EXPECT_DOUBLE_EQ(scale->scaleWidth(), 0.5);
  EXPECT_NEAR(fontSizeOf(*title), 12.0, 0.01);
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
  ScaledStyleSheet sheet(scale, [](const Scale& s) {
    if (s.scaleWidth() > 0.75) return std::string(".x { font-size: ; }");
    return std::string(".x { font-size: 12px; }");
  });
  EXPECT_EQ(sheet.text(), ".x { font-size: 12px; }");
  scale->setScreenSize(1920, 1080);
  EXPECT_EQ(sheet.text(), ".x { font-size: 12px; }");
}

}  // namespace
