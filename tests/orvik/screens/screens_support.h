// The screens' tests: real widgets in a real window on a private X server,
// real pointer and key input, and the real services against orvik-devserver.
#pragma once

#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/overlay.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>
#include <toolkit/future.h>
#include <toolkit/main_loop.h>
#include <toolkit/modal.h>
#include <toolkit/scale.h>
#include <widget_tree.h>
#include <xtest_input.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core_test_support.h"
#include "orvik_i18n/l10n/app_localizations.h"

namespace screens {

// ---- input ----------------------------------------------------------------

const std::string& display();
// Lets GTK handle what the X server has sent.
using testsupport::settle;
// Real pointer input: scrolls widget into view, moves to its centre (or to
// a point in its coordinates) and clicks button 1.
void click(Gtk::Widget& widget);
void clickAt(Gtk::Widget& widget, int x, int y);
// Real key input to the window that holds the focus.
void pressKey(Gtk::Window& window, unsigned keysym, bool shift = false);
void type(Gtk::Window& window, const std::string& asciiText);
// Clicks into a text field and types into it.
void typeInto(Gtk::Window& window, Gtk::Widget& field, const std::string& asciiText);

// ---- finding widgets ------------------------------------------------------

using testsupport::find;
using testsupport::named;
using testsupport::onScreen;

bool waitFor(const std::function<bool()>& pred, int timeoutMs = 10000);

// ---- a screen to open dialogs from ------------------------------------------

// A window laid out like the client's: a modal layer over a design-size
// view whose page is the screen that opens the dialogs, the catalog of the
// given locale above it, the built-in background behind it.
class TestScreen {
 public:
  explicit TestScreen(int width = 1920, int height = 1080, const std::string& language = "en",
                      const std::string& country = "");
  ~TestScreen();

  Gtk::Window window;
  Gtk::Overlay* overlay = nullptr;
  Gtk::Box* page = nullptr;  // the screen
  std::shared_ptr<orvik_i18n::AppLocalizations> l10n;

  std::shared_ptr<toolkit::ModalHost> host() const { return toolkit::ModalHost::of(*page); }
  size_t dialogs() const { return host()->dialogCount(); }
  Gtk::Widget* topDialog() const { return host()->topDialog(); }
  // Waits until `count` dialogs are open and the top one is drawn; answers it.
  Gtk::Widget& waitForDialog(size_t count = 1);
  // A point of the dimmed area, far from any centred dialog.
  void tapOutside();
  // The window as a PNG in the build tree's screenshots folder; answers the path.
  std::string screenshot(const std::string& name);

 private:
  int _width, _height;
};

// ---- waiting for results ----------------------------------------------------

template <class T>
struct Outcome {
  bool done = false;
  std::optional<toolkit::detail::Stored<T>> value;
};

// Collects a future's result as the loop runs.
template <class T>
std::shared_ptr<Outcome<T>> collect(toolkit::Future<T> future) {
  auto out = std::make_shared<Outcome<T>>();
  future.then([out](toolkit::Future<T> f) {
    if constexpr (std::is_void_v<T>) {
      f.get();
      out->value.emplace();
    } else {
      out->value.emplace(f.get());
    }
    out->done = true;
  });
  return out;
}

devtest::DevServer& dev();
// Wipes the devserver's data and scripts and the client's sign-in.
void resetServer();

}  // namespace screens
