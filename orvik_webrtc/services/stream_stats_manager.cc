/*
 * Times statistics requests and turns their answers into display-ready snapshots. requestStats
 * stores the send time under a fresh id, starts a time-out and hands the request to the send
 * callback; handleStatsResponse looks that id up, derives the latency and passes the parsed
 * snapshot to the result callback. One in-progress flag, cleared by an answer or a time-out, holds
 * back further requests. Bitrate answers are only logged. In both handlers a member of the wrong
 * type ends in the log.
 */
#include "orvik_webrtc/services/stream_stats_manager.h"

#include <orvik_log/log_service.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace orvik_webrtc {
namespace {

orvik_log::LogService& logger() { return orvik_log::LogService::instance(); }

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Treats an explicit null like an absent member, so the readers below use their fallback in both
// cases and throw only for a wrong type. The pointer refers into map and holds only while map is
// unchanged.
const Json* member(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return nullptr;
  return &*it;
}

[[noreturn]] void wrongType(const char* key, const char* type) {
  throw std::invalid_argument(std::string("\"") + key + "\" is not " + type);
}

// A value written with a fraction, such as 30.0, counts as the wrong type here, whereas real takes
// 30 and 30.0 alike.
int64_t integer(const Json& map, const char* key, int64_t fallback) {
  const Json* v = member(map, key);
  if (!v) return fallback;
  if (!v->is_number_integer()) wrongType(key, "an integer");
  return v->get<int64_t>();
}

double real(const Json& map, const char* key) {
  const Json* v = member(map, key);
  if (!v) return 0.0;
  if (!v->is_number()) wrongType(key, "a number");
  return v->get<double>();
}

std::optional<std::string> text(const Json& map, const char* key) {
  const Json* v = member(map, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrongType(key, "a text");
  return v->get<std::string>();
}

std::optional<bool> flag(const Json& map, const char* key) {
  const Json* v = member(map, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) wrongType(key, "a bool");
  return v->get<bool>();
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// A real as a Dart double prints: at least one decimal.
std::string dartDouble(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  std::string s = buf;
  // 2000 kbit/s divided by 1000 prints as "2" and becomes "2.0", while "2.5" stays. The e and n
  // keep exponents, inf and nan without a suffix.
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

// Invalid UTF-8 is replaced instead of throwing, which matters because handleStatsResponse calls
// this before its try and again inside its catch.
std::string dump(const Json& map) { return map.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

StreamStats StreamStats::fromJson(const Json& map) {
  if (!map.is_object()) throw std::invalid_argument("statistics are not a map");
  StreamStats s;
  s.videoBitrate = integer(map, "video_bitrate", 0);
  s.audioBitrate = integer(map, "audio_bitrate", 0);
  s.codec = text(map, "codec").value_or("Unknown");
  s.cpuUsage = real(map, "cpu_usage");
  s.memoryUsage = real(map, "memory_usage");
  s.latency = integer(map, "latency", 0);
  s.fps = real(map, "fps");
  s.decoderImplementation = text(map, "decoder_implementation");
  s.hardwareAccelerated = flag(map, "hardware_accelerated");
  return s;
}

std::string StreamStats::videoBitrateFormatted() const {
  return fixed(static_cast<double>(videoBitrate) / 1000.0, 1) + " Mbps";
}
std::string StreamStats::audioBitrateFormatted() const { return std::to_string(audioBitrate) + " kbps"; }
std::string StreamStats::cpuUsageFormatted() const { return fixed(cpuUsage, 1) + "%"; }
std::string StreamStats::memoryUsageFormatted() const { return fixed(memoryUsage, 1) + "%"; }
std::string StreamStats::fpsFormatted() const { return fixed(fps, 1) + " fps"; }
std::string StreamStats::latencyFormatted() const { return std::to_string(latency) + " ms"; }
// An absent flag is a third state and must be tested before the value is read.
std::string StreamStats::decoderKind() const {
  if (!hardwareAccelerated) return "检测中...";
  return *hardwareAccelerated ? "硬件解码" : "软件解码";
}

StreamStatsManager::StreamStatsManager(std::function<void(const Json&)> send,
                                       std::function<void(const StreamStats&)> updated)
    : sendRequest(std::move(send)), onStatsUpdated(std::move(updated)) {}

void StreamStatsManager::requestStats() {
  if (_isRequesting) {
    logger().debug("StreamStats: Request already in progress, skipping");
    return;
  }
  _isRequesting = true;
  // Finished timers are dropped here, at the next request, and not from inside their own
  // callbacks.
  std::erase_if(_timeouts, [](const auto& entry) { return !entry.second->active(); });
  int64_t now = nowMs();
  std::string id = "stats_" + std::to_string(now);
  _requestTimes[id] = now;
  Json request{{"type", "get_info"}, {"client_timestamp", 0}, {"request_id", id}};
  logger().debug("StreamStats: Requesting stats via WebSocket (id: " + id + ")");
  // Two requests within the same millisecond share an id; the timer already there is then reused.
  auto& timer = _timeouts[id];
  if (!timer) timer = std::make_unique<toolkit::Timer>();
  timer->start(kRequestTimeoutMs, [this, id] {
    // Only _isRequesting is looked at, so this may also end a later request.
    if (_isRequesting) {
      _isRequesting = false;
      _requestTimes.erase(id);
      logger().warn("StreamStats: Request timeout");
    }
  });
  // Sent last, so that an answer delivered during this call already finds the flag, the send time
  // and the timer in place.
  if (sendRequest) sendRequest(request);
}

void StreamStatsManager::handleStatsResponse(const Json& data) {
  logger().debug("StreamStats: handleStatsResponse called with data: " + dump(data));
  // Cleared before anything is parsed, so a malformed answer does not block the next request until
  // the time-out.
  _isRequesting = false;
  try {
    int64_t latency = 0;
    if (const Json* id = member(data, "request_id")) {
      if (!id->is_string()) wrongType("request_id", "a text");
      // An id that is unknown or has timed out leaves the latency at 0.
      auto it = _requestTimes.find(id->get<std::string>());
      if (it != _requestTimes.end()) {
        int64_t rtt = nowMs() - it->second;
        // Takes both directions as equally long: a round trip of 45 ms gives 22.5, rounded to 23.
        latency = static_cast<int64_t>(std::llround(static_cast<double>(rtt) / 2.0));
        _requestTimes.erase(it);
        logger().debug("RTT: " + std::to_string(rtt) + " ms, One-way latency: " + std::to_string(latency) + " ms");
      }
    }
    Json copy = data;
    // Replaces any latency in the answer, so the snapshot carries only the value measured here.
    copy["latency"] = latency;
    StreamStats stats = StreamStats::fromJson(copy);
    logger().info("StreamStats Updated - Video: " + stats.videoBitrateFormatted() + ", FPS: " + stats.fpsFormatted() +
                  ", Codec: " + stats.codec + ", Decoder: " + stats.decoderKind() + ", CPU: " +
                  stats.cpuUsageFormatted() + ", Mem: " + stats.memoryUsageFormatted() + ", Latency: " +
                  stats.latencyFormatted());
    // A missing callback is logged by the catch below, as is an exception thrown by the callback
    // itself.
    if (!onStatsUpdated) throw std::logic_error("no onStatsUpdated callback");
    onStatsUpdated(stats);
    logger().debug("StreamStats: Callback triggered, stats updated in UI");
  } catch (...) {
    logger().error("StreamStats: Failed to parse response: " + dump(data), std::current_exception());
  }
}

void StreamStatsManager::handleBitrateUpdateResponse(const Json& data) {
  try {
    auto target = text(data, "target");
    std::optional<int64_t> bitrate;
    // Presence is tested first so that a missing bitrate is logged as "?" and not as 0.
    if (member(data, "bitrate")) bitrate = integer(data, "bitrate", 0);
    bool success = flag(data, "success").value_or(false);
    auto error = text(data, "error");
    std::optional<int64_t> latency;
    if (member(data, "latency_ms")) latency = integer(data, "latency_ms", 0);
    std::string shownTarget = target ? upper(*target) : "null";
    if (success) {
      logger().info("StreamStats: " + shownTarget + " bitrate updated to " +
                    (bitrate ? dartDouble(static_cast<double>(*bitrate) / 1000.0) : std::string("?")) +
                    " Mbps (latency: " + (latency ? std::to_string(*latency) : std::string("?")) + "ms)");
    } else {
      logger().error("❌ StreamStats: Failed to update " + shownTarget + " bitrate: " + error.value_or("Unknown error"));
    }
  } catch (const std::exception& e) {
    logger().error(std::string("StreamStats: Failed to parse bitrate update response: ") + e.what());
  }
}

// Answers arriving afterwards find no send time and report latency 0; running time-outs stay until
// they fire or the manager is destroyed.
void StreamStatsManager::dispose() { _requestTimes.clear(); }

}  // namespace orvik_webrtc
