/*
 * Finds the link the process was started with and rebroadcasts links that the application is asked
 * to open later. The initial link is picked once, at construction, from the view's arguments and
 * never changes afterwards. Later links come from the GApplication's "open" signal and go straight
 * to the broadcast without touching the initial one. The entry point at the end builds the service
 * and hands it to the registrar.
 */
#include "app_links/app_links_plugin.h"

#include <gtk/gtk.h>
#include <toolkit/client_view.h>
#include <toolkit/main_loop.h>

#include <string_view>
#include <vector>

#include "app_links/app_links.h"

namespace app_links {
namespace {

// The result points into s and is valid only as long as its text; blank or empty input gives an
// empty view. For " a:b\n", first is 1 and last is 3, so three characters are kept.
std::string_view trimmed(std::string_view s) {
  const char* blanks = " \t\r\n";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// A scheme must begin with a letter, so "-x" and "/tmp/a" already fail at the first test.
bool isUri(const std::string& text) {
  g_autofree char* scheme = g_uri_parse_scheme(text.c_str());
  return scheme && g_uri_is_valid(text.c_str(), G_URI_FLAGS_PARSE_RELAXED, nullptr);
}

std::optional<std::string> firstLink(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    std::string text(trimmed(argument));
    if (isUri(text)) return text;
  }
  return std::nullopt;
}

class GtkAppLinks : public AppLinks {
 public:
  explicit GtkAppLinks(toolkit::ClientView& view) : _initial(firstLink(view.entrypointArguments())) {
    Gtk::Window* window = view.window();
    GtkApplication* gtkApp = window ? gtk_window_get_application(window->gobj()) : nullptr;
    _application = gtkApp ? G_APPLICATION(gtkApp) : g_application_get_default();
    if (_application) {
      // GLib sets _application to null when the application is finalized, which tells the
      // destructor that there is no handler left to disconnect.
      g_object_add_weak_pointer(G_OBJECT(_application), reinterpret_cast<gpointer*>(&_application));
      _openHandler = g_signal_connect(_application, "open", G_CALLBACK(&GtkAppLinks::onOpen), this);
    }
  }

  ~GtkAppLinks() override {
    if (_application) {
      // The handler carries a bare this, so it must be gone before the object is.
      g_signal_handler_disconnect(_application, _openHandler);
      g_object_remove_weak_pointer(G_OBJECT(_application), reinterpret_cast<gpointer*>(&_application));
    }
  }

  std::optional<std::string> initialLink() const override { return _initial; }
  toolkit::Broadcast<std::string>& laterLinks() override { return _later; }

 private:
  static void onOpen(GApplication*, GFile** files, gint count, const gchar*, gpointer self) {
    auto* links = static_cast<GtkAppLinks*>(self);
    for (gint i = 0; i < count; ++i) {
      g_autofree char* uri = g_file_get_uri(files[i]);
      if (!uri) continue;
      // A listener's error must not unwind through GLib's signal emission.
      try {
        links->_later.emit(uri);
      } catch (...) {
        toolkit::reportUncaught(std::current_exception());
      }
    }
  }

  std::optional<std::string> _initial;
  toolkit::Broadcast<std::string> _later;
  GApplication* _application = nullptr;  // weak
  gulong _openHandler = 0;
};

}  // namespace
}  // namespace app_links

extern "C" void gtk_application_events_plugin_register_with_registrar(toolkit::PluginRegistrar* registrar) {
  if (!registrar) return;
  registrar->registerService<app_links::AppLinks>(std::make_shared<app_links::GtkAppLinks>(registrar->view()));
}
