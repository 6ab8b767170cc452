/*
 * Lays the dots out in equal slots centred in the widget's width. Drawing, hit testing and the
 * public dot position all rest on step() and firstCenter(), so a click lands on the dot that was
 * painted there. Pages count from 1, slots from 0 and left to right. A click or key only reports
 * the wanted page through onSelect; the highlighted dot moves when setPages() is called.
 */
#include "orvik/pages/vm_list/pager_dots.h"

#include <gdk/gdkkeysyms.h>
#include <gtkmm/stylecontext.h>

#include <algorithm>
#include <cmath>

namespace orvik {

PagerDots::PagerDots(int dotSide) : _side(std::max(4, dotSide)) {
  set_can_focus(true);
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::KEY_PRESS_MASK);
}

void PagerDots::setPages(int pages, int current) {
  if (pages == _pages && current == _current) return;
  bool resize = pages != _pages;
  _pages = pages;
  _current = current;
  // Only the page count enters the size request; a new current page needs no more than a redraw.
  if (resize) queue_resize();
  queue_draw();
}

void PagerDots::setDotSide(int side) {
  side = std::max(4, side);
  if (side == _side) return;
  _side = side;
  queue_resize();
}

void PagerDots::get_preferred_width_vfunc(int& minimum, int& natural) const {
  // Never holds the window wide: with little room the dots move closer.
  minimum = _side * 2;
  natural = static_cast<int>(std::max(1, _pages) * _side * 2.0);
}

void PagerDots::get_preferred_height_vfunc(int& minimum, int& natural) const { minimum = natural = _side * 2; }

double PagerDots::step() const {
  if (_pages <= 0) return _side * 2.0;
  // With side 12 and 300 pixels, 10 pages keep the full step of 24, while 50 pages shrink it to
  // 300 / 50 = 6.
  return std::min(_side * 2.0, get_allocated_width() / static_cast<double>(_pages));
}

double PagerDots::firstCenter() const {
  double total = step() * _pages;
  return (get_allocated_width() - total) / 2 + step() / 2;
}

void PagerDots::dotCenter(int k, int& x, int& y) const {
  // Right to left, page 1 takes the last slot: with 5 pages, k = 1 gives slot 4 and k = 5 gives
  // slot 0.
  int slot = get_direction() == Gtk::TEXT_DIR_RTL ? _pages - k : k - 1;
  x = static_cast<int>(std::lround(firstCenter() + slot * step()));
  y = get_allocated_height() / 2;
}

int PagerDots::pageAt(double x) const {
  if (_pages <= 0) return 0;
  // Half a step before the first centre is the left edge of slot 0, so the gaps around a dot
  // belong to it. Outside the slots the answer is 0, which the button handler takes as no page.
  int slot = static_cast<int>(std::floor((x - (firstCenter() - step() / 2)) / step()));
  if (slot < 0 || slot >= _pages) return 0;
  return get_direction() == Gtk::TEXT_DIR_RTL ? _pages - slot : slot + 1;
}

bool PagerDots::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // Once the dots crowd, 0.35 of the step replaces half the side and keeps a gap of 0.3 step
  // between neighbours.
  const double r = std::min(_side / 2.0, step() * 0.35);
  const double cy = get_allocated_height() / 2.0;
  for (int k = 1; k <= _pages; ++k) {
    int x, y;
    dotCenter(k, x, y);
    cr->set_source_rgba(1, 1, 1, k == _current ? 1.0 : 0.4);
    cr->arc(x, cy, r, 0, 2 * M_PI);
    cr->fill();
  }
  if (has_focus() && _pages > 0) {
    int x, y;
    dotCenter(_current, x, y);
    cr->set_source_rgba(0x34 / 255.0, 0x68 / 255.0, 0xEF / 255.0, 1);
    cr->set_line_width(2);
    cr->arc(x, cy, r + 3, 0, 2 * M_PI);
    cr->stroke();
  }
  return true;
}

bool PagerDots::on_button_press_event(GdkEventButton* event) {
  if (event->button != 1) return false;
  grab_focus();
  int page = pageAt(event->x);
  if (page > 0 && onSelect) onSelect(page);
  return true;
}

bool PagerDots::on_key_press_event(GdkEventKey* event) {
  const bool rtl = get_direction() == Gtk::TEXT_DIR_RTL;
  int page = 0;
  switch (event->keyval) {
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
      page = rtl ? _current + 1 : _current - 1;
      break;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right:
      page = rtl ? _current - 1 : _current + 1;
      break;
    case GDK_KEY_Home:
      page = 1;
      break;
    case GDK_KEY_End:
      page = _pages;
      break;
    default:
      return Gtk::DrawingArea::on_key_press_event(event);
  }
  // A step past either end gives 0 or _pages + 1 and is dropped, yet the key counts as handled, so
  // GTK does not move the focus away.
  if (page >= 1 && page <= _pages && page != _current && onSelect) onSelect(page);
  return true;
}

}  // namespace orvik
