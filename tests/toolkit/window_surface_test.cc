// A picture made ready for a window must come out on screen exactly as it
// was given, seen through the X server itself, and making it must leave the
// widget's window as it was.
#include <gtest/gtest.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/window.h>
#include <toolkit/window_surface.h>

// After the gtkmm headers: Xlib's macros clash with their names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

#include <array>
#include <cstdint>

#include "ui_support.h"

namespace {

// Four bands of 20 columns: red, green, blue, and white at half alpha.
Glib::RefPtr<Gdk::Pixbuf> bands(bool withAlpha) {
  auto pixbuf = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, withAlpha, 8, 80, 30);
  const std::array<std::array<guint8, 4>, 4> colours = {{{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255},
                                                         {255, 255, 255, 128}}};
  const int channels = pixbuf->get_n_channels();
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 80; ++x) {
      guint8* p = pixbuf->get_pixels() + y * pixbuf->get_rowstride() + x * channels;
      for (int c = 0; c < channels; ++c) p[c] = colours[x / 20][c];
    }
  return pixbuf;
}

// The pixel at (x, y) of the top-level's X window as 0xRRGGBB.
std::uint32_t screenPixel(Gtk::Window& window, int x, int y) {
  GdkWindow* gdkWindow = window.get_window()->gobj();
  XImage* image = XGetImage(GDK_WINDOW_XDISPLAY(gdkWindow), GDK_WINDOW_XID(gdkWindow), x, y, 1, 1, AllPlanes, ZPixmap);
  const std::uint32_t pixel = static_cast<std::uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
  XDestroyImage(image);
  return pixel;
}

class Picture : public Gtk::DrawingArea {
 public:
  explicit Picture(Glib::RefPtr<Gdk::Pixbuf> pixels) : _pixels(std::move(pixels)) {}
  Cairo::RefPtr<Cairo::Surface> surface;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    if (!surface) surface = toolkit::windowSurfaceFrom(get_window(), _pixels);
    cr->set_source(surface, 0, 0);
    cr->paint();
    return true;
  }

 private:
  Glib::RefPtr<Gdk::Pixbuf> _pixels;
};

TEST(WindowSurface, ShowsThePixelsAsGivenWithoutMakingTheWidgetNative) {
  for (bool withAlpha : {false, true}) {
    SCOPED_TRACE(withAlpha ? "RGBA" : "RGB");
    Gtk::Window window;
    Picture picture(bands(withAlpha));
    window.add(picture);
    uitest::showWindow(window, 120, 60);
    picture.queue_draw();
    uitest::settle(200);
    ASSERT_TRUE(picture.surface);

    EXPECT_EQ(screenPixel(window, 10, 15), 0xFF0000u);
    EXPECT_EQ(screenPixel(window, 30, 15), 0x00FF00u);
    EXPECT_EQ(screenPixel(window, 50, 15), 0x0000FFu);
    // Transparent parts come out over black.
    EXPECT_EQ(screenPixel(window, 70, 15), withAlpha ? 0x808080u : 0xFFFFFFu);
    EXPECT_EQ(picture.surface->get_content(), Cairo::CONTENT_COLOR);
    // A drawing area shares its top-level's X window; making the picture
    // must not give it one of its own.
    EXPECT_FALSE(gdk_window_has_native(picture.get_window()->gobj()));
  }
}

}  // namespace
