/*
 * Prints each message to the debug console behind a fixed prefix, through one shared object
 * created at the first call of instance().
 */
#include "orvik_log/log_service.h"

#include <toolkit/debug_print.h>

namespace orvik_log {

LogService* LogService::_instance = nullptr;

LogService& LogService::instance() {
  if (!_instance) _instance = new LogService();
  return *_instance;
}

void LogService::_log(Level, const std::string& message, std::exception_ptr) {
  try {
    toolkit::debugPrint("Log service not initialized: " + message);
  } catch (...) {
    // Logging never fails its caller.
  }
}

}  // namespace orvik_log
