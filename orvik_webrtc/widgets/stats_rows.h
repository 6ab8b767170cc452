#pragma once
// The statistics window's rows as data: what each row shows of a snapshot,
// apart from the widget that draws them.

#include <string>
#include <vector>

#include "orvik_webrtc/services/stream_stats_manager.h"

namespace orvik_webrtc {

enum class StatLabel { videoBitrate, audioBitrate, encoder, decoder, frameRate, cpuMemory, networkLatency };

struct StatRow {
  std::string icon;    // icon theme name
  std::string colour;  // CSS colour of the icon
  StatLabel label;
  std::string value;
  bool operator==(const StatRow&) const = default;
};

// The seven rows, top to bottom.
std::vector<StatRow> statRows(const StreamStats& stats);

}  // namespace orvik_webrtc
