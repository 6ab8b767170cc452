#include "orvik_webrtc/services/streaming_settings.h"

#include <cstdlib>
#include <optional>

namespace orvik_webrtc {
namespace {

std::string fromEnvironment(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::optional<std::string>& turnPassword() {
  static std::optional<std::string> v;
  return v;
}

std::optional<std::string>& caFile() {
  static std::optional<std::string> v;
  return v;
}

}  // namespace

std::string StreamingSettings::defaultTurnPassword() {
  if (!turnPassword()) turnPassword() = fromEnvironment("ORVIK_STREAM_TURN_PASSWORD", kBuiltInTurnPassword);
  return *turnPassword();
}

void StreamingSettings::setDefaultTurnPassword(std::string password) { turnPassword() = std::move(password); }

std::string StreamingSettings::privateCaFile() {
  if (!caFile()) caFile() = fromEnvironment("ORVIK_STREAM_CA_FILE", "");
  return *caFile();
}

void StreamingSettings::setPrivateCaFile(std::string path) { caFile() = std::move(path); }

}  // namespace orvik_webrtc
