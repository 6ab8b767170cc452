/*
 * Holds the pointer in the view's toplevel with a seat grab and turns XInput 2 raw events into
 * relative motion. Locking checks the display, grabs, connects the signals that can end the lock,
 * selects raw events on the root window and installs an event filter. The filter works out each
 * delta, puts the pointer back in the centre and broadcasts the motion. Both an explicit unlock
 * and a lock that ends by itself go through one release step, which undoes all of this. A lock
 * that ends by itself is announced afterwards.
 */
#include "pointer_lock/pointer_lock_plugin.h"

#include <gtk/gtk.h>
#include <toolkit/client_view.h>
#include <toolkit/main_loop.h>

#include <map>
#include <string>

#include "pointer_lock/pointer_lock.h"

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#endif

namespace pointer_lock {
namespace {

class X11PointerLock : public PointerLock {
 public:
  explicit X11PointerLock(toolkit::ClientView& view) : _view(GTK_WIDGET(view.gobj())) {
    // The view may go away before this object; _view then becomes null and lock() reports that the
    // window is not shown.
    g_object_add_weak_pointer(G_OBJECT(_view), reinterpret_cast<gpointer*>(&_view));
  }

  ~X11PointerLock() override {
    release();
    if (_view) g_object_remove_weak_pointer(G_OBJECT(_view), reinterpret_cast<gpointer*>(&_view));
  }

  void ensureInitialized() override { (void)rawMotionDisplay(); }

  void lock() override {
    // _window doubles as the locked state: it is set only after the grab succeeded and is cleared
    // by release().
    if (_window) return;
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = rawMotionDisplay();
    GtkWidget* top = _view ? gtk_widget_get_toplevel(_view) : nullptr;
    // gtk_widget_get_toplevel() answers the topmost ancestor even when that is no window, so a
    // view not yet placed in one is caught by the second test.
    if (!top || !gtk_widget_is_toplevel(top) || !gtk_widget_get_mapped(top))
      throw PointerLockError("the window is not shown");
    GdkWindow* gdkWindow = gtk_widget_get_window(top);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkCursor* blank = gdk_cursor_new_for_display(display, GDK_BLANK_CURSOR);
    // With owner events FALSE, pointer events are reported relative to the toplevel's window
    // rather than to the child under the pointer. The blank cursor lasts as long as the grab.
    GdkGrabStatus status =
        gdk_seat_grab(seat, gdkWindow, GDK_SEAT_CAPABILITY_POINTER, FALSE, blank, nullptr, nullptr, nullptr);
    g_object_unref(blank);
    if (status != GDK_GRAB_SUCCESS) throw PointerLockError(std::string("the pointer cannot be grabbed: ") + why(status));

    // Everything that can throw is behind us, so a failed lock() leaves no state to undo.
    _window = top;
    _seat = seat;
    _display = display;
    g_object_add_weak_pointer(G_OBJECT(_window), reinterpret_cast<gpointer*>(&_window));
    _handlers[0] = g_signal_connect(_window, "grab-broken-event", G_CALLBACK(&X11PointerLock::onGrabBroken), this);
    _handlers[1] = g_signal_connect(_window, "unmap", G_CALLBACK(&X11PointerLock::onUnmap), this);
    // Closing the window can raise both "unmap" and "destroy". The first one releases the lock and
    // disconnects both handlers, so the end is announced once.
    _handlers[2] = g_signal_connect(_window, "destroy", G_CALLBACK(&X11PointerLock::onUnmap), this);
    // Axis data is read afresh for each lock. Forgetting the last positions makes the first event
    // of an absolute device count as no motion instead of a jump from where the previous lock left
    // it.
    _axes.clear();
    _lastAbsolute.clear();
    selectRawMotion(true);
    // A null window makes the filter see the events of all windows; raw events are not addressed
    // to the toplevel.
    gdk_window_add_filter(nullptr, &X11PointerLock::filter, this);
    warpToCentre();
#endif
  }

  void unlock() override { release(); }
  bool locked() const override { return _window != nullptr; }
  toolkit::Broadcast<Motion>& motion() override { return _motion; }
  toolkit::Broadcast<LockEnded>& ended() override { return _ended; }

 private:
#ifdef GDK_WINDOWING_X11
  static const char* why(GdkGrabStatus status) {
    switch (status) {
      case GDK_GRAB_ALREADY_GRABBED: return "another application holds it";
      case GDK_GRAB_NOT_VIEWABLE: return "the window is not viewable";
      case GDK_GRAB_FROZEN: return "it is frozen by another grab";
      case GDK_GRAB_INVALID_TIME: return "invalid time";
      default: return "refused";
    }
  }
#endif

  // The view's display, when it can give raw motion: XInput 2.1 or later,
  // for raw events on the root window while we hold a grab of our own.
  GdkDisplay* rawMotionDisplay() {
    GtkWidget* top = _view ? gtk_widget_get_toplevel(_view) : nullptr;
    GdkDisplay* display = top ? gtk_widget_get_display(top) : gdk_display_get_default();
    if (!display) throw PointerLockError("no display is open");
#ifdef GDK_WINDOWING_X11
    if (!GDK_IS_X11_DISPLAY(display)) throw PointerLockError("pointer lock needs an X11 display");
    // The extension check runs once per display; _xiOpcode still holds its result.
    if (display == _checkedDisplay) return display;
    Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    int event, error;
    if (!XQueryExtension(dpy, "XInputExtension", &_xiOpcode, &event, &error))
      throw PointerLockError("the X server has no XInput extension");
    // GDK has announced its own XInput 2 version on this connection; asking
    // for the same one is accepted, and the answer is what the server has.
    int major = 2, minor = 3;
    // The trap keeps an X error from ending the process; the status and version decide below. A
    // server with 2.0 is refused, one with 2.1 passes.
    gdk_x11_display_error_trap_push(display);
    Status st = XIQueryVersion(dpy, &major, &minor);
    gdk_x11_display_error_trap_pop_ignored(display);
    if (st != Success || major < 2 || (major == 2 && minor < 1))
      throw PointerLockError("the X server's XInput is older than 2.1");
    _checkedDisplay = display;
    return display;
#else
    throw PointerLockError("pointer lock needs an X11 display");
#endif
  }

#ifdef GDK_WINDOWING_X11
  void selectRawMotion(bool on) {
    Display* dpy = GDK_DISPLAY_XDISPLAY(_display);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    // Selecting replaces this client's earlier mask for these devices on the root window, so a
    // mask with no bit set turns the events off.
    if (on) XISetMask(bits, XI_RawMotion);
    XIEventMask mask;
    mask.deviceid = XIAllMasterDevices;
    mask.mask_len = sizeof bits;
    mask.mask = bits;
    XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
    // Without the flush the request could wait in Xlib's output buffer.
    XFlush(dpy);
  }

  // The hidden pointer stays in the middle of the window, so that it never
  // rests on an edge and a click always lands in the window.
  void warpToCentre() {
    GdkWindow* w = gtk_widget_get_window(_window);
    if (!w) return;
    int x, y;
    gdk_window_get_origin(w, &x, &y);
    // The warp takes root coordinates: a window at (100, 50) of 801 by 600 gives (500, 350).
    gdk_device_warp(gdk_seat_get_pointer(_seat), gdk_window_get_screen(w), x + gdk_window_get_width(w) / 2,
                    y + gdk_window_get_height(w) / 2);
  }

  // The defaults describe a relative axis, which is also what an axis that cannot be found counts
  // as.
  struct AxisRange {
    bool absolute = false;
    double min = 0, max = 0;
  };

  // Absolute devices (tablets, the pointers of virtual machines) report
  // positions, not motion: their deltas are the change since the last event,
  // scaled from the axis range onto the screen.
  AxisRange axisOf(int device, int axis) {
    // Asking the server about a device takes a round trip, so the answer is kept per device and
    // axis, a failed one included.
    auto key = std::make_pair(device, axis);
    if (auto it = _axes.find(key); it != _axes.end()) return it->second;
    AxisRange range;
    Display* dpy = GDK_DISPLAY_XDISPLAY(_display);
    int count = 0;
    // The device may have been unplugged since its event was sent; the trap absorbs the resulting
    // error and info is null.
    gdk_x11_display_error_trap_push(_display);
    XIDeviceInfo* info = XIQueryDevice(dpy, device, &count);
    gdk_x11_display_error_trap_pop_ignored(_display);
    for (int i = 0; info && i < info->num_classes; ++i) {
      if (info->classes[i]->type != XIValuatorClass) continue;
      auto* v = reinterpret_cast<XIValuatorClassInfo*>(info->classes[i]);
      if (v->number != axis) continue;
      range.absolute = v->mode == XIModeAbsolute;
      range.min = v->min;
      range.max = v->max;
    }
    if (info) XIFreeDeviceInfo(info);
    _axes[key] = range;
    return range;
  }

  double deltaOf(int device, int axis, double value) {
    AxisRange range = axisOf(device, axis);
    if (!range.absolute) return value;
    auto key = std::make_pair(device, axis);
    auto last = _lastAbsolute.find(key);
    // The first position has nothing to be compared with, so its delta is 0.
    double previous = last == _lastAbsolute.end() ? value : last->second;
    _lastAbsolute[key] = value;
    // An empty or reversed range cannot be scaled by; the plain difference is used.
    if (range.max <= range.min) return value - previous;
    Display* dpy = GDK_DISPLAY_XDISPLAY(_display);
    double extent = axis == 0 ? DisplayWidth(dpy, DefaultScreen(dpy)) : DisplayHeight(dpy, DefaultScreen(dpy));
    // With a range of 0 to 1000 on a screen 2000 wide, moving from 500 to 510 gives 10 * 2000 /
    // 1000 = 20 pixels.
    return (value - previous) * extent / (range.max - range.min);
  }

  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
    auto* lock = static_cast<X11PointerLock*>(self);
    auto* e = static_cast<XEvent*>(xevent);
    // Other events go on to GDK untouched; raw motion is consumed here in every case.
    if (e->type != GenericEvent || e->xcookie.extension != lock->_xiOpcode || e->xcookie.evtype != XI_RawMotion)
      return GDK_FILTER_CONTINUE;
    // GDK fetches the cookie's data before filters run.
    auto* raw = static_cast<XIRawEvent*>(e->xcookie.data);
    if (!raw || !lock->_window) return GDK_FILTER_REMOVE;
    Motion m;
    const double* value = raw->raw_values;
    // raw_values is packed: it has an entry only for axes whose bit is set, so value advances only
    // past those. With bits 1 and 2 set, the first entry is axis 1 and dx stays 0. mask_len counts
    // bytes, hence the 8.
    for (int axis = 0; axis < raw->valuators.mask_len * 8; ++axis) {
      if (!XIMaskIsSet(raw->valuators.mask, axis)) continue;
      // sourceid names the physical device behind the master, whose axis mode and range are the
      // ones needed.
      if (axis == 0) m.dx = lock->deltaOf(raw->sourceid, 0, *value);
      if (axis == 1) m.dy = lock->deltaOf(raw->sourceid, 1, *value);
      ++value;
    }
    // Events that carry only other axes end here and reach no listener.
    if (m.dx == 0 && m.dy == 0) return GDK_FILTER_REMOVE;
    // Warping comes before the broadcast because a listener may call unlock(), after which _window
    // is null.
    lock->warpToCentre();
    // A listener's error must not unwind through GDK's event dispatch.
    try {
      lock->_motion.emit(m);
    } catch (...) {
      toolkit::reportUncaught(std::current_exception());
    }
    return GDK_FILTER_REMOVE;
  }

  static gboolean onGrabBroken(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<X11PointerLock*>(self)->endByItself("another grab took the pointer");
    return FALSE;
  }
  static void onUnmap(GtkWidget*, gpointer self) {
    static_cast<X11PointerLock*>(self)->endByItself("the window was hidden or closed");
  }
#endif

  void endByItself(const std::string& reason) {
    if (!_window) return;
    // Released first, so a listener finds locked() false and may lock again at once.
    release();
    try {
      _ended.emit(LockEnded{reason});
    } catch (...) {
      toolkit::reportUncaught(std::current_exception());
    }
  }

  // Does nothing when not locked, so the destructor and unlock() may call it at any time.
  void release() {
    if (!_window) return;
#ifdef GDK_WINDOWING_X11
    gdk_window_remove_filter(nullptr, &X11PointerLock::filter, this);
    selectRawMotion(false);
    // The handlers go before the ungrab, so giving up our own grab cannot come back as a lock that
    // ended by itself.
    for (gulong h : _handlers) g_signal_handler_disconnect(_window, h);
    // The weak pointer is removed while _window still names the object it was added to.
    g_object_remove_weak_pointer(G_OBJECT(_window), reinterpret_cast<gpointer*>(&_window));
    _window = nullptr;
    gdk_seat_ungrab(_seat);
    // Sends the ungrab to the server now rather than with some later request.
    gdk_display_flush(_display);
#endif
  }

  GtkWidget* _view;             // weak
  GtkWidget* _window = nullptr;  // the locked window, weak
  GdkSeat* _seat = nullptr;
  GdkDisplay* _display = nullptr;
  GdkDisplay* _checkedDisplay = nullptr;
  int _xiOpcode = 0;
  gulong _handlers[3] = {};
  std::map<std::pair<int, int>, AxisRange> _axes;
  std::map<std::pair<int, int>, double> _lastAbsolute;
  toolkit::Broadcast<Motion> _motion;
  toolkit::Broadcast<LockEnded> _ended;
};

}  // namespace
}  // namespace pointer_lock

extern "C" void pointer_lock_plugin_register_with_registrar(toolkit::PluginRegistrar* registrar) {
  if (!registrar) return;
  // Making the service does not look at the display, so registering works on any of them;
  // ensureInitialized() and lock() do the checking.
  registrar->registerService<pointer_lock::PointerLock>(
      std::make_shared<pointer_lock::X11PointerLock>(registrar->view()));
}
