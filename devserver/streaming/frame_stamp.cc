/*
 * Turns a frame number into a row of white and black blocks and reads it back from measured
 * brightness; both directions use the same check function, so a damaged row is refused in most
 * cases instead of giving a wrong number.
 */
#include "devserver/streaming/frame_stamp.h"

#include <algorithm>

namespace devserver::streaming::stamp {
namespace {

uint32_t checkOf(uint32_t frame) {
  // Frame 0x010203 gives 01 ^ 02 ^ 03 = 00, complemented to ff; the mask removes the higher bits
  // the shifts leave.
  return ~((frame >> 16) ^ (frame >> 8) ^ frame) & ((1u << kCheckBits) - 1);
}

}  // namespace

int blockSize(int pictureWidth) { return std::max(4, pictureWidth / 48); }

std::vector<bool> blocksOf(uint32_t frame) {
  frame &= kCounterMask;
  std::vector<bool> out{true, false, true, false};
  for (int b = kCounterBits - 1; b >= 0; --b) out.push_back((frame >> b) & 1);
  uint32_t check = checkOf(frame);
  for (int b = kCheckBits - 1; b >= 0; --b) out.push_back((check >> b) & 1);
  return out;
}

std::optional<uint32_t> read(const std::function<int(int block)>& brightness) {
  int white = std::min(brightness(0), brightness(2));
  int black = std::max(brightness(1), brightness(3));
  // Full white against full black; anything closer is not a stamp.
  if (white - black < 96) return std::nullopt;
  // Relative to the markers: levels 220 and 30 put it at 125.
  const int threshold = (white + black) / 2;
  auto bit = [&](int block) -> uint32_t { return brightness(block) > threshold ? 1u : 0u; };
  uint32_t frame = 0, check = 0;
  for (int i = 0; i < kCounterBits; ++i) frame = frame << 1 | bit(kMarkerBlocks + i);
  for (int i = 0; i < kCheckBits; ++i) check = check << 1 | bit(kMarkerBlocks + kCounterBits + i);
  if (check != checkOf(frame)) return std::nullopt;
  return frame;
}

}  // namespace devserver::streaming::stamp
