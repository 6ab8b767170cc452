/*
 * Forwards cursor requests to the platform channel and turns exceptions into a false answer plus a
 * log line. The static flag `available` is shared by the operations: each tests it first, and only
 * a failed setCustomCursor clears it, after which the caller has to show the cursor by other
 * means.
 */
#include "orvik_webrtc/services/native_system_cursor_io.h"

#include <orvik_log/log_service.h>

#include "orvik_webrtc/services/streaming_platform.h"

namespace orvik_webrtc {
namespace {

orvik_log::LogService& logger() { return orvik_log::LogService::instance(); }

// One call without argument; answers whether it completed.
toolkit::Task<bool> simpleCall(std::string method, std::string failureLine) {
  // The arguments are taken by value because the coroutine's frame must own them across the wait.
  if (!NativeSystemCursor::available) co_return false;
  try {
    co_await invokeMethod(NativeSystemCursor::kChannel, method, nullptr);
    co_return true;
  } catch (...) {
    // Unlike a failed setCustomCursor, a failure here leaves `available` set, so later calls still
    // reach the channel.
    logger().error(failureLine, std::current_exception());
    co_return false;
  }
}

}  // namespace

bool NativeSystemCursor::available = true;

toolkit::Task<bool> NativeSystemCursor::setCustomCursor(std::vector<uint8_t> imageData, int hotspotX, int hotspotY,
                                                        int width, int height) {
  if (!available) co_return false;
  nlohmann::json args = nlohmann::json::object();
  // The JSON library stores a byte vector as an array of numbers, not as Base64 text.
  args["imageData"] = imageData;
  args["hotspotX"] = hotspotX;
  args["hotspotY"] = hotspotY;
  args["width"] = width;
  args["height"] = height;
  try {
    co_await invokeMethod(kChannel, "setCustomCursor", std::move(args));
  } catch (...) {
    logger().error("Failed to set system cursor", std::current_exception());
    available = false;
    co_return false;
  }
  logger().debug("System cursor set: " + std::to_string(width) + "x" + std::to_string(height) + ", hotspot: (" +
                 std::to_string(hotspotX) + ", " + std::to_string(hotspotY) + ")");
  co_return true;
}

toolkit::Task<bool> NativeSystemCursor::showCursor() { return simpleCall("showCursor", "Failed to show cursor"); }

toolkit::Task<bool> NativeSystemCursor::hideCursor() { return simpleCall("hideCursor", "Failed to hide cursor"); }

toolkit::Task<bool> NativeSystemCursor::resetToDefault() {
  bool ok = co_await simpleCall("resetCursor", "Failed to reset cursor");
  if (ok) logger().debug("System cursor reset to default");
  co_return ok;
}

}  // namespace orvik_webrtc
