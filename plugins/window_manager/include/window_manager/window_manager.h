#pragma once
// The window-management service: look it up in the client view's registry
// with registry.service<window_manager::WindowManager>().
//
// It acts on the top-level window that holds the client view, found anew at
// every call. Sizes are logical pixels, the units GTK lays windows out in
// (device pixels divided by the display's scale); a fractional size is cut
// to whole pixels towards zero. Everything here belongs to the main loop.
//
// Operations that the window system carries out later return a Future that
// completes once the window shows the change (or once it is clear that it
// will not); the others act at once. Every operation throws WindowError,
// and every Future fails with it, when the view is in no window.

#include <toolkit/future.h>

#include <stdexcept>
#include <string>

namespace window_manager {

struct WindowError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

enum class TitleBarStyle { normal, hidden };

class WindowManager {
 public:
  virtual ~WindowManager() = default;

  // Completes once the view sits in a top-level window, failing when it
  // is in none.
  virtual toolkit::Future<void> ensureInitialized() = 0;

  // Hidden: no title bar at all, neither the window manager's nor a header
  // bar of the window's own; normal brings it back with its buttons. The
  // window buttons live in the title bar, so they come and go with it.
  virtual toolkit::Future<void> setTitleBarStyle(TitleBarStyle style) = 0;

  // Completes with the size the window has once the window system has
  // answered: a size below the minimum set here is raised to it, and a
  // window manager may choose otherwise. A window not shown yet takes the
  // size when it is shown, and completes at once.
  virtual toolkit::Future<Size> setSize(Size size) = 0;
  virtual Size size() const = 0;
  // The minimum size belongs to this service. One that other code gave the
  // window (the runner's) gives way at the first setSize, or it would raise
  // the size asked for; set the minimum here afterwards.
  virtual void setMinimumSize(Size size) = 0;
  // Centres the window on the work area of its monitor (the primary one
  // before it is shown).
  virtual void center() = 0;
  virtual void setTitle(const std::string& title) = 0;

  // Full screen on the window's monitor. Completes when the window reports
  // the new state; fails when the window manager has not done so within a
  // second. Where no window manager offers full screen (a bare X server),
  // the window covers its monitor by itself and says so in _NET_WM_STATE,
  // so that a window manager started later adopts the state.
  virtual toolkit::Future<void> setFullScreen(bool on) = 0;
  virtual bool isFullScreen() const = 0;
  virtual bool isMaximized() const = 0;
  virtual void unmaximize() = 0;
  virtual bool isMinimized() const = 0;
  // Brings a minimised window back.
  virtual void restore() = 0;

  // Hints for the window manager: without one they have no effect on a
  // window already shown.
  virtual void setAlwaysOnTop(bool on) = 0;
  virtual void setSkipTaskbar(bool skip) = 0;

  virtual void show() = 0;
  // Raises the window and gives it the keyboard focus.
  virtual void focus() = 0;
  // Asks the window to close, as its close button does: the application
  // may still refuse.
  virtual void close() = 0;
  // Destroys the window outright. Completes after it is gone.
  virtual toolkit::Future<void> destroy() = 0;
};

}  // namespace window_manager
