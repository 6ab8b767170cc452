#include "ui_support.h"

#include <gtest/gtest.h>
#include <gtkmm/main.h>
#include <toolkit/main_loop.h>
#include <xvfb.h>

// X11 last: its macros (None, Bool, Status) clash with C++ headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <cstdlib>
#include <memory>

namespace uitest {
namespace {

std::string& displayName() {
  static std::string name;
  return name;
}

Display* xdisplay() {
  static Display* d = XOpenDisplay(displayName().c_str());
  return d;
}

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

const std::string& display() { return displayName(); }

void settle(int ms) {
  XSync(xdisplay(), False);
  toolkit::runLoopFor(ms);
}

void showWindow(Gtk::Window& window, int width, int height) {
  window.set_default_size(width, height);
  window.move(0, 0);
  window.show_all();
  toolkit::runLoopUntil(
      [&] {
        auto a = window.get_allocation();
        return window.get_mapped() && a.get_width() == width && a.get_height() == height;
      },
      3000);
  settle(50);
}

void clickAt(Gtk::Widget& widget, int x, int y) {
  int rx = 0, ry = 0;
  rootPointOf(widget, x, y, rx, ry);
  Display* d = xdisplay();
  XTestFakeMotionEvent(d, -1, rx, ry, CurrentTime);
  XSync(d, False);
  settle(30);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  settle();
}

void click(Gtk::Widget& widget) {
  auto a = widget.get_allocation();
  clickAt(widget, a.get_width() / 2, a.get_height() / 2);
}

void pressKey(Gtk::Window& window, unsigned keysym, bool shift) {
  Display* d = xdisplay();
  XSetInputFocus(d, gdk_x11_window_get_xid(window.get_window()->gobj()), RevertToParent, CurrentTime);
  XSync(d, False);
  settle(20);
  KeyCode shiftCode = XKeysymToKeycode(d, XK_Shift_L);
  KeyCode code = XKeysymToKeycode(d, keysym);
  if (shift) XTestFakeKeyEvent(d, shiftCode, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(d, shiftCode, False, CurrentTime);
  settle();
}

void type(Gtk::Window& window, const std::string& asciiText) {
  for (char c : asciiText) pressKey(window, static_cast<unsigned char>(c));
}

}  // namespace uitest

// Each test process gets its own X server, so tests run in parallel without
// seeing each other's windows or pointer.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<testsupport::Xvfb> xvfb;
  if (!GTEST_FLAG_GET(list_tests)) {
    xvfb = std::make_unique<testsupport::Xvfb>(1920, 1080);
    uitest::displayName() = xvfb->display();
    setenv("DISPLAY", xvfb->display().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_THEME", "Adwaita", 1);
    gtk_init(&argc, &argv);
    Gtk::Main::init_gtkmm_internals();
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  }
  return RUN_ALL_TESTS();
}
