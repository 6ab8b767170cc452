/*
 * Fills the widget's whole allocation with a rounded bar, shaded from top to bottom between two
 * blues.
 */
#include "orvik/components/accent_marker.h"

#include <algorithm>
#include <cmath>

namespace orvik {

bool AccentMarker::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double w = get_allocated_width(), h = get_allocated_height();
  auto gradient = Cairo::LinearGradient::create(0, 0, 0, h);
  gradient->add_color_stop_rgb(0, 0x6e / 255.0, 0x9b / 255.0, 0xff / 255.0);
  gradient->add_color_stop_rgb(1, 0x34 / 255.0, 0x68 / 255.0, 0xef / 255.0);
  // Half the shorter side is the largest radius whose corner arcs do not overlap: 4 by 16 gives 2,
  // making both ends half-circles.
  const double r = std::min(w, h) / 2;
  cr->begin_new_sub_path();
  cr->arc(w - r, r, r, -M_PI / 2, 0);
  cr->arc(w - r, h - r, r, 0, M_PI / 2);
  cr->arc(r, h - r, r, M_PI / 2, M_PI);
  cr->arc(r, r, r, M_PI, 3 * M_PI / 2);
  cr->close_path();
  cr->set_source(gradient);
  cr->fill();
  return true;
}

}  // namespace orvik
