#include "spice_usbredir/spice_usbredir_plugin.h"

#include "spice_usbredir/spice_usbredir.h"

namespace spice_usbredir_plugin {
namespace {

class Unavailable : public SpiceUsbredirPlugin {
 public:
  Availability availability() const override {
    return {false, "unavailable: SPICE USB redirection is not part of this build"};
  }
};

}  // namespace
}  // namespace spice_usbredir_plugin

extern "C" void spice_usbredir_plugin_register_with_registrar(toolkit::PluginRegistrar* registrar) {
  if (!registrar) return;
  registrar->registerService<spice_usbredir_plugin::SpiceUsbredirPlugin>(
      std::make_shared<spice_usbredir_plugin::Unavailable>());
}
