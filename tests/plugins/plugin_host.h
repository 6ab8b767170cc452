#pragma once
// Shared by the plug-in tests: each test process runs against a private Xvfb
// started by the test main, and hosts the plug-ins the way the runner does:
// a top-level window holding a client view whose registrars they get.

#include <gtkmm/window.h>
#include <toolkit/client_view.h>
#include <toolkit/future.h>
#include <toolkit/main_loop.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace plugintest {

// The display of this process's Xvfb (1920 x 1080).
const std::string& display();

class Host {
 public:
  // A window on the given GDK display (the default one when null).
  explicit Host(GdkDisplay* on = nullptr);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Null once something destroyed the window.
  Gtk::Window& window() { return *Glib::wrap(GTK_WINDOW(_window)); }
  bool windowAlive() const { return _window != nullptr; }
  toolkit::ClientView& view() { return *_view; }
  toolkit::ServiceRegistry& registry() { return _view->registry(); }
  // Registers a plug-in as the runner does.
  void add(const std::string& name, void (*registerWith)(toolkit::PluginRegistrar*));

  // Shows the window at (0,0) with that size and waits until X has mapped it.
  void show(int width, int height);
  unsigned long xid() const;

 private:
  // A plain GtkWindow, as the runner makes: a gtkmm-owned one would refuse
  // to be destroyed from C.
  GtkWidget* _window;
  toolkit::ClientView* _view;
};

// A further private X server with a GDK connection to it, for as long as
// the process runs (GTK does not close a display cleanly). prepare runs on
// the new server before GDK opens it.
GdkDisplay* extraDisplay(int width, int height, const std::function<void(const std::string&)>& prepare = {});

// Lets GTK handle what the X server has sent.
void settle(int ms = 50);

// Runs the loop until the future is ready; throws when it is not in time.
template <class T>
T await(toolkit::Future<T> future, int timeoutMs = 3000) {
  if (!toolkit::runLoopUntil([&] { return future.ready(); }, timeoutMs))
    throw std::runtime_error("the future did not complete in time");
  return future.get();
}

}  // namespace plugintest
