// An overlay drawn from its copy over a picture that keeps changing, as the
// soft keyboard lies over the video: on screen it must look as if drawn
// anew each time (the picture through its rounded corners, every change of
// its own at once), while its keys are not drawn again for frames of the
// picture alone.

#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>
#include <toolkit/main_loop.h>

#include <functional>
#include <string>

#include "orvik_webrtc/widgets/cached_drawing.h"
#include "picture_scene.h"
#include "xtest_input.h"

// X11 last: its macros clash with C++ headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace orvik_webrtc;
using testsupport::near;
using testsupport::Rgb;

namespace {

constexpr int kWidth = 400, kHeight = 300, kPanelWidth = 200, kPanelHeight = 100;

constexpr const char* kCss = R"(
.cached-panel { background-color: #203040; border-radius: 16px 16px 0 0; }
.cached-panel button { background-image: none; background-color: #808080; border-radius: 6px; transition: none; }
.cached-panel button:hover { background-color: #00c000; }
.cached-panel button.lit { background-color: #c00000; }
)";

struct Scene : testsupport::PictureScene {
  Scene() : PictureScene(kCss, {255, 255, 0}, {0, 0, 255}) {
    panel.get_style_context()->add_class("cached-panel");
    panel.set_halign(Gtk::ALIGN_END);
    panel.set_valign(Gtk::ALIGN_END);
    panel.set_size_request(kPanelWidth, kPanelHeight);
    drawFromCache(panel);
    key.set_label("q");
    key.set_margin_start(40);
    key.set_margin_end(40);
    key.set_margin_top(25);
    key.set_margin_bottom(25);
    key.signal_draw().connect(
        [this](const Cairo::RefPtr<Cairo::Context>&) {
          ++keyDraws;
          return false;
        },
        false);
    panel.add(key);
    root.add_overlay(panel);
    show(kWidth, kHeight);
    testsupport::settle(200);
  }

  // Points in the window: the key's middle, a corner of the panel that its
  // rounding leaves to the picture, the panel's own background, and the
  // picture beside the panel.
  int panelLeft() const { return kWidth - kPanelWidth; }
  int panelTop() const { return kHeight - kPanelHeight; }
  Rgb keyColour() { return at(panelLeft() + kPanelWidth / 2, panelTop() + kPanelHeight / 2); }
  Rgb cornerColour() { return at(panelLeft() + 1, panelTop() + 1); }
  Rgb panelColour() { return at(panelLeft() + 10, panelTop() + kPanelHeight - 10); }
  Rgb besideColour() { return at(20, 20); }

  int keyDraws = 0;
  Gtk::EventBox panel;
  Gtk::Button key;
};

TEST(CachedDrawing, NewFramesOfThePictureShowThroughTheCornersWithoutDrawingTheKeysAgain) {
  Scene s;
  ASSERT_TRUE(near(s.keyColour(), {128, 128, 128}, 12)) << testsupport::text(s.keyColour());
  s.keyDraws = 0;
  for (int i = 0; i < 6; ++i) {
    s.nextFrame();
    const Rgb& now = s.colours[s.frame % 2];
    EXPECT_TRUE(near(s.besideColour(), now, 12)) << "frame " << i;
    EXPECT_TRUE(near(s.cornerColour(), now, 12)) << "frame " << i << ": the corner hides the picture";
    EXPECT_TRUE(near(s.panelColour(), {0x20, 0x30, 0x40}, 12)) << "frame " << i;
    EXPECT_TRUE(near(s.keyColour(), {128, 128, 128}, 12)) << "frame " << i;
  }
  EXPECT_LE(s.keyDraws, 1) << "the key was drawn again for frames of the picture alone";
}

// Each change inside the panel shows on the next frame, and the key's old
// look does not come back with the frames after it.
TEST(CachedDrawing, EveryChangeInsideThePanelShowsAtOnce) {
  Scene s;
  struct Case {
    const char* what;
    std::function<void()> change, undo;
    Rgb shows;
  };
  Display* d = testsupport::inputXDisplay();
  int kx = 0, ky = 0;
  auto pointerTo = [&](Gtk::Widget& w, int x, int y) {
    int ox = 0, oy = 0, tx = 0, ty = 0;
    w.translate_coordinates(s.window, x, y, tx, ty);
    s.window.get_window()->get_origin(ox, oy);
    XTestFakeMotionEvent(d, -1, ox + tx, oy + ty, CurrentTime);
    XSync(d, False);
  };
  kx = s.key.get_allocated_width() / 2;
  ky = s.key.get_allocated_height() / 2;
  const Case cases[] = {
      {"a style class", [&] { s.key.get_style_context()->add_class("lit"); },
       [&] { s.key.get_style_context()->remove_class("lit"); }, {192, 0, 0}},
      {"the pointer over it", [&] { pointerTo(s.key, kx, ky); }, [&] { pointerTo(s.picture, 20, 20); }, {0, 192, 0}},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_TRUE(toolkit::runLoopUntil([&] { return near(s.keyColour(), c.shows, 12); }, 2000))
        << c.what << ": " << testsupport::text(s.keyColour());
    s.nextFrame();
    s.nextFrame();
    EXPECT_TRUE(near(s.keyColour(), c.shows, 12)) << c.what << " after frames: " << testsupport::text(s.keyColour());
    c.undo();
    EXPECT_TRUE(toolkit::runLoopUntil([&] { return near(s.keyColour(), {128, 128, 128}, 12); }, 2000))
        << c.what << " undone: " << testsupport::text(s.keyColour());
  }
}

TEST(CachedDrawing, AResizedPanelIsDrawnAtItsNewSize) {
  Scene s;
  s.panel.set_size_request(kPanelWidth + 100, kPanelHeight + 60);
  // A point the panel covers only at its new size, away from its corners.
  int x = kWidth - kPanelWidth - 50, y = kHeight - 20;
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return near(s.at(x, y), {0x20, 0x30, 0x40}, 12); }, 2000))
      << testsupport::text(s.at(x, y));
  s.nextFrame();
  EXPECT_TRUE(near(s.at(x, y), {0x20, 0x30, 0x40}, 12)) << testsupport::text(s.at(x, y));
  EXPECT_TRUE(near(s.besideColour(), s.colours[s.frame % 2], 12));
}

}  // namespace
