/*
 * Switches GTK's input-method module to none and back through the "gtk-im-module" setting. The
 * previous value is kept while the switch is on and written back when it goes off.
 */
#include "input_method_switch.h"

#include <gtk/gtk.h>

#include <cstring>

namespace orvik_webrtc_plugin {

toolkit::MethodResult InputMethodSwitch::disableIME(const nlohmann::json& args) {
  if (!args.is_boolean()) return toolkit::MethodResult::error("bad_args", "disableIME takes true or false");
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return toolkit::MethodResult::error("no_display", "GTK has no display");
  bool disable = args.get<bool>();
  // A repeated disable must stop here, or it would save kNone as the module to restore.
  if (disable == _disabled) return toolkit::MethodResult::success(true);
  if (disable) {
    const char* forced = g_getenv("GTK_IM_MODULE");
    // _disabled stays false here, so a later switch back changes nothing.
    if (forced && *forced && std::strcmp(forced, kNone) != 0) return toolkit::MethodResult::success(false);
    gchar* current = nullptr;
    g_object_get(settings, "gtk-im-module", &current, nullptr);
    _saved = current ? std::optional<std::string>(current) : std::nullopt;
    g_free(current);
    g_object_set(settings, "gtk-im-module", kNone, nullptr);
  } else {
    // Null stands for a setting that held no module before.
    g_object_set(settings, "gtk-im-module", _saved ? _saved->c_str() : nullptr, nullptr);
    _saved.reset();
  }
  _disabled = disable;
  return toolkit::MethodResult::success(true);
}

}  // namespace orvik_webrtc_plugin
