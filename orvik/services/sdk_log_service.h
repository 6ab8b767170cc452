#pragma once
// The application log: category- and level-tagged lines written into the
// SDK's log while the configuration key "debug" is on. Lines written before
// init reach only the debug console; a failing SDK write falls back to it.
// Logging never throws.

#include <exception>
#include <optional>
#include <string>

namespace orvik {

enum class LogCategory { system, login, vm, network, connection };
const char* logCategoryName(LogCategory c);

// Positions 0 to 4 are the numbers the SDK is initialised with.
enum class LogLevel { error = 0, warning = 1, info = 2, debug = 3, verbose = 4 };

class LogService {
 public:
  static LogService& instance();

  // Only the first call acts.
  void init(bool enabled, LogLevel level);

  void error(LogCategory c, const std::string& message, std::exception_ptr error = nullptr,
             const std::optional<std::string>& stackTrace = std::nullopt);
  // A variant for errors already in text form.
  void error(LogCategory c, const std::string& message, const std::string& errorText);
  void warn(LogCategory c, const std::string& message);
  void info(LogCategory c, const std::string& message);
  void debug(LogCategory c, const std::string& message);

  void enable();
  void disable();
  void setMinLevel();

  bool initialized() const { return _initialized; }
  bool enabled() const { return _enabled; }
  int minLevel() const { return _minLevel; }

  void resetForTesting();

 private:
  LogService() = default;
  void write(int level, LogCategory c, const std::string& composed, const std::string& bare);

  bool _initialized = false;
  bool _enabled = true;
  int _minLevel = 3;
};

// The text form of an error held in an exception_ptr.
std::string describeError(const std::exception_ptr& e);

// Every MAC address in text ("aa:bb:cc:dd:ee:ff", also with "-", any case)
// with its device half hidden: "aa:bb:cc:**:**:**". In MAC mode the address
// is user name and password at once, so the log applies this to every line.
std::string maskMacAddresses(std::string text);

// Every user and password of a URL in text ("https://user:pw@host") as
// "***"; the log applies this to every line too.
std::string maskUrlCredentials(std::string text);

}  // namespace orvik
