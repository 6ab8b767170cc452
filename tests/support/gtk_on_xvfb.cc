/*
 * Starts a private X server and points GTK at it through the environment, which has to be set
 * before gtk_init because GDK opens its display there.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/main.h>

#include <cstdlib>

#include "xvfb.h"

namespace testsupport {

std::unique_ptr<Xvfb> startGtkOnPrivateDisplay(int& argc, char**& argv, int width, int height) {
  if (GTEST_FLAG_GET(list_tests)) return nullptr;
  auto xvfb = std::make_unique<Xvfb>(width, height);
  setenv("DISPLAY", xvfb->display().c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  gtk_init(&argc, &argv);
  Gtk::Main::init_gtkmm_internals();
  return xvfb;
}

}  // namespace testsupport
