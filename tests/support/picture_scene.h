#pragma once
// What the tests of drawing over the remote picture share: a window whose
// main layer is a picture of one colour, the other one on each new frame,
// as the video changes under the overlays; the test adds its overlays to
// root, then shows the window.

#include <gtest/gtest.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>
#include <toolkit/main_loop.h>

#include "screen_grab.h"
#include "xtest_input.h"

namespace testsupport {

struct PictureScene {
  PictureScene(const char* styleSheet, Rgb first, Rgb second) : colours{first, second} {
    css->load_from_data(styleSheet);
    Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css,
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    window.set_decorated(false);
    picture.signal_draw().connect([this](const Cairo::RefPtr<Cairo::Context>& cr) {
      ++pictureDraws;
      const Rgb& c = now();
      cr->set_source_rgb(c.r / 255.0, c.g / 255.0, c.b / 255.0);
      cr->paint();
      return true;
    });
    root.add(picture);
    window.add(root);
  }
  ~PictureScene() { Gtk::StyleContext::remove_provider_for_screen(Gdk::Screen::get_default(), css); }

  void show(int width, int height) { EXPECT_TRUE(showLaidOut(window, width, height, 10000)); }

  // A new frame of the picture, and the wait until GTK drew it.
  void nextFrame() {
    ++frame;
    int before = pictureDraws;
    picture.queue_draw();
    EXPECT_TRUE(toolkit::runLoopUntil([&] { return pictureDraws > before; }, 2000));
  }
  const Rgb& now() const { return colours[frame % 2]; }
  // On the screen, at a point of the window.
  Rgb at(int x, int y) {
    ScreenGrab shot(GTK_WIDGET(window.gobj()));
    return shot.ok() ? shot.at(x, y) : Rgb{-1, -1, -1};
  }

  const Rgb colours[2];
  int frame = 0;
  int pictureDraws = 0;
  Glib::RefPtr<Gtk::CssProvider> css = Gtk::CssProvider::create();
  Gtk::Window window;
  Gtk::Overlay root;
  Gtk::DrawingArea picture;
};

}  // namespace testsupport
