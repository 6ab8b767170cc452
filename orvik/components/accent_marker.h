#pragma once
// The short rounded bar in front of a dialog's or a card's title: the
// accent colour, lighter at its top. It takes the size it is given.

#include <gtkmm/drawingarea.h>

namespace orvik {

class AccentMarker : public Gtk::DrawingArea {
 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
};

}  // namespace orvik
