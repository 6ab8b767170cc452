#pragma once
// Shared by the toolkit's widget tests: one private X server per test
// process, real input through the XTest extension, and small waits.

#include <gtkmm/widget.h>
#include <gtkmm/window.h>
#include <xtest_input.h>

#include <string>

namespace uitest {

// The display of this process's Xvfb (started by the test main).
const std::string& display();

// Shows window at (0,0) with that size and waits until it is mapped and laid out.
void showWindow(Gtk::Window& window, int width, int height);

// Real pointer input: moves the pointer to the centre of widget (or to a
// point given in widget coordinates) and clicks button 1.
using testsupport::click;
using testsupport::clickAt;

// Real key input to window (it is given the X input focus first).
void pressKey(Gtk::Window& window, unsigned keysym, bool shift = false);
void type(Gtk::Window& window, const std::string& asciiText);

// Lets GTK handle what the X server has sent.
using testsupport::settle;

}  // namespace uitest
