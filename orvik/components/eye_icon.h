#pragma once
// The eye at the end of a password field: open while the text shows, crossed
// out while it is hidden. Drawn here rather than taken from the icon theme,
// because the theme's eyes are SVG, and loading the SVG reader for one small
// picture costs the process about 7 MB at start-up.

#include <gdkmm/pixbuf.h>

#include <cstdint>

namespace orvik {

// A square picture of `size` pixels (at least 8) in the colour `argb`
// (0xAARRGGBB) on a transparent ground.
Glib::RefPtr<Gdk::Pixbuf> eyeIcon(bool crossedOut, int size, std::uint32_t argb);

}  // namespace orvik
