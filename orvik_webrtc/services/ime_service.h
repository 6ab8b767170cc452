#pragma once
// Switches the input method of the client's window off while a streaming
// session is on screen (keys must reach the remote desktop raw, not composed)
// and on again afterwards, through the stream plug-in's channel
// "orvik_webrtc". It remembers what it last achieved, so repeated calls in
// the same direction make no further channel call.

#include <toolkit/task.h>

namespace orvik_webrtc {

class IMEService {
 public:
  static constexpr const char* kChannel = "orvik_webrtc";

  static IMEService& instance();

  // True when the input method is off (on) afterwards, as far as known.
  toolkit::Task<bool> disableIME();
  toolkit::Task<bool> enableIME();

  bool imeDisabled() const { return _imeDisabled; }

 private:
  IMEService() = default;
  toolkit::Task<bool> _switch(bool disable);

  static IMEService* _instance;
  bool _imeDisabled = false;
};

}  // namespace orvik_webrtc
