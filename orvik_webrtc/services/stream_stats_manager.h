#pragma once
// Statistics round trips over the data channel: StreamStats is one snapshot
// with its display texts; StreamStatsManager sends one "get_info" request at
// a time (5 s time-out), derives the one-way latency from the round trip
// and turns each answer into a StreamStats. It knows nothing of the network:
// the session screen gives it a send callback and a result callback.

#include <toolkit/lifetime.h>
#include <toolkit/timer.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvik_webrtc {

using Json = nlohmann::ordered_json;

struct StreamStats {
  int64_t videoBitrate = 0;  // kbit/s
  int64_t audioBitrate = 0;  // kbit/s
  std::string codec = "Unknown";
  double cpuUsage = 0.0;     // percent
  double memoryUsage = 0.0;  // percent
  int64_t latency = 0;       // ms, one way
  double fps = 0.0;
  std::optional<std::string> decoderImplementation;
  std::optional<bool> hardwareAccelerated;  // none: still detecting

  // Throws std::invalid_argument for a member of the wrong type.
  static StreamStats fromJson(const Json& map);

  std::string videoBitrateFormatted() const;
  std::string audioBitrateFormatted() const;
  std::string cpuUsageFormatted() const;
  std::string memoryUsageFormatted() const;
  std::string fpsFormatted() const;
  std::string latencyFormatted() const;
  // "硬件解码", "软件解码" or "检测中...".
  std::string decoderKind() const;

  bool operator==(const StreamStats&) const = default;
};

class StreamStatsManager {
 public:
  static constexpr unsigned kRequestTimeoutMs = 5000;

  StreamStatsManager(std::function<void(const Json&)> sendRequest,
                     std::function<void(const StreamStats&)> onStatsUpdated);

  void requestStats();
  void handleStatsResponse(const Json& data);
  void handleBitrateUpdateResponse(const Json& data);
  void dispose();

  bool isRequesting() const { return _isRequesting; }
  const std::map<std::string, int64_t>& requestTimes() const { return _requestTimes; }

  std::function<void(const Json&)> sendRequest;
  std::function<void(const StreamStats&)> onStatsUpdated;

 private:
  bool _isRequesting = false;
  std::map<std::string, int64_t> _requestTimes;
  // The time-outs of the requests sent; they end with the manager.
  std::map<std::string, std::unique_ptr<toolkit::Timer>> _timeouts;
};

}  // namespace orvik_webrtc
