// PNG files made in memory, for the pictures the devserver sends (QR codes,
// cursor images).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace devserver {

enum class PngPixels { gray, rgba };  // 1 or 4 bytes a pixel, rows packed

// The PNG bytes of a width × height image. Throws std::runtime_error when
// libpng fails.
std::string encodePng(const std::vector<std::uint8_t>& pixels, int width, int height, PngPixels format);

}  // namespace devserver
