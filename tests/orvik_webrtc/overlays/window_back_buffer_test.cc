// A window drawn in two parts, the picture alone straight into it and what
// lies over the picture through a kept buffer: on screen it must look as
// if GDK had drawn every frame anew.

#include <gtest/gtest.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/eventbox.h>
#include <toolkit/main_loop.h>

#include <gdk/gdkx.h>

#include <vector>

#include "orvik_webrtc/widgets/window_back_buffer.h"
#include "picture_scene.h"

using namespace orvik_webrtc;
using testsupport::near;
using testsupport::Rgb;
using testsupport::text;

namespace {

constexpr int kWidth = 400, kHeight = 300, kPanel = 100, kMark = 12, kOutside = 20;

constexpr const char* kCss = R"(
.half-white { background-color: rgba(255, 255, 255, 0.5); }
window.bare { background-color: transparent; background-image: none; }
)";

// Spans the picture and paints one square of it, as the drawn cursor does.
class MarkLayer : public Gtk::DrawingArea, public PaintsPartOfItself {
 public:
  int x = 50, y = 50;
  std::optional<Gdk::Rectangle> paintedArea() const override { return Gdk::Rectangle(x, y, kMark, kMark); }
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    cr->set_source_rgb(1, 0, 0);
    cr->rectangle(x, y, kMark, kMark);
    cr->fill();
    return true;
  }
};

struct Scene : testsupport::PictureScene {
  Scene() : PictureScene(kCss, {0, 0, 255}, {0, 160, 0}) {
    // Nothing under the panel's right edge but the window, which paints
    // nothing there: its ground is the buffer's.
    window.get_style_context()->add_class("bare");
    picture.set_margin_end(kOutside);
    panel.get_style_context()->add_class("half-white");
    panel.set_halign(Gtk::ALIGN_END);
    panel.set_valign(Gtk::ALIGN_END);
    panel.set_size_request(kPanel, kPanel);
    root.add_overlay(panel);
    root.add_overlay(mark);
    root.set_overlay_pass_through(mark, true);
    show(kWidth, kHeight);
    buffer.setOn(true);
    testsupport::settle(200);
  }

  Rgb halfWhiteOver(const Rgb& c) const { return {(c.r + 255) / 2, (c.g + 255) / 2, (c.b + 255) / 2}; }
  Rgb panelColour() { return at(kWidth - kPanel / 2, kHeight - kPanel / 2); }
  Rgb panelOutsideColour() { return at(kWidth - kOutside / 2, kHeight - kPanel / 2); }
  Rgb markColour(int x, int y) { return at(x + kMark / 2, y + kMark / 2); }

  Gtk::EventBox panel;
  MarkLayer mark;
  WindowBackBuffer buffer{window, picture};
};

TEST(WindowBackBuffer, TranslucentLayersLookTheSameOverEveryFrame) {
  Scene s;
  for (int i = 0; i < 6; ++i) {
    s.nextFrame();
    EXPECT_TRUE(near(s.at(20, 200), s.now(), 8)) << "frame " << i << ": " << testsupport::text(s.at(20, 200));
    // Piled up over the last frame, it would grow whiter each time.
    EXPECT_TRUE(near(s.panelColour(), s.halfWhiteOver(s.now()), 8))
        << "frame " << i << ": " << testsupport::text(s.panelColour());
    EXPECT_TRUE(near(s.markColour(s.mark.x, s.mark.y), {255, 0, 0}, 8)) << "frame " << i;
    EXPECT_TRUE(near(s.panelOutsideColour(), s.halfWhiteOver({0, 0, 0}), 8))
        << "frame " << i << ": " << testsupport::text(s.panelOutsideColour());
  }
}

// The layer that spans the picture moves its square with no new frame: the
// picture comes back where the square was.
TEST(WindowBackBuffer, APartlyPaintedLayerLeavesThePictureWhereItNoLongerPaints) {
  Scene s;
  const int oldX = s.mark.x, oldY = s.mark.y;
  ASSERT_TRUE(near(s.markColour(oldX, oldY), {255, 0, 0}, 8));
  s.mark.x = 200;
  s.mark.y = 120;
  s.mark.queue_draw();
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return near(s.markColour(200, 120), {255, 0, 0}, 8); }, 2000))
      << testsupport::text(s.markColour(200, 120));
  EXPECT_TRUE(near(s.markColour(oldX, oldY), s.now(), 8)) << testsupport::text(s.markColour(oldX, oldY));
  s.nextFrame();
  EXPECT_TRUE(near(s.markColour(oldX, oldY), s.now(), 8));
  EXPECT_TRUE(near(s.markColour(200, 120), {255, 0, 0}, 8));
}

// A layer over all of it (a dialog's barrier) shown and hidden again.
TEST(WindowBackBuffer, ALayerOverAllOfThePictureCoversItAndGoesAgain) {
  Scene s;
  Gtk::EventBox barrier;
  barrier.get_style_context()->add_class("half-white");
  s.root.add_overlay(barrier);
  barrier.show();
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return near(s.at(20, 200), s.halfWhiteOver(s.now()), 8); }, 2000))
      << testsupport::text(s.at(20, 200));
  s.nextFrame();
  EXPECT_TRUE(near(s.at(20, 200), s.halfWhiteOver(s.now()), 8)) << testsupport::text(s.at(20, 200));
  barrier.hide();
  s.nextFrame();
  EXPECT_TRUE(near(s.at(20, 200), s.now(), 8)) << testsupport::text(s.at(20, 200));
}

// A layer at the scene's top left that paints the colour it holds when it
// is drawn, opaque but for a half white margin, and says so.
constexpr int kSize = 120;
struct OpaqueLayer : Gtk::DrawingArea {
  Rgb colour{200, 200, 0};
  int margin;
  OpaqueLayer(Scene& s, int margin) : margin(margin) {
    set_size_request(kSize, kSize);
    set_halign(Gtk::ALIGN_START);
    set_valign(Gtk::ALIGN_START);
    paintsOpaque(*this, {margin, margin, margin, margin});
    s.root.add_overlay(*this);
    show();
  }
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    cr->set_source_rgb(colour.r / 255.0, colour.g / 255.0, colour.b / 255.0);
    cr->rectangle(margin, margin, kSize - 2 * margin, kSize - 2 * margin);
    cr->fill();
    if (margin == 0) return true;
    // The margin: half white over what lies under it.
    cr->set_source_rgba(1, 1, 1, 0.5);
    cr->set_fill_rule(Cairo::FILL_RULE_EVEN_ODD);
    cr->rectangle(0, 0, kSize, kSize);
    cr->rectangle(margin, margin, kSize - 2 * margin, kSize - 2 * margin);
    cr->fill();
    return true;
  }
};

// An opaque layer with a translucent margin, which paints the colour it
// holds when it is drawn. Its colour changes without a redraw of its own:
// the picture's frames redraw its margin, which shows the change, and leave
// its inside alone, which does not, until the layer itself is redrawn.
TEST(WindowBackBuffer, FramesLeaveTheInsideOfAnOpaqueLayerAlone) {
  Scene s;
  constexpr int kMargin = 10;
  OpaqueLayer layer(s, kMargin);
  // Away from the scene's red square.
  auto inside = [&] { return s.at(kMargin + 15, kSize / 2); };
  auto margin = [&] { return s.at(kSize / 2, kMargin / 2); };
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return near(inside(), {200, 200, 0}, 8); }, 2000)) << text(inside());
  layer.colour = {0, 200, 200};
  for (int i = 0; i < 3; ++i) {
    s.nextFrame();
    EXPECT_TRUE(near(inside(), {200, 200, 0}, 8)) << "frame " << i << ": " << text(inside());
    EXPECT_TRUE(near(margin(), s.halfWhiteOver(s.now()), 8)) << "frame " << i << ": " << text(margin());
  }
  layer.queue_draw();
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return near(inside(), {0, 200, 200}, 8); }, 2000)) << text(inside());
  // Hidden, it gives the picture its place back.
  layer.hide();
  s.nextFrame();
  EXPECT_TRUE(near(inside(), s.now(), 8)) << text(inside());
  // Off, the picture's frames redraw all that lies over it again.
  layer.show();
  s.buffer.setOn(false);
  layer.colour = {200, 0, 200};
  s.nextFrame();
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return near(inside(), {200, 0, 200}, 8); }, 2000)) << text(inside());
}

// An opaque layer's own change is drawn alone, straight into the window:
// the picture under it is drawn again only under what lies over the layer.
TEST(WindowBackBuffer, AnOpaqueLayersOwnChangeLeavesThePictureUnderItAlone) {
  Scene s;
  constexpr int kMarkAt = 30;
  OpaqueLayer layer(s, 0);
  auto inside = [&] { return s.at(kSize - 20, kSize - 20); };
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return near(inside(), {200, 200, 0}, 8); }, 2000)) << text(inside());
  std::vector<Gdk::Rectangle> pictureDrawn;
  s.picture.signal_draw().connect(
      [&](const Cairo::RefPtr<Cairo::Context>& cr) {
        double x1, y1, x2, y2;
        cr->get_clip_extents(x1, y1, x2, y2);
        pictureDrawn.emplace_back(int(x1), int(y1), int(x2 - x1), int(y2 - y1));
        return false;
      },
      false);
  layer.colour = {0, 200, 200};
  layer.queue_draw();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return near(inside(), {0, 200, 200}, 8); }, 2000)) << text(inside());
  EXPECT_TRUE(pictureDrawn.empty()) << pictureDrawn.size() << " drawings of the picture";

  // A layer over it: where it paints, the window is drawn whole, with it.
  MarkLayer over;
  over.x = over.y = kMarkAt;
  s.root.add_overlay(over);
  s.root.set_overlay_pass_through(over, true);
  over.show();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return near(s.markColour(kMarkAt, kMarkAt), {255, 0, 0}, 8); }, 2000));
  testsupport::settle(100);
  pictureDrawn.clear();
  layer.colour = {200, 0, 200};
  layer.queue_draw();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return near(inside(), {200, 0, 200}, 8); }, 2000)) << text(inside());
  EXPECT_TRUE(near(s.markColour(kMarkAt, kMarkAt), {255, 0, 0}, 8)) << text(s.markColour(kMarkAt, kMarkAt));
  EXPECT_TRUE(near(s.at(kMarkAt - 5, kMarkAt - 5), {200, 0, 200}, 8));
  int x = 0, y = 0;
  s.picture.translate_coordinates(s.window, 0, 0, x, y);
  for (const auto& r : pictureDrawn) {
    EXPECT_GE(r.get_x() + x, kMarkAt);
    EXPECT_GE(r.get_y() + y, kMarkAt);
    EXPECT_LE(r.get_x() + x + r.get_width(), kMarkAt + kMark);
    EXPECT_LE(r.get_y() + y + r.get_height(), kMarkAt + kMark);
  }
}

// Only what was invalidated is redrawn: what the X server exposes counts
// too, once another window over ours has gone.
TEST(WindowBackBuffer, WhatAnotherWindowUncoversIsDrawnAgain) {
  Scene s;
  s.nextFrame();
  // From the screen: a window's own image would not show the other one.
  auto onScreen = [](int x, int y) {
    testsupport::ScreenGrab shot(gdk_x11_get_default_root_xwindow(), x, y, 1, 1);
    return shot.ok() ? shot.at(0, 0) : Rgb{-1, -1, -1};
  };
  {
    Gtk::Window cover(Gtk::WINDOW_POPUP);
    cover.set_app_paintable(true);
    cover.signal_draw().connect([](const Cairo::RefPtr<Cairo::Context>& cr) {
      cr->set_source_rgb(0, 1, 0);
      cr->paint();
      return true;
    });
    cover.set_default_size(kWidth, kHeight);
    cover.move(0, 0);
    cover.show();
    ASSERT_TRUE(toolkit::runLoopUntil([&] { return near(onScreen(20, 200), {0, 255, 0}, 8); }, 2000));
  }
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return near(onScreen(20, 200), s.now(), 8); }, 2000))
      << text(onScreen(20, 200));
  EXPECT_TRUE(near(onScreen(kWidth - kPanel / 2, kHeight - kPanel / 2), s.halfWhiteOver(s.now()), 8));
  EXPECT_TRUE(near(onScreen(s.mark.x + kMark / 2, s.mark.y + kMark / 2), {255, 0, 0}, 8));
}

TEST(WindowBackBuffer, OffGivesTheWindowBackToGdk) {
  Scene s;
  s.buffer.setOn(false);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  EXPECT_TRUE(gtk_widget_get_double_buffered(GTK_WIDGET(s.window.gobj())));
  G_GNUC_END_IGNORE_DEPRECATIONS
  for (int i = 0; i < 2; ++i) {
    s.nextFrame();
    EXPECT_TRUE(near(s.at(20, 200), s.now(), 8));
    EXPECT_TRUE(near(s.panelColour(), s.halfWhiteOver(s.now()), 8)) << testsupport::text(s.panelColour());
  }
}

}  // namespace
