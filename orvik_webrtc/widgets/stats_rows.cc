/*
 * Turns one statistics snapshot into a fixed sequence of display rows, pairing each preformatted
 * value with an icon, a colour and a label key that the caller translates.
 */
#include "orvik_webrtc/widgets/stats_rows.h"

#include <cstdio>

namespace orvik_webrtc {

namespace {
constexpr const char* kBlue = "#42a5f5";
constexpr const char* kGreen = "#66bb6a";
constexpr const char* kPurple = "#ab47bc";
constexpr const char* kOrange = "#ffa726";
constexpr const char* kRed = "#ef5350";
constexpr const char* kCyan = "#26c6da";

// Rounds to one decimal: 29.97 becomes "30.0". snprintf bounds the write to the buffer and cuts
// off longer text.
std::string oneDecimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}
}  // namespace

std::vector<StatRow> statRows(const StreamStats& s) {
  // An unknown acceleration state counts as software for the icon and its colour; the row's text
  // comes from decoderKind on its own.
  bool hardware = s.hardwareAccelerated.value_or(false);
  return {
      {"camera-video-symbolic", kBlue, StatLabel::videoBitrate, s.videoBitrateFormatted()},
      {"audio-x-generic-symbolic", kGreen, StatLabel::audioBitrate, s.audioBitrateFormatted()},
      {"video-display-symbolic", kPurple, StatLabel::encoder, s.codec},
      {hardware ? "weather-storm-symbolic" : "application-x-firmware-symbolic", hardware ? kGreen : kOrange,
       StatLabel::decoder, s.decoderKind()},
      {"power-profile-performance-symbolic", kOrange, StatLabel::frameRate, oneDecimal(s.fps) + " FPS"},
      {"application-x-firmware-symbolic", kRed, StatLabel::cpuMemory,
       s.cpuUsageFormatted() + " / " + s.memoryUsageFormatted()},
      {"network-wired-symbolic", kCyan, StatLabel::networkLatency, std::to_string(s.latency) + " ms"},
  };
}

}  // namespace orvik_webrtc
