// The frame counter the devserver can draw into the top of its picture, so
// that a reader of the screen can tell which frame it sees and when that
// frame was made. Plain code: the devserver draws with it, a bench reads
// with it.
//
// The stamp is one row of square blocks across the top of the picture, each
// all white or all black, big enough to survive the encoder:
//   white, black, white, black   the levels and the block width, for a reader
//                                that sees the picture scaled
//   24 blocks                    the frame number, most significant bit first
//   8 blocks                     a check: the complement of the number's
//                                three bytes exclusive-ored together
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace devserver::streaming::stamp {

inline constexpr int kMarkerBlocks = 4;
inline constexpr int kCounterBits = 24;
inline constexpr int kCheckBits = 8;
inline constexpr int kBlocks = kMarkerBlocks + kCounterBits + kCheckBits;
inline constexpr uint32_t kCounterMask = (1u << kCounterBits) - 1;

// The block's side in picture pixels for a picture that wide (40 at 1920).
int blockSize(int pictureWidth);

// Whether each block is white, left to right.
std::vector<bool> blocksOf(uint32_t frame);

// Reads a stamp from the brightness (0-255) at the centre of each block;
// nothing when the levels are too close or the check fails (a torn or
// half-drawn picture, or no stamp at all).
std::optional<uint32_t> read(const std::function<int(int block)>& brightness);

}  // namespace devserver::streaming::stamp
