#pragma once
// The built-in images as PNG files, compiled into the program (the bytes are
// generated from images/*.svg at build time by assets.cmake). Reach them
// through orvik::EmbeddedAssets, not directly.

#include <cstdint>
#include <span>

namespace orvik::embedded_png {

extern const std::span<const std::uint8_t> kLoginPng;
extern const std::span<const std::uint8_t> kRebootPng;
extern const std::span<const std::uint8_t> kLinuxPng;
extern const std::span<const std::uint8_t> kReStartPng;
extern const std::span<const std::uint8_t> kBackgroundPng;
extern const std::span<const std::uint8_t> kSetPng;
extern const std::span<const std::uint8_t> kShutdownPng;
extern const std::span<const std::uint8_t> kLogoPng;
extern const std::span<const std::uint8_t> kShutPng;
extern const std::span<const std::uint8_t> kWindowsPng;
extern const std::span<const std::uint8_t> kOpenPng;
extern const std::span<const std::uint8_t> kSettingPng;
extern const std::span<const std::uint8_t> kLoginRebootPng;
extern const std::span<const std::uint8_t> kLoginLogoPng;
extern const std::span<const std::uint8_t> kLoginSettingPng;
extern const std::span<const std::uint8_t> kLoginClosePng;
extern const std::span<const std::uint8_t> kSavePng;
extern const std::span<const std::uint8_t> kStandalonePng;

}  // namespace orvik::embedded_png
