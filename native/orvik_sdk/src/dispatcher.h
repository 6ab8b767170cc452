// Runs a numbered function on its argument bytes and answers its result block.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvik_sdk/functions.h"

namespace orvik::sdk {

using Block = std::vector<uint8_t>;

// Runs a function here and now, on the calling thread: the caller is the
// one that knows whether that is the client's thread or a worker. Every
// failure, from an unknown number, a number called the wrong way or a
// malformed buffer to a throwing function, is a native-failure block.
Block dispatch(int32_t function, CallMode mode, std::span<const uint8_t> args);

}  // namespace orvik::sdk
