#include "toolkit/window_surface.h"

#include <gdkmm/general.h>

#include <cairo-xlib.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#endif

namespace toolkit {
namespace {

Cairo::RefPtr<Cairo::Surface> throughCairo(const Glib::RefPtr<Gdk::Window>& window,
                                           const Glib::RefPtr<Gdk::Pixbuf>& pixels) {
  auto surface = window->create_similar_surface(Cairo::CONTENT_COLOR, pixels->get_width(), pixels->get_height());
  auto cr = Cairo::Context::create(surface);
  Gdk::Cairo::set_source_pixbuf(cr, pixels, 0, 0);
  cr->paint();
  return surface;
}

#ifdef GDK_WINDOWING_X11
Cairo::RefPtr<Cairo::Surface> throughCoreProtocol(const Glib::RefPtr<Gdk::Window>& window,
                                                  const Glib::RefPtr<Gdk::Pixbuf>& pixels) {
  GdkWindow* gdkWindow = window->gobj();
  if (!GDK_IS_X11_WINDOW(gdkWindow) || gdk_window_get_scale_factor(gdkWindow) != 1) return {};
  GdkVisual* gdkVisual = gdk_window_get_visual(gdkWindow);
  Visual* visual = gdk_x11_visual_get_xvisual(gdkVisual);
  const int depth = gdk_visual_get_depth(gdkVisual);
  // The bands are written as 0xAARRGGBB words, which is what a 24- or 32-bit
  // true-colour visual takes; anything else goes through cairo. A 32-bit
  // visual reads the top byte as alpha, so it must say opaque.
  if ((depth != 24 && depth != 32) || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
      visual->blue_mask != 0xFF)
    return {};
  const std::uint32_t opaque = depth == 32 ? 0xFF000000u : 0;
  const int width = pixels->get_width(), height = pixels->get_height();
  const int channels = pixels->get_n_channels();
  if (pixels->get_bits_per_sample() != 8 || (channels != 3 && channels != 4)) return {};

  Display* display = GDK_WINDOW_XDISPLAY(gdkWindow);
  // Any window of the screen will do to make the pixmap; asking a child
  // window for its X id would turn it into a native window of its own.
  Pixmap pixmap = XCreatePixmap(display, GDK_WINDOW_XID(gdk_window_get_toplevel(gdkWindow)), width, height, depth);
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  constexpr int kBand = 64;
  std::vector<std::uint32_t> band(static_cast<size_t>(width) * kBand);
  const guint8* source = pixels->get_pixels();
  const int rowstride = pixels->get_rowstride();
  for (int top = 0; top < height; top += kBand) {
    const int rows = std::min(kBand, height - top);
    for (int y = 0; y < rows; ++y) {
      const guint8* in = source + static_cast<size_t>(top + y) * rowstride;
      std::uint32_t* out = band.data() + static_cast<size_t>(y) * width;
      for (int x = 0; x < width; ++x, in += channels) {
        std::uint32_t r = in[0], g = in[1], b = in[2];
        if (channels == 4 && in[3] != 255) {
          const std::uint32_t a = in[3];
          r = (r * a + 127) / 255;
          g = (g * a + 127) / 255;
          b = (b * a + 127) / 255;
        }
        out[x] = opaque | (r << 16) | (g << 8) | b;
      }
    }
    XImage* image = XCreateImage(display, visual, depth, ZPixmap, 0, reinterpret_cast<char*>(band.data()), width,
                                 rows, 32, width * 4);
    if (!image) {
      XFreeGC(display, gc);
      XFreePixmap(display, pixmap);
      return {};
    }
    XPutImage(display, pixmap, gc, image, 0, 0, 0, top, width, rows);
    image->data = nullptr;  // the band is ours
    XDestroyImage(image);
  }
  XFreeGC(display, gc);

  cairo_surface_t* surface = cairo_xlib_surface_create(display, pixmap, visual, width, height);
  // The pixmap lives as long as the surface does.
  static cairo_user_data_key_t kPixmapKey;
  struct Owned {
    Display* display;
    Pixmap pixmap;
  };
  cairo_surface_set_user_data(surface, &kPixmapKey, new Owned{display, pixmap}, [](void* data) {
    auto* owned = static_cast<Owned*>(data);
    XFreePixmap(owned->display, owned->pixmap);
    delete owned;
  });
  return Cairo::RefPtr<Cairo::Surface>(new Cairo::Surface(surface, true));
}
#endif

}  // namespace

Cairo::RefPtr<Cairo::Surface> windowSurfaceFrom(const Glib::RefPtr<Gdk::Window>& window,
                                                const Glib::RefPtr<Gdk::Pixbuf>& pixels) {
#ifdef GDK_WINDOWING_X11
  if (auto surface = throughCoreProtocol(window, pixels)) return surface;
#endif
  return throughCairo(window, pixels);
}

}  // namespace toolkit
