#pragma once
// The path of a box with rounded corners, as cards, keys and icons draw it.

#include <cairomm/context.h>

#include <algorithm>
#include <cmath>

namespace toolkit {

// r is kept within half of each side.
inline void roundedRect(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double w, double h, double r) {
  r = std::min({r, w / 2, h / 2});
  cr->begin_new_sub_path();
  cr->arc(x + w - r, y + r, r, -M_PI / 2, 0);
  cr->arc(x + w - r, y + h - r, r, 0, M_PI / 2);
  cr->arc(x + r, y + h - r, r, M_PI / 2, M_PI);
  cr->arc(x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cr->close_path();
}

}  // namespace toolkit
