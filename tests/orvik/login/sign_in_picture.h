#pragma once
// The sign-in screen as the whole-process tests see it on the screen: its
// controls found in a screenshot by their colours, and whether it is ready
// to take keys.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "screen_grab.h"

namespace logintest {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  int cx() const { return x + width / 2; }
  int cy() const { return y + height / 2; }
};

class Picture {
 public:
  explicit Picture(const std::string& path) : _pixbuf(gdk_pixbuf_new_from_file(path.c_str(), nullptr)) {}
  // The screen of the X server on `display` as it is now, read from it
  // directly: far quicker than a screenshot through a file, for looks taken
  // one after the other.
  static Picture ofScreen(const std::string& display, int width, int height) {
    const unsigned long root = rootWindow(display);
    // No window 0 for XGetImage: its error would end the test process.
    if (!root) return Picture(static_cast<GdkPixbuf*>(nullptr));
    setenv("DISPLAY", display.c_str(), 1);  // where ScreenGrab looks
    testsupport::ScreenGrab grab(root, 0, 0, width, height);
    if (!grab.ok()) return Picture(static_cast<GdkPixbuf*>(nullptr));
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    guchar* pixels = gdk_pixbuf_get_pixels(p);
    const int stride = gdk_pixbuf_get_rowstride(p);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const testsupport::Rgb c = grab.at(x, y);
        guchar* px = pixels + y * stride + x * 3;
        px[0] = static_cast<guchar>(c.r);
        px[1] = static_cast<guchar>(c.g);
        px[2] = static_cast<guchar>(c.b);
      }
    return Picture(p);
  }
  ~Picture() {
    if (_pixbuf) g_object_unref(_pixbuf);
  }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  bool valid() const { return _pixbuf != nullptr; }
  int width() const { return gdk_pixbuf_get_width(_pixbuf); }
  int height() const { return gdk_pixbuf_get_height(_pixbuf); }
  void rgb(int x, int y, int& r, int& g, int& b) const {
    const guchar* p = gdk_pixbuf_get_pixels(_pixbuf) + y * gdk_pixbuf_get_rowstride(_pixbuf) +
                      x * gdk_pixbuf_get_n_channels(_pixbuf);
    r = p[0];
    g = p[1];
    b = p[2];
  }
  // The client's accent colour 0x3468EF, as the primary buttons are filled.
  bool accent(int x, int y) const {
    int r, g, b;
    rgb(x, y, r, g, b);
    return std::abs(r - 0x34) < 20 && std::abs(g - 0x68) < 20 && std::abs(b - 0xEF) < 20;
  }
  // A field's grey outline.
  bool outline(int x, int y) const {
    int r, g, b;
    rgb(x, y, r, g, b);
    int hi = std::max({r, g, b}), lo = std::min({r, g, b});
    return lo >= 175 && hi <= 236 && hi - lo < 30;
  }

  // The widest accent-filled button: its widest row, then its height at a
  // column clear of the rounded corners and of the centred label.
  std::optional<Rect> widestButton() const {
    Rect best;
    for (int y = 0; y < height(); ++y) {
      int run = 0;
      for (int x = 0; x <= width(); ++x) {
        if (x < width() && accent(x, y)) {
          ++run;
          continue;
        }
        if (run > best.width) best = Rect{x - run, y, run, 0};
        run = 0;
      }
    }
    if (best.width < 60) return std::nullopt;
    int column = best.x + 12, top = best.y, bottom = best.y;
    while (top > 0 && accent(column, top - 1)) --top;
    while (bottom + 1 < height() && accent(column, bottom + 1)) ++bottom;
    best.y = top;
    best.height = bottom - top + 1;
    return best;
  }

  // Accent-coloured text (link buttons) on the card's light ground.
  bool linkText(int x, int y) const {
    int r, g, b;
    rgb(x, y, r, g, b);
    return b > 180 && b - r > 50;
  }

  // The rows of link buttons below a button, each as the links it holds,
  // left to right: runs of columns with link text, split where the gap is
  // wider than a space between words.
  std::vector<std::vector<Rect>> linkRowsBelow(const Rect& button) const {
    std::vector<std::pair<int, int>> bands;
    int start = -1;
    for (int y = button.y + button.height + 4; y < std::min(height(), button.y + button.height + 160); ++y) {
      bool any = false;
      for (int x = button.x; x < button.x + button.width && !any; ++x) any = linkText(x, y);
      if (any && start < 0) start = y;
      if (!any && start >= 0) {
        bands.emplace_back(start, y);
        start = -1;
      }
    }
    std::vector<std::vector<Rect>> rows;
    for (auto [top, bottom] : bands) {
      std::vector<Rect> links;
      int first = -1, last = -1;
      for (int x = button.x; x <= button.x + button.width; ++x) {
        bool any = false;
        for (int y = top; y < bottom && !any && x < button.x + button.width; ++y) any = linkText(x, y);
        if (any) {
          if (first >= 0 && x - last > 7) {
            links.push_back(Rect{first, top, last - first + 1, bottom - top});
            first = -1;
          }
          if (first < 0) first = x;
          last = x;
        }
      }
      if (first >= 0) links.push_back(Rect{first, top, last - first + 1, bottom - top});
      rows.push_back(links);
    }
    return rows;
  }

  // Text fields above a button of the same width: runs of outline rows in
  // the button's first column, nearest first. The focused field is outlined
  // in the accent colour.
  std::vector<Rect> fieldsAbove(const Rect& button) const {
    std::vector<Rect> out;
    int run = 0;
    for (int y = button.y - 2; y > std::max(0, button.y - 400); --y) {
      if (outline(button.x, y) || accent(button.x, y)) {
        ++run;
        continue;
      }
      if (run >= 10) out.push_back(Rect{button.x, y + 1, button.width, run});
      run = 0;
    }
    return out;
  }

  // The bytes of a rectangle, less the insides of the holes: two looks at
  // the screen are compared by them.
  std::string pixels(const Rect& r, const std::vector<Rect>& holes = {}) const {
    std::string out;
    for (int y = std::max(0, r.y); y < std::min(height(), r.y + r.height); ++y)
      for (int x = std::max(0, r.x); x < std::min(width(), r.x + r.width); ++x) {
        bool inside = false;
        for (const Rect& h : holes)
          inside = inside || (x > h.x + 3 && x < h.x + h.width - 4 && y >= h.y && y < h.y + h.height);
        if (inside) continue;
        int r8, g8, b8;
        rgb(x, y, r8, g8, b8);
        out += static_cast<char>(r8);
        out += static_cast<char>(g8);
        out += static_cast<char>(b8);
      }
    return out;
  }

  // A white run of at least `length` pixels on row y: a desktop card.
  bool whiteRun(int y, int length) const {
    if (y < 0 || y >= height()) return false;
    for (int x = 0, run = 0; x < width(); ++x) {
      int r, g, b;
      rgb(x, y, r, g, b);
      run = r > 235 && g > 235 && b > 235 ? run + 1 : 0;
      if (run >= length) return true;
    }
    return false;
  }

 private:
  explicit Picture(GdkPixbuf* owned) : _pixbuf(owned) {}
  static unsigned long rootWindow(const std::string& display);
  GdkPixbuf* _pixbuf;
};

// Keys typed at the sign-in card go where they should once the card is
// drawn, its user name field (above the password) is outlined as the
// focused one is, which needs the window to hold the X input focus too, and
// the card looks the same at two looks in a row, so that nothing is still
// fading or sliding in. The insides of the fields are left out of the
// comparison: the text cursor blinks there.
class SignInCardWatch {
 public:
  bool takesKeys(const Picture& p) {
    auto button = p.valid() ? p.widestButton() : std::nullopt;
    std::vector<Rect> fields;
    if (button && button->width < 260) fields = p.fieldsAbove(*button);
    if (fields.size() < 2) {
      _last.clear();
      return false;
    }
    const Rect& user = fields[1];
    const Rect card{button->x, user.y, button->width, button->y + button->height - user.y};
    std::string now = p.pixels(card, fields);
    const bool same = now == _last;
    _last = std::move(now);
    return same && p.accent(user.x, user.cy());
  }

 private:
  std::string _last;
};

}  // namespace logintest

// Xlib last: its macros clash with C++ headers.
#include <X11/Xlib.h>

inline unsigned long logintest::Picture::rootWindow(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return 0;
  const unsigned long root = DefaultRootWindow(d);
  XCloseDisplay(d);
  return root;
}
