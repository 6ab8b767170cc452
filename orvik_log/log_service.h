#pragma once
// The streaming session's logger. It is never started by the client, so
// every line goes to the debug console as "Log service not initialized: "
// followed by the message; nothing is written to a file.

#include <exception>
#include <string>

namespace orvik_log {

enum class Level { error, warning, info, debug };

class LogService {
 public:
  static LogService& instance();

  void debug(const std::string& message) { _log(Level::debug, message); }
  void info(const std::string& message) { _log(Level::info, message); }
  void warn(const std::string& message) { _log(Level::warning, message); }
  // The error object is accepted and not written.
  void error(const std::string& message, std::exception_ptr error = nullptr) { _log(Level::error, message, error); }

  // The routine behind the four; the level and the error change nothing that
  // is written. Public because the file manager logs through it directly.
  void _log(Level level, const std::string& message, std::exception_ptr error = nullptr);

 private:
  LogService() = default;
  static LogService* _instance;
};

}  // namespace orvik_log
