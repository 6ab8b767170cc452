// A primary press handed over before GTK's handling of it, where GTK would
// deliver it; a primary release as soon as the X server's event is read,
// before GTK's own handling of it, once per release, and never after the
// helper or its widget has gone.

#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/window.h>
#include <toolkit/main_loop.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "orvik_webrtc/widgets/early_pointer_press.h"
#include "orvik_webrtc/widgets/early_pointer_release.h"
#include "xtest_input.h"

using namespace orvik_webrtc;

namespace {

struct Scene {
  Gtk::Window window;
  Gtk::EventBox area;
  std::vector<std::string> seen;

  Scene() {
    area.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);
    area.signal_button_press_event().connect([this](GdkEventButton* e) {
      seen.push_back("press " + std::to_string(e->button));
      return true;
    });
    area.signal_button_release_event().connect([this](GdkEventButton* e) {
      seen.push_back("release " + std::to_string(e->button));
      return true;
    });
    window.add(area);
    EXPECT_TRUE(testsupport::showLaidOut(window, 200, 150, 5000));
    testsupport::settle(100);
    testsupport::movePointerTo(area);
    testsupport::settle();
  }

  // Presses, waits until GTK has the press, then releases.
  void heldTap(unsigned button) {
    auto before = seen.size();
    testsupport::setButton(button, true);
    EXPECT_TRUE(toolkit::runLoopUntil([&] { return seen.size() > before; }, 3000));
    testsupport::setButton(button, false);
    EXPECT_TRUE(toolkit::runLoopUntil([&] { return seen.back().rfind("release", 0) == 0; }, 3000));
  }
};

TEST(EarlyPointerRelease, APrimaryReleaseComesBeforeGtkHandlesIt) {
  Scene s;
  EarlyPointerRelease early(s.area, [&] { s.seen.push_back("early"); });
  s.heldTap(1);
  EXPECT_EQ(s.seen, (std::vector<std::string>{"press 1", "early", "release 1"}));
  // Other buttons are not the primary one's.
  s.seen.clear();
  s.heldTap(3);
  EXPECT_EQ(s.seen, (std::vector<std::string>{"press 3", "release 3"}));
}

TEST(EarlyPointerRelease, NothingComesOnceItOrItsWidgetHasGone) {
  Scene s;
  int early = 0;
  auto tapWithNoOneToSeeIt = [] {
    testsupport::setButton(1, true);
    testsupport::setButton(1, false);
    testsupport::settle(200);
  };
  {
    EarlyPointerRelease gone(s.area, [&] { ++early; });
  }
  s.heldTap(1);
  EXPECT_EQ(early, 0);
  // Made while its widget is off screen, it comes with the widget's
  // windows and goes when they go.
  s.window.remove();
  EarlyPointerRelease helper(s.area, [&] { ++early; });
  ASSERT_FALSE(s.area.get_realized());
  tapWithNoOneToSeeIt();
  EXPECT_EQ(early, 0);
  s.window.add(s.area);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.area.get_realized() && s.area.get_allocated_width() > 1; }, 3000));
  testsupport::settle();
  s.heldTap(1);
  EXPECT_EQ(early, 1);
  s.window.remove();
  tapWithNoOneToSeeIt();
  EXPECT_EQ(early, 1);
}

struct Buttons {
  Gtk::Window window;
  Gtk::Box box{Gtk::ORIENTATION_HORIZONTAL, 0};
  Gtk::Button key{"k"}, other{"o"};
  std::vector<std::string> seen;

  Buttons() {
    key.signal_pressed().connect([this] { seen.push_back("pressed"); });
    key.signal_released().connect([this] { seen.push_back("released"); });
    key.set_size_request(100, 100);
    other.set_size_request(100, 100);
    box.add(key);
    box.add(other);
    window.add(box);
    EXPECT_TRUE(testsupport::showLaidOut(window, 200, 100, 5000));
    testsupport::settle(100);
    testsupport::movePointerTo(key);
    testsupport::settle();
  }

  // With `delivered`, waits until the key has the press before letting go
  // and then until it has the release; otherwise gives GTK a moment to
  // show that nothing came.
  void tap(unsigned button, bool delivered) {
    auto has = [this](size_t from, const char* what) {
      return std::find(seen.begin() + static_cast<std::ptrdiff_t>(from), seen.end(), what) != seen.end();
    };
    size_t before = seen.size();
    testsupport::setButton(button, true);
    if (delivered) EXPECT_TRUE(toolkit::runLoopUntil([&] { return has(before, "pressed"); }, 3000));
    else testsupport::settle(100);
    testsupport::setButton(button, false);
    if (delivered) EXPECT_TRUE(toolkit::runLoopUntil([&] { return has(before, "released"); }, 3000));
    else testsupport::settle(100);
  }
};

TEST(EarlyPointerPress, APrimaryPressComesBeforeGtkHandlesIt) {
  Buttons b;
  onEarlyPress(b.key, [&](const GdkEventButton&) { b.seen.push_back("early"); });
  b.tap(1, true);
  EXPECT_EQ(b.seen, (std::vector<std::string>{"early", "pressed", "released"}));
  b.seen.clear();
  b.tap(3, false);
  EXPECT_EQ(b.seen, std::vector<std::string>{});
  stopEarlyPress(b.key);
  b.tap(1, true);
  EXPECT_EQ(b.seen, (std::vector<std::string>{"pressed", "released"}));
}

// Where GTK gives the press to someone else, or to no one, nothing comes.
TEST(EarlyPointerPress, NotWhereGtkWouldNotDeliverIt) {
  Buttons b;
  int early = 0;
  onEarlyPress(b.key, [&](const GdkEventButton&) { ++early; });
  b.key.set_sensitive(false);
  b.tap(1, false);
  EXPECT_EQ(early, 0);
  b.key.set_sensitive(true);
  // A grab elsewhere, as a modal part of the window takes.
  b.other.add_modal_grab();
  b.tap(1, false);
  EXPECT_EQ(early, 0);
  b.other.remove_modal_grab();
  b.tap(1, true);
  EXPECT_EQ(early, 1);
  EXPECT_EQ(b.seen, (std::vector<std::string>{"pressed", "released"}));
}

}  // namespace
