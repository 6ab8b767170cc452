#include "spice_usbredir/spice_usbredir_plugin.h"

#include <dlfcn.h>

#include <optional>

#include "spice_usbredir/spice_usbredir.h"

namespace spice_usbredir_plugin {
namespace {

constexpr const char* kSymbols[] = {
    "spice_usbredir_new",
    "spice_usbredir_free",
    "spice_usbredir_connect_vv_content",
    "spice_usbredir_connect_uri",
    "spice_usbredir_disconnect",
    "spice_usbredir_is_connected",
    "spice_usbredir_connect_device",
    "spice_usbredir_disconnect_device",
    "spice_usbredir_get_status",
    "spice_usbredir_status_free",
    "spice_usbredir_inputs_available",
    "spice_usbredir_key_press",
    "spice_usbredir_key_release",
    "spice_usbredir_key_click",
    "spice_usbredir_mouse_motion",
    "spice_usbredir_mouse_position",
    "spice_usbredir_button_press",
    "spice_usbredir_button_release",
    "spice_usbredir_set_key_locks",
};

// Looks for the library the way the binding opens it: by bare name through
// the dynamic loader, then at its one fixed path. Once found it stays open
// (the binding opens the same one later).
Availability probe() {
  dlerror();
  void* handle = dlopen("libspice-usbredir.so", RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* first = dlerror();
    const std::string byName = first ? first : "not found";
    handle = dlopen("/usr/local/lib/libspice-usbredir.so", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* second = dlerror();
      return {false, "unavailable: libspice-usbredir.so cannot be opened: " + byName + "; " +
                         (second ? second : "not found")};
    }
  }
  for (const char* name : kSymbols) {
    if (!dlsym(handle, name)) {
      dlclose(handle);
      return {false, std::string("unavailable: libspice-usbredir.so has no ") + name};
    }
  }
  return {true, ""};
}

// The library brings spice-client-glib and GStreamer with it: it is looked
// for when first asked about, not at start-up.
class Plugin : public SpiceUsbredirPlugin {
 public:
  Availability availability() const override {
    if (!_availability) _availability = probe();
    return *_availability;
  }

 private:
  mutable std::optional<Availability> _availability;
};

}  // namespace
}  // namespace spice_usbredir_plugin

extern "C" void spice_usbredir_plugin_register_with_registrar(toolkit::PluginRegistrar* registrar) {
  if (!registrar) return;
  registrar->registerService<spice_usbredir_plugin::SpiceUsbredirPlugin>(
      std::make_shared<spice_usbredir_plugin::Plugin>());
}
