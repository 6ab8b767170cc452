#pragma once
// The native side of "disableIME" on channel "orvik_webrtc". GTK composes
// input only in widgets that run an input-method context; switching the
// screen's input-method module to none takes every such context off it
// while the streaming session is shown, and switching back restores the
// module that was set; contexts made before take the change at their next
// focus-in. A module forced by the environment (GTK_IM_MODULE) wins over the
// setting, so then the switch answers false.

#include <toolkit/method_channel.h>

#include <optional>
#include <string>

namespace orvik_webrtc_plugin {

class InputMethodSwitch {
 public:
  static constexpr const char* kNone = "gtk-im-context-none";

  toolkit::MethodResult disableIME(const nlohmann::json& args);

 private:
  bool _disabled = false;
  std::optional<std::string> _saved;  // the module set before; none: the default
};

}  // namespace orvik_webrtc_plugin
