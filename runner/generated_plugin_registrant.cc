/*
 * Gives each native plug-in in the table a registrar taken from the view's registry under the
 * plug-in's name, then calls its register function, in table order.
 */
#include "generated_plugin_registrant.h"

#include <app_links/app_links_plugin.h>
#include <orvik_webrtc/orvik_webrtc_plugin.h>
#include <pointer_lock/pointer_lock_plugin.h>
#include <screen_info/screen_info_plugin.h>
#include <spice_usbredir/spice_usbredir_plugin.h>
#include <webrtc/webrtc_plugin.h>
#include <window_manager/window_manager_plugin.h>

// The multi-window plug-in that would come first is not carried: nothing in
// the client asks for a secondary window.
void fl_register_plugins(toolkit::PluginRegistry* registry) {
  struct Entry {
    // The key the registrar is asked for by. It need not resemble the function beside it:
    // "ScreenRetrieverPlugin" is paired with the screen_info function.
    const char* name;
    void (*registerWith)(toolkit::PluginRegistrar*);
  };
  static const Entry kPlugins[] = {
      {"SpiceUsbredirPlugin", spice_usbredir_plugin_register_with_registrar},
      {"FlutterWebRTCPlugin", webrtc_plugin_register_with_registrar},
      {"GtkApplicationEventsPlugin", gtk_application_events_plugin_register_with_registrar},
      {"PointerLockPlugin", pointer_lock_plugin_register_with_registrar},
      {"OrvikWebrtcPlugin", orvik_webrtc_plugin_register_with_registrar},
      {"ScreenRetrieverPlugin", screen_info_plugin_register_with_registrar},
      {"WindowManagerPlugin", window_manager_plugin_register_with_registrar},
  };
  for (const auto& p : kPlugins) {
    // The registrar is held until the end of the turn, because the plug-in receives only a bare
    // pointer to it.
    auto registrar = registry->registrarForPlugin(p.name);
    p.registerWith(registrar.get());
  }
}
