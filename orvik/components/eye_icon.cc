#include "orvik/components/eye_icon.h"

#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <gdkmm/general.h>

#include <algorithm>
#include <cmath>

namespace orvik {

Glib::RefPtr<Gdk::Pixbuf> eyeIcon(bool crossedOut, int size, std::uint32_t argb) {
  size = std::max(8, size);
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, size, size);
  auto cr = Cairo::Context::create(surface);
  cr->scale(size / 24.0, size / 24.0);  // drawn on a 24-unit grid
  cr->set_source_rgba(((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                      ((argb >> 24) & 0xFF) / 255.0);
  cr->set_line_width(2);
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  cr->set_line_join(Cairo::LINE_JOIN_ROUND);

  // The lids: two curves meeting at the corners of the eye.
  cr->move_to(2, 12);
  cr->curve_to(5.5, 6, 18.5, 6, 22, 12);
  cr->curve_to(18.5, 18, 5.5, 18, 2, 12);
  cr->close_path();
  cr->stroke();
  // The iris.
  cr->arc(12, 12, 3.2, 0, 2 * M_PI);
  cr->fill();

  if (crossedOut) {
    // A stroke from corner to corner, with a transparent margin so that it
    // reads as lying on top of the eye.
    cr->save();
    cr->set_operator(Cairo::OPERATOR_CLEAR);
    cr->set_line_width(5);
    cr->move_to(4, 3.5);
    cr->line_to(20, 20.5);
    cr->stroke();
    cr->restore();
    cr->move_to(4, 3.5);
    cr->line_to(20, 20.5);
    cr->stroke();
  }
  surface->flush();
  return Gdk::Pixbuf::create(surface, 0, 0, size, size);
}

}  // namespace orvik
