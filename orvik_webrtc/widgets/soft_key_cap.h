#pragma once
// One key of the soft keyboard: drawn by itself, with no state in GTK's
// styles.
//
// As GtkButtons, the keys made every tap costly for the main loop: the
// pointer's way onto a key, its press and its release each changed a
// button's state, and GTK worked out the button's style anew against the
// whole theme each time (a fifth of the main loop's time while tapping); on
// every press the toplevel's drag gesture then asked the freshly restyled
// button for a style property, worked out again too. A tap that came
// meanwhile waited. A key cap keeps its hover, press and highlight itself
// and only redraws, each look from a picture of its own made once (a
// rounded box and a glyph drawn anew cost 80 us a key).
//
// It has an input window, as a button has: the pointer's way onto it and off
// it comes as crossing events. Taken as motion events over the whole
// keyboard, GDK would hold each one for the next frame, and every X event
// read after it too (a tap's press and release up to 16 ms late).

#include <cairomm/surface.h>
#include <glibmm/extraclassinit.h>
#include <gtkmm/widget.h>
#include <pangomm/layout.h>

#include <string>
#include <utility>

namespace orvik_webrtc {

class SoftKeyCapClass : public Glib::ExtraClassInit {
 protected:
  SoftKeyCapClass();
};

class SoftKeyCap : public SoftKeyCapClass, public Gtk::Widget {
 public:
  SoftKeyCap();

  void setLabel(const std::string& label);
  const std::string& label() const { return _label; }
  // An icon theme name drawn in place of a label.
  void setIcon(const std::string& icon);
  void setSmall(bool small);

  // Under the pointer; held down; a latched modifier or chosen mode.
  void setHovered(bool on);
  void setPressed(bool on);
  void setLit(bool on);
  bool lit() const { return _lit; }
  // Whether a point in the key's own coordinates (an event's) lies on it.
  bool covers(double x, double y) const;

  // The keyboard's way to the key, with Tab to it and Enter or Space, and
  // gtk_widget_activate.
  sigc::signal<void()>& signalActivate() { return _activate; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void on_style_updated() override;
  void on_direction_changed(Gtk::TextDirection previous) override;
  void on_screen_changed(const Glib::RefPtr<Gdk::Screen>& previous) override;
  void on_realize() override;
  void on_unrealize() override;
  void on_map() override;
  void on_unmap() override;
  void on_size_allocate(Gtk::Allocation& allocation) override;
  bool on_enter_notify_event(GdkEventCrossing* event) override;
  bool on_leave_notify_event(GdkEventCrossing* event) override;

 private:
  enum Look { face, hoveredLook, pressedLook, litLook, looks };
  void _forget();
  Glib::RefPtr<Pango::Layout> _text(bool bold) const;
  std::pair<int, int> _wanted() const;
  Cairo::RefPtr<Cairo::Surface> _image() const;
  Cairo::RefPtr<Cairo::ImageSurface> _look(Look look, int width, int height, int scale);

  GdkWindow* _input = nullptr;
  std::string _label, _icon;
  bool _small = false, _hovered = false, _pressed = false, _lit = false;
  mutable Glib::RefPtr<Pango::Layout> _layout, _boldLayout;
  mutable Cairo::RefPtr<Cairo::Surface> _iconSurface;
  mutable int _iconScale = 0;
  Cairo::RefPtr<Cairo::ImageSurface> _looks[looks];
  int _looksWidth = 0, _looksHeight = 0, _looksScale = 0;
  sigc::signal<void()> _activate;
};

}  // namespace orvik_webrtc
