/*
 * Writes levelled, categorised log lines to the SDK and hides MAC addresses and URL credentials on
 * the way. The public level methods all end in write(), which filters by the shared enabled flag
 * and level, masks the text and hands it to the SDK, falling back to the debug console. init() has
 * to come first for lines to reach the SDK.
 */
#include "orvik/services/sdk_log_service.h"

#include <orvik_sdk/api/log.h>
#include <toolkit/debug_print.h>
#include <toolkit/main_loop.h>

#include <cctype>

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

std::string describeError(const std::exception_ptr& e) { return toolkit::errorMessage(e); }

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Six pairs of hex digits joined by one separator, starting at i.
bool macAt(const std::string& t, size_t i, char& sep) {
  // Six pairs and five separators make 17 characters, and this check lets the rest index freely.
  if (i + 17 > t.size()) return false;
  sep = t[i + 2];
  if (sep != ':' && sep != '-') return false;
  for (size_t g = 0; g < 6; ++g) {
    size_t at = i + g * 3;
    if (!isHex(t[at]) || !isHex(t[at + 1])) return false;
    if (g < 5 && t[at + 2] != sep) return false;
  }
  return true;
}

}  // namespace

std::string maskMacAddresses(std::string text) {
  for (size_t i = 0; i + 17 <= text.size(); ++i) {
    // A match may not begin in the middle of a longer hex run: in "1aa:bb:cc:dd:ee:ff" the
    // position after the 1 is skipped.
    if (i > 0 && isHex(text[i - 1])) continue;
    char sep = 0;
    if (!macAt(text, i, sep)) continue;
    // Groups 3 to 5 start at offsets 9, 12 and 15; replacing in place keeps the length, so the
    // loop's positions stay valid.
    for (size_t g = 3; g < 6; ++g) {
      text[i + g * 3] = '*';
      text[i + g * 3 + 1] = '*';
    }
    // With the loop's own increment this moves 17 on, just past the address.
    i += 16;
  }
  return text;
}

std::string maskUrlCredentials(std::string text) {
  for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    size_t start = at + 3;
    // The authority ends at the first of these; a user part ends at '@'.
    size_t end = text.find_first_of("/?# \t\r\n\"'", start);
    size_t sign = text.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
    if (sign == std::string::npos || sign < start || (end != std::string::npos && sign >= end)) continue;
    text.replace(start, sign - start, "***");
  }
  return text;
}

LogService& LogService::instance() {
  static LogService* s = new LogService();
  return *s;
}

// A failed SDK start still counts as initialised: later lines then try the SDK and go to the
// console if it throws.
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

// Before init only the bare message is printed, without the error or stack trace that composed
// carries.
void LogService::write(int level, LogCategory c, const std::string& composed, const std::string& bare) {
  if (!_initialized) {
    toolkit::debugPrint("Log service not initialized: " + maskUrlCredentials(maskMacAddresses(bare)));
    return;
  }
  // Lower numbers are more severe: with a minimum of 1, errors (0) and warnings (1) pass and info
  // (2) is dropped.
  if (!_enabled || level > _minLevel) return;
  std::string line = maskUrlCredentials(maskMacAddresses(composed));
  try {
    orvik_sdk::logWrite(level, logCategoryName(c), line);
  } catch (...) {
    toolkit::debugPrint(std::string("[") + logCategoryName(c) + "] " + line);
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

// Also raises the level to 3, whatever level init was given.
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
