#pragma once
// The native side of the SPICE USB-redirection binding: look it up in the
// client view's registry with
// registry.service<spice_usbredir_plugin::SpiceUsbredirPlugin>().
//
// The binding itself opens libspice-usbredir.so on its own; this plug-in
// says whether that native side is there. It is not yet: the plug-in
// answers unavailable, and nothing of it pretends to redirect a device.

#include <string>

namespace spice_usbredir_plugin {

struct Availability {
  bool available = false;
  std::string reason;  // why not, when not
};

class SpiceUsbredirPlugin {
 public:
  virtual ~SpiceUsbredirPlugin() = default;
  virtual Availability availability() const = 0;
};

}  // namespace spice_usbredir_plugin
