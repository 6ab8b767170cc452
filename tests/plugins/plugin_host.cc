/*
 * Gives plug-in tests a real window with an engine view in it, on a private X server. The entry
 * point starts GTK on that server before any test runs and lends it to the display lookup for the
 * length of the run. A Host builds the window and view, takes plug-ins through add, and puts the
 * window on screen only when show is called. Waiting is done by running the main loop with a time
 * limit, so pending events are handled meanwhile.
 */
#include "plugin_host.h"

#include <gtest/gtest.h>
#include <gtkmm/main.h>

#include <cstdlib>
#include <vector>

#include "xvfb.h"

// Xlib's macros clash with gtkmm and gtest: last.
#include <gdk/gdkx.h>

namespace plugintest {
namespace {
testsupport::Xvfb* gXvfb = nullptr;
}

const std::string& display() { return gXvfb->display(); }

Host::Host(GdkDisplay* on) {
  _window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // GTK clears the member if the window is finalized before the Host, and the destructor then
  // leaves it alone.
  g_object_add_weak_pointer(G_OBJECT(_window), reinterpret_cast<gpointer*>(&_window));
  if (on) gtk_window_set_screen(GTK_WINDOW(_window), gdk_display_get_default_screen(on));
  auto project = toolkit::EngineProject::create();
  // No client: the plug-ins are what is under test.
  project->setApplicationLibraryPath("/nonexistent/libclient_app.so");
  // A managed widget is owned by its container, so destroying the window also deletes the view.
  _view = Gtk::manage(new toolkit::ClientView(project));
  _view->show();
  gtk_container_add(GTK_CONTAINER(_window), GTK_WIDGET(_view->gobj()));
}

Host::~Host() {
  if (_window) {
    // Unhooked first, or a window finalized later would write into a Host that is gone.
    g_object_remove_weak_pointer(G_OBJECT(_window), reinterpret_cast<gpointer*>(&_window));
    gtk_widget_destroy(_window);
  }
  settle(20);
}

void Host::add(const std::string& name, void (*registerWith)(toolkit::PluginRegistrar*)) {
  auto registrar = _view->registrarForPlugin(name);
  registerWith(registrar.get());
}

void Host::show(int width, int height) {
  gtk_window_set_default_size(GTK_WINDOW(_window), width, height);
  gtk_window_move(GTK_WINDOW(_window), 0, 0);
  gtk_widget_show(_window);
  toolkit::runLoopUntil([&] { return gtk_widget_get_mapped(_window); }, 5000);
  // Mapped in GTK's eyes is not yet viewable on the server.
  GdkDisplay* d = gtk_widget_get_display(_window);
  toolkit::runLoopUntil(
      [&] {
        XWindowAttributes attrs;
        // Viewable also requires every ancestor to be mapped. The attributes are read only if the
        // query succeeded.
        return XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(d), xid(), &attrs) && attrs.map_state == IsViewable;
      },
      5000);
  settle();
}

// Gives 0 until the window is realized, and after it is gone.
unsigned long Host::xid() const {
  GdkWindow* w = _window ? gtk_widget_get_window(_window) : nullptr;
  return w ? GDK_WINDOW_XID(w) : 0;
}

GdkDisplay* extraDisplay(int width, int height, const std::function<void(const std::string&)>& prepare) {
  // Static, so each extra server runs until the process exits and the returned display keeps its
  // connection.
  static std::vector<std::unique_ptr<testsupport::Xvfb>> servers;
  servers.push_back(std::make_unique<testsupport::Xvfb>(width, height));
  // Runs before GDK connects, so GDK meets the server already prepared.
  if (prepare) prepare(servers.back()->display());
  GdkDisplay* d = gdk_display_open(servers.back()->display().c_str());
  if (!d) throw std::runtime_error("GDK cannot open " + servers.back()->display());
  return d;
}

void settle(int ms) { toolkit::runLoopFor(ms); }

}  // namespace plugintest

int main(int argc, char** argv) {
  // gtest takes its own flags out of the arguments before GTK sees them.
  testing::InitGoogleTest(&argc, argv);
  auto xvfb = testsupport::startGtkOnPrivateDisplay(argc, argv, 1920, 1080);
  plugintest::gXvfb = xvfb.get();
  int rc = RUN_ALL_TESTS();
  plugintest::gXvfb = nullptr;
  return rc;
}
