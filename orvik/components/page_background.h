#pragma once
// The picture behind the full-window screens (sign-in, the desktop list, the
// settings pages): the embedded background scaled to cover the page, kept
// in the window's own kind of surface for its size, so that a redraw is a
// copy. Where the picture cannot be made, the page is its dark blue.

#include <cairomm/context.h>
#include <cairomm/surface.h>

namespace Gtk {
class Widget;
}

namespace orvik {

class PageBackground {
 public:
  // Paints the whole of `page`, which must be realized.
  void paint(Gtk::Widget& page, const Cairo::RefPtr<Cairo::Context>& cr);

 private:
  Cairo::RefPtr<Cairo::Surface> _surface;
  int _width = 0, _height = 0;
  bool _failed = false;  // for this size: not tried again on every redraw
};

}  // namespace orvik
