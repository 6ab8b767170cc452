// Reads a result block: the action byte first, then the value of the
// function's result type or the failure it reports.
#pragma once

#include <cstdint>
#include <span>

#include "orvik_sdk/errors.h"
#include "orvik_sdk/wire.h"

namespace orvik_sdk {

// Throws the outcome of every block that is not a success (native failure,
// error payload, end of stream, unknown action, empty block); on success
// answers a reader positioned on the value.
orvik::sdk::wire::Reader openResultBlock(std::span<const uint8_t> block);

template <class Tag>
orvik::sdk::wire::ValueOf<Tag> decodeResult(std::span<const uint8_t> block) {
  auto reader = openResultBlock(block);
  if constexpr (std::is_void_v<orvik::sdk::wire::ValueOf<Tag>>) {
    reader.expectEnd();
  } else {
    auto value = reader.template get<Tag>();
    reader.expectEnd();
    return value;
  }
}

}  // namespace orvik_sdk
