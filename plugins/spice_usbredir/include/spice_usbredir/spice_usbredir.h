#pragma once
// The native side of the SPICE USB-redirection binding: look it up in the
// client view's registry with
// registry.service<spice_usbredir_plugin::SpiceUsbredirPlugin>().
//
// The binding opens libspice-usbredir.so on its own; this plug-in says
// whether that library is there, under the names the binding opens it by,
// with every function the binding resolves.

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
