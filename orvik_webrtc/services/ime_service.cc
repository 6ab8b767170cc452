/*
 * Asks the platform channel to switch the input method and records the outcome. Both public calls
 * end in _switch, which compares the wish with _imeDisabled and changes that flag only after the
 * channel has answered true.
 */
#include "orvik_webrtc/services/ime_service.h"

#include <orvik_log/log_service.h>

#include "orvik_webrtc/services/streaming_platform.h"

namespace orvik_webrtc {
namespace {

orvik_log::LogService& logger() { return orvik_log::LogService::instance(); }

}  // namespace

IMEService* IMEService::_instance = nullptr;

IMEService& IMEService::instance() {
  // The instance is created at first use and is not deleted here, so references to it stay valid.
  if (!_instance) _instance = new IMEService();
  return *_instance;
}

toolkit::Task<bool> IMEService::disableIME() { return _switch(true); }

toolkit::Task<bool> IMEService::enableIME() { return _switch(false); }

toolkit::Task<bool> IMEService::_switch(bool disable) {
  if (_imeDisabled == disable) {
    logger().debug(disable ? "⚠️ IME already disabled, skipping" : "⚠️ IME already enabled, skipping");
    co_return true;
  }
  logger().info(disable ? "🔒 Disabling IME (Input Method Editor)..." : "🔓 Enabling IME (Input Method Editor)...");
  nlohmann::json answer;
  try {
    answer = co_await invokeMethod(kChannel, "disableIME", disable);
  } catch (const toolkit::Cancelled&) {
    // A cancellation must end the waiting coroutine and is not reported as a failed switch.
    throw;
  } catch (...) {
    logger().error(disable ? "❌ Failed to disable IME" : "❌ Failed to enable IME", std::current_exception());
    co_return false;
  }
  // Another answer, even a non-boolean one, leaves the flag alone, so the next call tries again.
  if (answer.is_boolean() && answer.get<bool>()) {
    _imeDisabled = disable;
    logger().info(disable ? "IME disabled successfully" : "IME enabled successfully");
    co_return true;
  }
  logger().error(std::string(disable ? "❌ Failed to disable IME: result = " : "❌ Failed to enable IME: result = ") +
                 answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  co_return false;
}

}  // namespace orvik_webrtc
