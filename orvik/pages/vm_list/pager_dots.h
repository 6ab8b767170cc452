#pragma once
// The desktop list's pager: one dot per page, the current page's fully
// white, the others at 40 %. One widget draws every dot, so that a list of a
// thousand desktops costs no more to lay out and redraw than a short one.
// A tap on a dot chooses its page; with the focus, Left and Right (mirrored
// right to left), Home and End move through the pages.

#include <gtkmm/drawingarea.h>

#include <functional>

namespace orvik {

class PagerDots : public Gtk::DrawingArea {
 public:
  explicit PagerDots(int dotSide);

  void setPages(int pages, int current);
  void setDotSide(int side);
  int pages() const { return _pages; }
  int current() const { return _current; }
  // The centre of dot k (1-based) in the widget's coordinates.
  void dotCenter(int k, int& x, int& y) const;

  std::function<void(int page)> onSelect;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  bool on_button_press_event(GdkEventButton* event) override;
  bool on_key_press_event(GdkEventKey* event) override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;

 private:
  double step() const;
  double firstCenter() const;
  int pageAt(double x) const;

  int _pages = 0;
  int _current = 1;
  int _side;
};

}  // namespace orvik
