/*
 * Turns the first byte of a result block into either a reader or an exception. On success the
 * reader is handed back already past that byte, so decodeResult can go straight to the value.
 * Other outcomes leave by throwing, so callers never handle an action code.
 */
#include "orvik_sdk/result_decoder.h"

#include <cstdio>
#include <string>

namespace orvik_sdk {

using orvik::sdk::wire::Action;
using orvik::sdk::wire::Reader;

namespace {
std::string hexBytes(std::span<const uint8_t> bytes) {
  // The bytes 0x01 0x2a give "[01 2a]"; an empty span gives "[]".
  std::string out = "[";
  char hex[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    if (i) out += ' ';
    out += hex;
  }
  return out + "]";
}
}  // namespace

Reader openResultBlock(std::span<const uint8_t> block) {
  if (block.empty()) throw DecodeError("empty result block");
  Reader reader(block);
  const uint8_t action = reader.byte();
  switch (static_cast<Action>(action)) {
    case Action::Success:
      return reader;
    case Action::Error:
      throw std::runtime_error(
          "an error message arrived for a function without an error decoder: " + hexBytes(block));
    case Action::EndOfStream:
      throw StreamClosedError();
    case Action::NativeFailure: {
      std::string message = reader.text();
      // Checked before the throw, so that a message with bytes left over counts as malformed and
      // not as a native failure.
      reader.expectEnd();
      throw NativeFailure(message);
    }
  }
  // Reached only by a byte that matches no case, since each case returns or throws.
  throw std::runtime_error("Unsupported message (action=" + std::to_string(action) + ")");
}

}  // namespace orvik_sdk
