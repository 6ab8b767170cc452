#include "orvik/services/sdk_log_service.h"

#include <orvik_sdk/api/log.h>
#include <toolkit/debug_print.h>

namespace orvik {

const char* logCategoryName(LogCategory c) {
  switch (c) {
    case LogCategory::system: return "system";
    case LogCategory::login: return "login";
    case LogCategory::vm: return "vm";
    case LogCategory::network: return "network";
    case LogCategory::connection: return "connection";
  }
  return "system";
}

std::string describeError(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

LogService& LogService::instance() {
  static LogService* s = new LogService();
  return *s;
}

void LogService::init(bool enabled, LogLevel level) {
  if (_initialized) return;
  _enabled = enabled;
  _minLevel = static_cast<int>(level);
  try {
    orvik_sdk::logInit(_enabled ? _minLevel : 0);
  } catch (const std::exception& e) {
    toolkit::debugPrint(std::string("[LogService] Failed to initialize SDK log service: ") + e.what());
    _initialized = true;
    return;
  }
  _initialized = true;
  if (_enabled) info(LogCategory::system, "SDK log service initialized");
}

void LogService::write(int level, LogCategory c, const std::string& composed, const std::string& bare) {
  if (!_initialized) {
    toolkit::debugPrint("Log service not initialized: " + bare);
    return;
  }
  if (!_enabled || level > _minLevel) return;
  try {
    orvik_sdk::logWrite(level, logCategoryName(c), composed);
  } catch (...) {
    toolkit::debugPrint(std::string("[") + logCategoryName(c) + "] " + composed);
  }
}

void LogService::error(LogCategory c, const std::string& message, std::exception_ptr err,
                       const std::optional<std::string>& stackTrace) {
  std::string line = message;
  if (err) line += " | Error: " + describeError(err);
  if (stackTrace) line += " | StackTrace: " + *stackTrace;
  write(0, c, line, message);
}

void LogService::error(LogCategory c, const std::string& message, const std::string& errorText) {
  write(0, c, message + " | Error: " + errorText, message);
}

void LogService::warn(LogCategory c, const std::string& message) { write(1, c, message, message); }
void LogService::info(LogCategory c, const std::string& message) { write(2, c, message, message); }
void LogService::debug(LogCategory c, const std::string& message) { write(3, c, message, message); }

void LogService::enable() {
  _enabled = true;
  setMinLevel();
}

void LogService::setMinLevel() {
  _minLevel = 3;
  try {
    orvik_sdk::logSetLevel(3);
  } catch (...) {
  }
}

void LogService::disable() {
  _enabled = false;
  try {
    orvik_sdk::logSetLevel(0);
  } catch (...) {
  }
}

void LogService::resetForTesting() {
  _initialized = false;
  _enabled = true;
  _minLevel = 3;
}

}  // namespace orvik
