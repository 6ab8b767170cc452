#pragma once
// An overlay over the session's picture drawn from a copy of itself while
// nothing in it changed. The picture is redrawn with every video frame, and
// GTK then redraws whatever lies over it: a keyboard of some fifty rounded
// keys cost the main loop about 20 ms a frame on the X server's render path,
// during which the keys typed on it waited. The copy is made anew when
// anything drawn in the widget's own window asks to be redrawn (hover,
// press, a new label, a style transition) or when its size changes.

namespace Gtk {
class Widget;
}

namespace orvik_webrtc {

// widget must have a window of its own (an EventBox with its visible
// window, as it has by default); it keeps the copy until it is unrealized.
void drawFromCache(Gtk::Widget& widget);

}  // namespace orvik_webrtc
