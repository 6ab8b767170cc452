// The sign-in screen's tests: the real shell (router, catalog, scale) with
// its sign-in state in a real window on a private X server, real pointer
// and key input, the real services against orvik-devserver.
#pragma once

#include <gtest/gtest.h>
#include <gtkmm/overlay.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>
#include <toolkit/broadcast.h>
#include <toolkit/main_loop.h>
#include <toolkit/modal.h>
#include <toolkit/provider.h>
#include <widget_tree.h>
#include <xtest_input.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core_test_support.h"

namespace orvik {
class AuthProvider;
class LoginPage;
class MyApp;
}  // namespace orvik

namespace logintest {

// ---- input ------------------------------------------------------------------

const std::string& display();
using testsupport::click;
using testsupport::clickAt;
using testsupport::settle;
// Real key input to the window that holds the focus; any printable ASCII.
void pressKey(Gtk::Window& window, unsigned keysym, bool shift = false, bool control = false);
void type(Gtk::Window& window, const std::string& text);
// Clicks into a text field, selects what it holds and types over it.
void typeInto(Gtk::Window& window, Gtk::Widget& field, const std::string& text);
bool waitFor(const std::function<bool()>& pred, int timeoutMs = 10000);

// ---- widgets ------------------------------------------------------------------

using testsupport::find;
using testsupport::named;
using testsupport::onScreen;
// The text a button or label shows.
std::string textOf(Gtk::Widget& w);

// ---- the client -----------------------------------------------------------------

// The normal launch's root view as start-up shows it: a modal layer above
// the shell, the sign-in state provided by type, the stored language.
class App {
 public:
  explicit App(int width = 1920, int height = 1080, const std::string& language = "en");
  ~App();

  Gtk::Window window;
  Gtk::Overlay* overlay = nullptr;
  orvik::MyApp* app = nullptr;
  std::shared_ptr<orvik::AuthProvider> auth;

  std::string location() const;
  // The sign-in screen shown now, or nullptr.
  orvik::LoginPage* loginPage() const;
  // Waits for a drawn sign-in screen (the shell builds it once sized).
  orvik::LoginPage& waitForLoginPage();
  template <class T>
  T& named(const std::string& name) {
    return logintest::named<T>(window, name);
  }
  Gtk::Widget* find(const std::string& name) { return logintest::find(window, name); }

  std::shared_ptr<toolkit::ModalHost> host() const { return toolkit::ModalHost::of(*overlay); }
  size_t dialogs() const { return host()->dialogCount(); }
  Gtk::Widget* topDialog() const { return host()->topDialog(); }
  Gtk::Widget& waitForDialog(size_t count = 1);
  void tapOutside();
  // The window as a PNG under the build tree's screenshots folder.
  std::string screenshot(const std::string& name);

 private:
  int _width, _height;
  std::shared_ptr<toolkit::Provider> _scope;
  toolkit::Broadcast<std::string> _links;
};

// ---- the server and the stored state ------------------------------------------------

devtest::DevServer& dev();
// Back to the devserver's start-up data and a signed-out client with a
// neutral configuration (privacy accepted unless told otherwise).
void resetAll(bool privacyAccepted = true);
// The sign-in requests the devserver has seen since the last reset.
int loginRequests();

// Puts a program named "systemctl" on PATH that writes its arguments, one a
// line, to a file; or takes every systemctl off PATH.
class FakeSystemctl {
 public:
  explicit FakeSystemctl(bool present = true);
  ~FakeSystemctl();
  // What it was run with so far, one argument a line.
  std::string calls() const;

 private:
  std::string _dir, _log, _oldPath;
};

}  // namespace logintest
