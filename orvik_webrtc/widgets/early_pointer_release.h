#pragma once
// A release of the primary button, handed over as soon as the X event is
// read. Before GTK sees such a release, GDK ends its record of the press's
// implicit grab by asking the X server where the pointer is now: a server
// grab and two round trips, which queue behind whatever the X server is busy
// with (a frame of the picture), 0.5 ms at p50 and near 3 ms at p99. A soft
// key's release need not wait for that bookkeeping.
//
// Off X11, or before the widget is realized, nothing comes early and the
// widget's own release signals are the only way.

#include <gtkmm/widget.h>

#include <functional>

namespace orvik_webrtc {

class EarlyPointerRelease {
 public:
  // `onRelease` runs on the main loop, from inside GDK's reading of the X
  // event: it may send, but should leave widgets alone. Every release of the
  // primary button on the widget's native window calls it, wherever the press
  // was: the caller knows whether something is held.
  EarlyPointerRelease(Gtk::Widget& widget, std::function<void()> onRelease);
  ~EarlyPointerRelease();
  EarlyPointerRelease(const EarlyPointerRelease&) = delete;
  EarlyPointerRelease& operator=(const EarlyPointerRelease&) = delete;

 private:
  static GdkFilterReturn _filter(GdkXEvent* xevent, GdkEvent* event, gpointer self);
  void _attach();
  void _detach();

  Gtk::Widget& _widget;
  std::function<void()> _onRelease;
  GdkWindow* _window = nullptr;
  int _inputOpcode = -1;
  sigc::connection _realize, _unrealize;
};

}  // namespace orvik_webrtc
