/*
 * Implements the window-management service on GTK 3 and registers it for one client view. Each
 * operation looks up the view's top-level window again, then either acts at once or starts a
 * WindowWatch that settles a Future when the window reports the change, is destroyed or the wait
 * runs out. Size requests leave a pending size that center() uses meanwhile. Where an X server has
 * no window manager offering full screen, the window is moved over its monitor and _NET_WM_STATE
 * is written directly.
 */
#include "window_manager/window_manager_plugin.h"

#include <gtk/gtk.h>
#include <toolkit/client_view.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "window_manager/window_manager.h"
#include "window_watch.h"

#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

namespace window_manager {
namespace {

// How long the window system gets to answer a request before the answer
// is taken as it stands (size) or as a refusal (full screen).
constexpr unsigned kWindowSystemWaitMs = 1000;

using toolkit::Future;
using toolkit::Promise;

// The range is checked before the cast, as converting a NaN or a value too large for int is
// undefined. The check also precedes the cut: with least 1, 0.5 is refused instead of becoming 0,
// while 799.9 passes as 799.
int toPixels(double v, const char* what, int least) {
  if (!std::isfinite(v) || v < least || v > 100000)
    throw WindowError(std::string("invalid ") + what + ": " + std::to_string(v));
  return static_cast<int>(v);
}

// For methods that return a Future, so that callers get the error through it and not as an
// exception.
template <class T>
Future<T> failed(const std::string& message) {
  return Future<T>::ofError(std::make_exception_ptr(WindowError(message)));
}

// A window not yet realized has no GdkWindow and reads as having no state flags at all.
GdkWindowState stateOf(GtkWindow* w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

GdkMonitor* monitorOf(GtkWindow* w) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  // Only a mapped window has a real place on screen. Otherwise the primary monitor is taken, then
  // the first one, and null when the display has none.
  if (gdk && gtk_widget_get_mapped(GTK_WIDGET(w))) {
    if (GdkMonitor* m = gdk_display_get_monitor_at_window(display, gdk)) return m;
  }
  if (GdkMonitor* m = gdk_display_get_primary_monitor(display)) return m;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

// True where a window manager (or a Wayland compositor) will carry out a
// full-screen request. On a bare X server the request goes unanswered.
bool windowSystemOffersFullScreen(GtkWindow* w) {
#ifdef GDK_WINDOWING_X11
  GdkScreen* screen = gtk_window_get_screen(w);
  // The answer depends on the window manager running now, so it is asked for at each request and
  // not kept.
  if (GDK_IS_X11_SCREEN(screen))
    return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"));
#else
  (void)w;
#endif
  return true;
}

#ifdef GDK_WINDOWING_X11
// Adds or removes one state in the window's _NET_WM_STATE. Only done where
// no window manager owns that property.
void setNetWmState(GtkWindow* w, const char* stateName, bool on) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
  GdkDisplay* display = gdk_window_get_display(gdk);
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  Window xid = GDK_WINDOW_XID(gdk);
  Atom property = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE");
  Atom state = gdk_x11_get_xatom_by_name_for_display(display, stateName);

  std::vector<Atom> atoms;
  Atom actualType;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  // The X window may vanish between these calls, and an untrapped X error would end the process.
  gdk_x11_display_error_trap_push(display);
  if (XGetWindowProperty(dpy, xid, property, 0, 1024, False, XA_ATOM, &actualType, &format, &count, &after, &data) ==
          Success &&
      data) {
    if (actualType == XA_ATOM && format == 32) {
      // Xlib hands out 32-bit format items as an array of long, also where long has 64 bits, so
      // reading them as Atom is right.
      auto* list = reinterpret_cast<Atom*>(data);
      // The state is left out of the copy in both cases: that removes it when off, and keeps it
      // from standing twice when it is added again below. Other states are carried over.
      for (unsigned long i = 0; i < count; ++i)
        if (list[i] != state) atoms.push_back(list[i]);
    }
    XFree(data);
  }
  if (on) atoms.push_back(state);
  // The property is replaced as a whole, so the list must already hold the states to keep.
  XChangeProperty(dpy, xid, property, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(atoms.data()),
                  static_cast<int>(atoms.size()));
  gdk_x11_display_error_trap_pop_ignored(display);
}
#endif

// Holds a widget without keeping it alive: null once it is finalised.
class WeakWidget {
 public:
  explicit WeakWidget(GtkWidget* w) : _w(w) {
    // GObject writes null through the address of _w itself, so this object must stay where it is;
    // hence no copying.
    if (_w) g_object_add_weak_pointer(G_OBJECT(_w), reinterpret_cast<gpointer*>(&_w));
  }
  ~WeakWidget() {
    // Without this GObject would later write into memory that is no longer ours.
    if (_w) g_object_remove_weak_pointer(G_OBJECT(_w), reinterpret_cast<gpointer*>(&_w));
  }
  WeakWidget(const WeakWidget&) = delete;
  WeakWidget& operator=(const WeakWidget&) = delete;
  GtkWidget* get() const { return _w; }

 private:
  GtkWidget* _w;
};

class GtkWindowManager : public WindowManager {
 public:
  explicit GtkWindowManager(toolkit::ClientView& view) : _view(GTK_WIDGET(view.gobj())) {}

  Future<void> ensureInitialized() override {
    if (!window()) return failed<void>(kNoWindow);
    return Future<void>::ofValue();
  }

  Future<void> setTitleBarStyle(TitleBarStyle style) override {
    GtkWindow* w = window();
    if (!w) return failed<void>(kNoWindow);
    // An undecorated GtkWindow also hides a header bar set as its title bar.
    gtk_window_set_decorated(w, style == TitleBarStyle::normal);
    return Future<void>::ofValue();
  }

  // Sizes that are not valid fail the Future. A mapped window whose size must change is watched
  // until it has the expected size or the wait ends.
  Future<Size> setSize(Size size) override {
    GtkWindow* w = window();
    if (!w) return failed<Size>(kNoWindow);
    int width, height;
    try {
      width = toPixels(size.width, "window width", 1);
      height = toPixels(size.height, "window height", 1);
    } catch (const WindowError&) {
      return Future<Size>::ofError(std::current_exception());
    }
    if (!_ownsMinimum) {
      // A minimum from elsewhere: only GTK's own, from the content, is left.
      GdkGeometry none = {};
      gtk_window_set_geometry_hints(w, nullptr, &none, GdkWindowHints(0));
    }
    // GTK raises the request to the minimum, so the raised size is the one to wait for: 300x200
    // with a minimum of 400x100 becomes 400x200.
    int expectW = std::max(width, _minSize.first), expectH = std::max(height, _minSize.second);
    int curW, curH;
    gtk_window_get_size(w, &curW, &curH);
    gtk_window_resize(w, width, height);
    // An unmapped window gets no answer yet, and one already at the expected size may get no
    // configure event, so waiting would only run into the time limit.
    if (!gtk_widget_get_mapped(GTK_WIDGET(w)) || (curW == expectW && curH == expectH))
      return Future<Size>::ofValue(this->size());

    _pendingSize = {expectW, expectH};
    Promise<Size> promise;
    auto future = promise.future();
    // The service may be gone when the watch ends. The end handler touches its members only if
    // this token can still be locked; the promise is settled either way.
    auto alive = std::weak_ptr<int>(_alive);
    WindowWatch::start(
        w, "configure-event", kWindowSystemWaitMs,
        [w, expectW, expectH] {
          int cw, ch;
          gtk_window_get_size(w, &cw, &ch);
          return cw == expectW && ch == expectH;
        },
        [this, alive, w, promise](WindowWatch::End end) mutable {
          // The window is gone here, so w must not be used in this branch.
          if (end == WindowWatch::End::destroyed) {
            promise.setError(std::make_exception_ptr(WindowError("the window was destroyed")));
            return;
          }
          // Running out of time is no failure: the size the window has by then is the answer,
          // whether or not it is the one asked for.
          int cw, ch;
          gtk_window_get_size(w, &cw, &ch);
          if (alive.lock()) _pendingSize.reset();
          promise.setValue(Size{double(cw), double(ch)});
        });
    return future;
  }

  Size size() const override {
    GtkWindow* w = requireWindow();
    int cw, ch;
    gtk_window_get_size(w, &cw, &ch);
    return {double(cw), double(ch)};
  }

  void setMinimumSize(Size size) override {
    GtkWindow* w = requireWindow();
    // Both values are checked before anything is stored, so a bad one throws and leaves the
    // earlier minimum in force. Zero is allowed and means no minimum in that direction.
    int width = toPixels(size.width, "minimum width", 0);
    int height = toPixels(size.height, "minimum height", 0);
    _minSize = {width, height};
    // From here on setSize leaves the geometry hints alone; clearing them would drop this minimum.
    _ownsMinimum = true;
    GdkGeometry hints = {};
    hints.min_width = width;
    hints.min_height = height;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  void center() override {
    GtkWindow* w = requireWindow();
    GdkMonitor* monitor = monitorOf(w);
    if (!monitor) throw WindowError("no monitor to centre the window on");
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width, height;
    // While a resize is under way GTK still reports the old size, and centring by that would put
    // the window off centre once it changes.
    if (_pendingSize) {
      width = _pendingSize->first;
      height = _pendingSize->second;
    } else {
      gtk_window_get_size(w, &width, &height);
    }
    // A window of 800x600 on a work area of 1920x1040 at 0,0 goes to 560,220. One larger than the
    // area gets a negative offset and sticks out equally on both sides.
    gtk_window_move(w, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  }

  void setTitle(const std::string& title) override {
    GtkWindow* w = requireWindow();
    gtk_window_set_title(w, title.c_str());
    // A header bar shows its own title once it has one, not the window's.
    if (GtkWidget* bar = gtk_window_get_titlebar(w); bar && GTK_IS_HEADER_BAR(bar))
      gtk_header_bar_set_title(GTK_HEADER_BAR(bar), title.c_str());
  }

  Future<void> setFullScreen(bool on) override {
    GtkWindow* w = window();
    if (!w) return failed<void>(kNoWindow);
    // Besides saving work, this keeps coverMonitor from storing the full-screen geometry as the
    // one to return to.
    if (isFullScreen() == on) return Future<void>::ofValue();
    bool mapped = gtk_widget_get_mapped(GTK_WIDGET(w));
    bool realized = gtk_widget_get_realized(GTK_WIDGET(w));
    bool emulate = !windowSystemOffersFullScreen(w);

    if (emulate) {
      try {
        coverMonitor(w, on);
      } catch (const WindowError&) {
        return Future<void>::ofError(std::current_exception());
      }
    }
    // Before the window is shown this only records the state, which GDK
    // writes into _NET_WM_STATE when it maps the window.
    if (!mapped || !emulate) on ? gtk_window_fullscreen(w) : gtk_window_unfullscreen(w);
    // Without a GdkWindow there is no state to read back, so isFullScreen answers from this record
    // until the window is realized.
    if (!realized) _fullScreenBeforeRealize = on;
    // No state event comes before the window is shown, so there is nothing to wait for.
    if (!mapped) return Future<void>::ofValue();
#ifdef GDK_WINDOWING_X11
    // GDK reads the property back and reports the state change.
    if (emulate) setNetWmState(w, "_NET_WM_STATE_FULLSCREEN", on);
#endif

    Promise<void> promise;
    auto future = promise.future();
    // The handlers capture the window and the promise but not the service, so they need no token
    // as in setSize.
    WindowWatch::start(
        w, "window-state-event", kWindowSystemWaitMs, [w, on] { return fullScreenOf(w) == on; },
        [promise, on](WindowWatch::End end) mutable {
          if (end == WindowWatch::End::matched) {
            promise.setValue();
          } else if (end == WindowWatch::End::destroyed) {
            promise.setError(std::make_exception_ptr(WindowError("the window was destroyed")));
          } else {
            // Here, unlike in setSize, running out of time counts as a refusal.
            promise.setError(std::make_exception_ptr(
                WindowError(on ? "the window manager did not make the window full screen"
                               : "the window manager did not take the window out of full screen")));
          }
        });
    return future;
  }

  bool isFullScreen() const override {
    GtkWindow* w = requireWindow();
    if (!gtk_widget_get_realized(GTK_WIDGET(w))) return _fullScreenBeforeRealize;
    return fullScreenOf(w);
  }

  bool isMaximized() const override { return gtk_window_is_maximized(requireWindow()); }
  void unmaximize() override { gtk_window_unmaximize(requireWindow()); }
  bool isMinimized() const override { return stateOf(requireWindow()) & GDK_WINDOW_STATE_ICONIFIED; }
  void restore() override { gtk_window_deiconify(requireWindow()); }

  void setAlwaysOnTop(bool on) override { gtk_window_set_keep_above(requireWindow(), on); }
  void setSkipTaskbar(bool skip) override { gtk_window_set_skip_taskbar_hint(requireWindow(), skip); }

  void show() override { gtk_widget_show(GTK_WIDGET(requireWindow())); }
  void focus() override { gtk_window_present(requireWindow()); }
  void close() override { gtk_window_close(requireWindow()); }

  Future<void> destroy() override {
    GtkWindow* w = window();
    if (!w) return failed<void>(kNoWindow);
    // Destruction happens within this call, so the Future can be complete on return. The pointer w
    // is not to be used afterwards.
    gtk_widget_destroy(GTK_WIDGET(w));
    return Future<void>::ofValue();
  }

 private:
  static constexpr const char* kNoWindow = "the client view is not in a window";

  static bool fullScreenOf(GtkWindow* w) { return stateOf(w) & GDK_WINDOW_STATE_FULLSCREEN; }

  // Null when the view is gone or sits in no window.
  GtkWindow* window() const {
    GtkWidget* view = _view.get();
    if (!view) return nullptr;
    GtkWidget* top = gtk_widget_get_toplevel(view);
    // GTK answers with the topmost ancestor even if that is no window, or with the view itself
    // when it has no parent, so both checks are needed.
    return top && gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  }

  // For the methods without a Future, which report a missing window by throwing.
  GtkWindow* requireWindow() const {
    GtkWindow* w = window();
    if (!w) throw WindowError(kNoWindow);
    return w;
  }

  // Full screen without a window manager: the window moves over its whole
  // monitor, and back to where it was.
  void coverMonitor(GtkWindow* w, bool on) {
    if (on) {
      GdkMonitor* monitor = monitorOf(w);
      if (!monitor) throw WindowError("no monitor to cover");
      Geometry saved;
      // Position and size must be read before the move below, or the way back would be lost.
      gtk_window_get_position(w, &saved.x, &saved.y);
      gtk_window_get_size(w, &saved.width, &saved.height);
      _beforeFullScreen = saved;
      GdkRectangle area;
      // The whole monitor, panels included, where center() uses the work area.
      gdk_monitor_get_geometry(monitor, &area);
      gtk_window_move(w, area.x, area.y);
      gtk_window_resize(w, area.width, area.height);
    } else if (_beforeFullScreen) {
      gtk_window_move(w, _beforeFullScreen->x, _beforeFullScreen->y);
      gtk_window_resize(w, _beforeFullScreen->width, _beforeFullScreen->height);
      _beforeFullScreen.reset();
    }
  }

  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };

  WeakWidget _view;
  // Carries no data; its lifetime alone tells a pending watch whether the service still exists.
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
  std::pair<int, int> _minSize{0, 0};
  bool _ownsMinimum = false;
  // The size a running setSize waits for, after raising it to the minimum; empty when none is
  // awaited.
  std::optional<std::pair<int, int>> _pendingSize;
  std::optional<Geometry> _beforeFullScreen;
  bool _fullScreenBeforeRealize = false;
};

}  // namespace
}  // namespace window_manager

extern "C" void window_manager_plugin_register_with_registrar(toolkit::PluginRegistrar* registrar) {
  // A null registrar is ignored and no service is registered.
  if (!registrar) return;
  registrar->registerService<window_manager::WindowManager>(
      std::make_shared<window_manager::GtkWindowManager>(registrar->view()));
}
