#pragma once
// A press of the primary button on a widget, handed over before GTK's own
// handling of it. On every such press a GTK3 toplevel first runs a drag
// gesture of its own, which asks the pressed widget's style whether the
// widget drags the window; a widget that hovering has just restyled has
// lost GTK's cached answer, and working it out again took most of the
// 0.4-0.6 ms between GDK's dispatch of a press and a soft key's send, when
// the keys were buttons. The press then still passes GTK's gestures.
//
// The press comes early only where GTK would deliver it: to a sensitive,
// shown widget that no grab elsewhere keeps from it. GTK then handles the
// press as ever; the widget's own signals follow.

#include <gtkmm/widget.h>

#include <functional>

namespace orvik_webrtc {

// Main loop. `pressed` runs for each press of the primary button that GDK
// finds on widget (its own window, or its input window as a button has),
// with the press as GDK has it (its place in that window), until widget is
// destroyed or stopEarlyPress is called.
using EarlyPress = std::function<void(const GdkEventButton& press)>;
void onEarlyPress(Gtk::Widget& widget, EarlyPress pressed);
void stopEarlyPress(Gtk::Widget& widget);

}  // namespace orvik_webrtc
