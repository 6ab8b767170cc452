#pragma once
// The product's stream plug-in. The client reaches it through two method
// channels of the view's registry, registry.channel(name); the service,
// registry.service<orvik_webrtc_plugin::OrvikWebrtcPlugin>(), tells which
// of their methods the native side carries out.
//
// Its native side answers the client on two method channels:
//   "orvik_webrtc"         the input-method switch ("disableIME")
//   "orvik/system_cursor"  the window's cursor ("setCustomCursor",
//                          "showCursor", "hideCursor", "resetCursor")
// Any other method is answered notImplemented, which the client treats as a
// failed call.

#include <string>

namespace orvik_webrtc_plugin {

inline constexpr const char* kImeChannel = "orvik_webrtc";
inline constexpr const char* kSystemCursorChannel = "orvik/system_cursor";

class OrvikWebrtcPlugin {
 public:
  virtual ~OrvikWebrtcPlugin() = default;

  // Any other call on the two channels is answered notImplemented.
  virtual bool carriesOut(const std::string& channel, const std::string& method) const = 0;
};

}  // namespace orvik_webrtc_plugin
