/*
 * Keeps each setting in a process-wide optional that starts empty. The first read fills it from
 * the environment or the built-in default, and later reads return the stored value, so changing
 * the variable after that has no effect. If a setter runs first, the environment is not consulted
 * at all. Numbers given to setters skip the checks of numberFromEnvironment; the two time limits
 * are bounded on reading instead.
 */
#include "orvik_webrtc/services/streaming_settings.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace orvik_webrtc {
namespace {

std::string fromEnvironment(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset.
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

// A positive decimal setting; the default when it is unset or not one.
uint64_t numberFromEnvironment(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  // Rejects zero and trailing text such as "30s". The minus is checked because strtoull accepts
  // "-1" and wraps it to the largest value.
  return (*end || n == 0 || *v == '-') ? fallback : n;
}

std::optional<uint64_t>& maxMessage() {
  static std::optional<uint64_t> v;
  return v;
}

std::optional<uint64_t>& maxDownload() {
  static std::optional<uint64_t> v;
  return v;
}

std::optional<uint64_t>& stallMs() {
  static std::optional<uint64_t> v;
  return v;
}

std::optional<uint64_t>& silenceMs() {
  static std::optional<uint64_t> v;
  return v;
}

}  // namespace

uint64_t StreamingSettings::maxMessageBytes() {
  if (!maxMessage()) maxMessage() = numberFromEnvironment("ORVIK_STREAM_MAX_MESSAGE_BYTES", kDefaultMaxMessageBytes);
  return *maxMessage();
}

void StreamingSettings::setMaxMessageBytes(uint64_t bytes) { maxMessage() = bytes; }

uint64_t StreamingSettings::maxDownloadBytes() {
  if (!maxDownload()) maxDownload() = numberFromEnvironment("ORVIK_STREAM_MAX_DOWNLOAD_BYTES", kDefaultMaxDownloadBytes);
  return *maxDownload();
}

void StreamingSettings::setMaxDownloadBytes(uint64_t bytes) { maxDownload() = bytes; }

unsigned StreamingSettings::downloadStallMs() {
  if (!stallMs()) stallMs() = numberFromEnvironment("ORVIK_STREAM_DOWNLOAD_STALL_MS", kDefaultDownloadStallMs);
  // Caps the wait at 24 hours, 86,400,000 ms, which fits unsigned, so the cast loses nothing.
  // There is no lower bound: a 0 from the setter is returned as 0.
  return static_cast<unsigned>(std::min<uint64_t>(*stallMs(), 24u * 3600 * 1000));
}

void StreamingSettings::setDownloadStallMs(unsigned ms) { stallMs() = ms; }

unsigned StreamingSettings::linkSilenceMs() {
  if (!silenceMs()) silenceMs() = numberFromEnvironment("ORVIK_STREAM_LINK_SILENCE_MS", kDefaultLinkSilenceMs);
  // At least two pings fit in the limit: one lost ping is not a lost link.
  return static_cast<unsigned>(std::clamp<uint64_t>(*silenceMs(), 2000, 3600u * 1000));
}

void StreamingSettings::setLinkSilenceMs(unsigned ms) { silenceMs() = ms; }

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
