/*
 * Copies a rectangle of an X window into client memory and reads its pixels as 8-bit colours. Both
 * constructors settle the size and then call take, which fetches the image over an X connection of
 * its own. When any step fails there is no image, and reading a pixel or saving then reports
 * failure through the return value.
 */
#include "screen_grab.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

// Xlib last: its macros clash with GoogleTest.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>

namespace testsupport {
namespace {

// Scales one colour field to 0..255. With mask 0xF800 the shift is 11 and max is 31, so a field of
// 31 gives 255 and one of 16 gives 131. An empty mask must return early: it has no lowest bit to
// find, and max would be a zero divisor.
int channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  int shift = __builtin_ctzl(mask);
  unsigned long max = mask >> shift;
  return static_cast<int>(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

// The grab is made from the toplevel's X window, as a widget need not have one of its own; x and y
// are the widget's corner in it.
ScreenGrab::ScreenGrab(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  GdkWindow* window = top ? gtk_widget_get_window(top) : nullptr;
  if (!window || !gtk_widget_get_mapped(widget)) return;
  int x = 0, y = 0;
  if (!gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y)) return;
  _width = gtk_widget_get_allocated_width(widget);
  _height = gtk_widget_get_allocated_height(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  // GTK's drawing travels on its own connection: only once the server has
  // handled all of it does a second connection see the frame GTK drew.
  gdk_display_sync(display);
  take(gdk_display_get_name(display), gdk_x11_window_get_xid(window), x, y);
}

ScreenGrab::ScreenGrab(unsigned long xWindow, int x, int y, int width, int height) : _width(width), _height(height) {
  // A null display name makes Xlib use DISPLAY from the environment.
  take(nullptr, xWindow, x, y);
}

void ScreenGrab::take(const char* display, unsigned long xWindow, int x, int y) {
  if (_width <= 0 || _height <= 0) return;
  Display* d = XOpenDisplay(display);
  if (!d) return;
  _image = XGetImage(d, xWindow, x, y, static_cast<unsigned>(_width), static_cast<unsigned>(_height), AllPlanes,
                     ZPixmap);
  // The image is held in this process's memory, so pixels can be read after the connection is
  // closed.
  XCloseDisplay(d);
}

ScreenGrab::~ScreenGrab() {
  if (_image) XDestroyImage(static_cast<XImage*>(_image));
}

// Points outside the grab and a missing image give -1 in each channel, which no real pixel can.
Rgb ScreenGrab::at(int x, int y) const {
  auto* image = static_cast<XImage*>(_image);
  if (!image || x < 0 || y < 0 || x >= _width || y >= _height) return {-1, -1, -1};
  unsigned long p = XGetPixel(image, x, y);
  return {channel(p, image->red_mask), channel(p, image->green_mask), channel(p, image->blue_mask)};
}

bool ScreenGrab::savePpm(const std::string& path) const {
  if (!_image) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fprintf(f, "P6\n%d %d\n255\n", _width, _height);
  for (int y = 0; y < _height; ++y)
    for (int x = 0; x < _width; ++x) {
      Rgb c = at(x, y);
      unsigned char px[3] = {static_cast<unsigned char>(c.r), static_cast<unsigned char>(c.g),
                             static_cast<unsigned char>(c.b)};
      std::fwrite(px, 1, 3, f);
    }
  // Buffered bytes may reach the disk only now, so the result of fclose decides whether the save
  // worked.
  return std::fclose(f) == 0;
}

}  // namespace testsupport
