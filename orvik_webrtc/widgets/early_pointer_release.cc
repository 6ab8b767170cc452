#include "orvik_webrtc/widgets/early_pointer_release.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>

namespace orvik_webrtc {

EarlyPointerRelease::EarlyPointerRelease(Gtk::Widget& widget, std::function<void()> onRelease)
    : _widget(widget), _onRelease(std::move(onRelease)) {
  _realize = _widget.signal_realize().connect([this] { _attach(); });
  // Before GTK takes the windows down, so the filter goes with them.
  _unrealize = _widget.signal_unrealize().connect([this] { _detach(); }, false);
  if (_widget.get_realized()) _attach();
}

EarlyPointerRelease::~EarlyPointerRelease() {
  _realize.disconnect();
  _unrealize.disconnect();
  _detach();
}

void EarlyPointerRelease::_attach() {
  _detach();
  GdkWindow* window = gtk_widget_get_window(_widget.gobj());
  // X events come to the native window the widget's own window lives in.
  while (window && !gdk_window_has_native(window)) window = gdk_window_get_parent(window);
  if (!window || !GDK_IS_X11_WINDOW(window)) return;
  Display* display = GDK_WINDOW_XDISPLAY(window);
  int event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", &_inputOpcode, &event, &error)) _inputOpcode = -1;
  _window = GDK_WINDOW(g_object_ref(window));
  gdk_window_add_filter(_window, &EarlyPointerRelease::_filter, this);
}

void EarlyPointerRelease::_detach() {
  if (!_window) return;
  gdk_window_remove_filter(_window, &EarlyPointerRelease::_filter, this);
  g_object_unref(_window);
  _window = nullptr;
}

GdkFilterReturn EarlyPointerRelease::_filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* self = static_cast<EarlyPointerRelease*>(data);
  auto* x = static_cast<XEvent*>(xevent);
  bool release = false;
  if (x->type == GenericEvent && x->xcookie.extension == self->_inputOpcode && x->xcookie.evtype == XI_ButtonRelease &&
      x->xcookie.data) {
    auto* e = static_cast<const XIDeviceEvent*>(x->xcookie.data);
    // A touch's emulated pointer is not a pointer release: GTK sees the
    // touch's own end.
    release = e->detail == Button1 && !(e->flags & XIPointerEmulated);
  } else if (x->type == ButtonRelease) {
    // GDK without XInput 2.
    release = x->xbutton.button == Button1;
  }
  if (release && self->_onRelease) self->_onRelease();
  // GDK and GTK handle the release as ever.
  return GDK_FILTER_CONTINUE;
}

}  // namespace orvik_webrtc
