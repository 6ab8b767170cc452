// The overlays' logic apart from their widgets: the statistics rows, the
// soft keyboard's presses and releases, the secure keyboard's scancodes.

#include <gtest/gtest.h>

#include "orvik_webrtc/widgets/stats_rows.h"

using namespace orvik_webrtc;

namespace {

TEST(StatRows, ShowTheFiguresInTheirOwnWords) {
  StreamStats s;
  s.videoBitrate = 2500;
  s.audioBitrate = 128;
  s.codec = "H264";
  s.fps = 29.97;
  s.cpuUsage = 12.34;
  s.memoryUsage = 45;
  s.latency = 17;
  auto rows = statRows(s);
  ASSERT_EQ(rows.size(), 7u);
  std::vector<std::string> values;
  for (const auto& r : rows) values.push_back(r.value);
  EXPECT_EQ(values, (std::vector<std::string>{"2.5 Mbps", "128 kbps", "H264", "检测中...", "30.0 FPS",
                                              "12.3% / 45.0%", "17 ms"}));
  EXPECT_EQ(rows[3].colour, rows[4].colour) << "still detecting: the chip in orange";
  EXPECT_EQ(rows[3].icon, rows[5].icon);
  EXPECT_EQ(s.fpsFormatted(), "30.0 fps");
}

TEST(StatRows, TheDecoderRowFollowsHardwareDecoding) {
  StreamStats s;
  s.hardwareAccelerated = true;
  auto hw = statRows(s)[3];
  s.hardwareAccelerated = false;
  auto sw = statRows(s)[3];
  EXPECT_EQ(hw.value, "硬件解码");
  EXPECT_EQ(sw.value, "软件解码");
  EXPECT_NE(hw.icon, sw.icon);
  EXPECT_NE(hw.colour, sw.colour);
  EXPECT_EQ(statRows(StreamStats{})[2].value, "Unknown");
}

}  // namespace
