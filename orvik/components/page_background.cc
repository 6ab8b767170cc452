/*
 * Paints a page from a surface cached for its allocated size, or in a flat colour when that
 * surface could not be made.
 */
#include "orvik/components/page_background.h"

#include <gtkmm/widget.h>
#include <toolkit/window_surface.h>

#include "orvik/utils/embedded_assets.h"

namespace orvik {

void PageBackground::paint(Gtk::Widget& page, const Cairo::RefPtr<Cairo::Context>& cr) {
  const int w = page.get_allocated_width(), h = page.get_allocated_height();
  if (w <= 0 || h <= 0) return;
  // Surface and failure mark both belong to the old size, so a resize drops them together and
  // allows one new attempt.
  if (_width != w || _height != h) {
    _surface.clear();
    _failed = false;
    _width = w;
    _height = h;
  }
  if (!_surface && !_failed) {
    try {
      _surface = toolkit::windowSurfaceFrom(page.get_window(),
                                            EmbeddedAssets::backgroundImage().scaled(w, h, ImageSource::Fit::cover));
    } catch (...) {
      _failed = true;
    }
  }
  if (_surface) cr->set_source(_surface, 0, 0);
  else cr->set_source_rgb(0x10 / 255.0, 0x14 / 255.0, 0x1f / 255.0);
  cr->paint();
}

}  // namespace orvik
