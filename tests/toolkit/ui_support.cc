/*
 * Forwards the widget tests' window and key helpers to testsupport, with fixed waits for each
 * action.
 */
#include "ui_support.h"

#include <gtest/gtest.h>
#include <xtest_input.h>

namespace uitest {

const std::string& display() { return testsupport::inputDisplay(); }

void showWindow(Gtk::Window& window, int width, int height) {
  testsupport::showLaidOut(window, width, height, 3000);
  settle(50);
}

void pressKey(Gtk::Window& window, unsigned keysym, bool shift) {
  testsupport::pressKey(window, keysym, shift, false, {.afterFocusMs = 20, .afterKeyMs = 60});
}

// Printable ASCII codes equal their X keysyms, so 'a' is sent as 0x61, without shift.
void type(Gtk::Window& window, const std::string& asciiText) {
  for (char c : asciiText) pressKey(window, static_cast<unsigned char>(c));
}

}  // namespace uitest
