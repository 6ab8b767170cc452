#pragma once
// Real windows driven as a user drives them: GTK on this process's own Xvfb,
// pointer and key input through the XTest extension, and waits on the GLib
// loop. Shared by every test program that puts widgets on screen.

#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include <functional>
#include <memory>
#include <string>

#include "xvfb.h"

// From Xlib, declared here so that its macros (None, Bool, Status) stay out
// of the tests.
struct _XDisplay;

namespace testsupport {

// Starts an Xvfb for this process and GTK on it (X11 backend, Adwaita, no
// animations, no accessibility bus), and aims the input below at it. A test
// main calls it after InitGoogleTest; when only listing tests it starts
// nothing and answers nullptr. Keep the answer alive until the tests end.
std::unique_ptr<Xvfb> startGtkOnOwnDisplay(int& argc, char**& argv);

// The display the input goes to, and this process's connection to it.
const std::string& inputDisplay();
_XDisplay* inputXDisplay();

// Lets GTK handle what the X server has sent.
void settle(int ms = 60);

// Shows window at (0,0) with that size and waits (up to timeoutMs) until it
// is mapped, laid out at that size, and ready() holds when given. False when
// it did not come up in time. It does not settle afterwards: callers differ.
bool showLaidOut(Gtk::Window& window, int width, int height, int timeoutMs,
                 const std::function<bool()>& ready = nullptr);

// Moves the pointer to the centre of widget, and presses or releases one
// button, each on its own, the X server having taken it when they return:
// for what a click in one go cannot show (a held press, a slide off).
void movePointerTo(Gtk::Widget& widget);
void setButton(unsigned button, bool down);

// Moves the pointer to a point in widget's coordinates, or to its centre,
// and clicks button 1.
void clickAt(Gtk::Widget& widget, int x, int y);
void click(Gtk::Widget& widget);

// The waits around one key press: after giving the window the X input focus,
// and after the key went up. The test programs were tuned with different
// ones, and how much of a key's handling has run when pressKey returns is
// what their tests assert against.
struct KeyWaits {
  int afterFocusMs;
  int afterKeyMs;
};

// Gives window the X input focus and presses keysym, with Control and/or
// Shift held around it.
void pressKey(Gtk::Window& window, unsigned keysym, bool shift, bool control, KeyWaits waits);

}  // namespace testsupport
