/*
 * Drives GTK widgets with real pointer and key events: points in a widget become root window
 * coordinates, go out through XTest, and the GLib loop then runs so that GTK handles them.
 * startGtkOnOwnDisplay has to come first, since it stores the display name that the input
 * connection is opened with. That connection is separate from GTK's and shared by the input
 * helpers.
 */
#include "xtest_input.h"

#include <gtest/gtest.h>
#include <gtkmm/main.h>
#include <toolkit/main_loop.h>

#include <cstdlib>

// X11 last: its macros (None, Bool, Status) clash with C++ headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace testsupport {
namespace {

std::string& displayName() {
  static std::string name;
  return name;
}

// Adds the point's offset in the toplevel to the origin of the toplevel's window: 10 inside a
// window that begins at 100 gives 110. The toplevel must be realized, because its GDK window is
// used.
void rootPointOf(Gtk::Widget& widget, int x, int y, int& rx, int& ry) {
  auto* top = widget.get_toplevel();
  int tx = 0, ty = 0;
  widget.translate_coordinates(*top, x, y, tx, ty);
  int ox = 0, oy = 0;
  top->get_window()->get_origin(ox, oy);
  rx = ox + tx;
  ry = oy + ty;
}

}  // namespace

std::unique_ptr<Xvfb> startGtkOnOwnDisplay(int& argc, char**& argv) {
  // The same look on every machine, and no animation to wait for.
  setenv("GTK_THEME", "Adwaita", 1);
  auto xvfb = startGtkOnPrivateDisplay(argc, argv, 1920, 1080);
  if (!xvfb) return nullptr;
  displayName() = xvfb->display();
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  return xvfb;
}

const std::string& inputDisplay() { return displayName(); }

Display* inputXDisplay() {
  // Opened on first use and then kept, so a later change of the name has no effect.
  static Display* d = XOpenDisplay(displayName().c_str());
  return d;
}

void settle(int ms) {
  // Waits until the server has processed the requests sent so far, so that their events are under
  // way before the loop runs.
  XSync(inputXDisplay(), False);
  toolkit::runLoopFor(ms);
}

bool showLaidOut(Gtk::Window& window, int width, int height, int timeoutMs, const std::function<bool()>& ready) {
  window.set_default_size(width, height);
  window.move(0, 0);
  window.show_all();
  return toolkit::runLoopUntil(
      [&] {
        auto a = window.get_allocation();
        return window.get_mapped() && a.get_width() == width && a.get_height() == height && (!ready || ready());
      },
      timeoutMs);
}

void clickAt(Gtk::Widget& widget, int x, int y) {
  int rx = 0, ry = 0;
  rootPointOf(widget, x, y, rx, ry);
  Display* d = inputXDisplay();
  XTestFakeMotionEvent(d, -1, rx, ry, CurrentTime);
  XSync(d, False);
  settle(30);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  settle();
}

void movePointerTo(Gtk::Widget& widget) {
  int rx = 0, ry = 0;
  rootPointOf(widget, widget.get_allocated_width() / 2, widget.get_allocated_height() / 2, rx, ry);
  Display* d = inputXDisplay();
  XTestFakeMotionEvent(d, -1, rx, ry, CurrentTime);
  XSync(d, False);
}

void setButton(unsigned button, bool down) {
  Display* d = inputXDisplay();
  XTestFakeButtonEvent(d, button, down ? True : False, CurrentTime);
  XSync(d, False);
}

void click(Gtk::Widget& widget) {
  auto a = widget.get_allocation();
  clickAt(widget, a.get_width() / 2, a.get_height() / 2);
}

void pressKey(Gtk::Window& window, unsigned keysym, bool shift, bool control, KeyWaits waits) {
  Display* d = inputXDisplay();
  // The window has to be viewable, or the server answers with a BadMatch error.
  XSetInputFocus(d, gdk_x11_window_get_xid(window.get_window()->gobj()), RevertToParent, CurrentTime);
  XSync(d, False);
  settle(waits.afterFocusMs);
  KeyCode code = XKeysymToKeycode(d, keysym);
  KeyCode shiftCode = XKeysymToKeycode(d, XK_Shift_L), controlCode = XKeysymToKeycode(d, XK_Control_L);
  // Modifiers go down before the key and come up after it, so the key arrives with them held.
  if (control) XTestFakeKeyEvent(d, controlCode, True, CurrentTime);
  if (shift) XTestFakeKeyEvent(d, shiftCode, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(d, shiftCode, False, CurrentTime);
  if (control) XTestFakeKeyEvent(d, controlCode, False, CurrentTime);
  settle(waits.afterKeyMs);
}

}  // namespace testsupport
