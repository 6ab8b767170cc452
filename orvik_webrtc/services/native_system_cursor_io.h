#pragma once
// The window's native cursor, set through the stream plug-in's channel
// "orvik/system_cursor". One failed setCustomCursor clears `available` for
// the rest of the process; from then on every operation answers false at
// once without calling the channel.

#include <toolkit/task.h>

#include <cstdint>
#include <vector>

namespace orvik_webrtc {

class NativeSystemCursor {
 public:
  static constexpr const char* kChannel = "orvik/system_cursor";

  static bool available;

  // Each answers true when the call completed.
  static toolkit::Task<bool> setCustomCursor(std::vector<uint8_t> imageData, int hotspotX, int hotspotY, int width,
                                             int height);
  static toolkit::Task<bool> showCursor();
  static toolkit::Task<bool> hideCursor();
  static toolkit::Task<bool> resetToDefault();
};

}  // namespace orvik_webrtc
