// The bridge's reading of result blocks, as the library's threads hand them
// over. The first byte picks the function's result type, the rest is the
// block. Every block must either decode or fail with an exception; what
// decodes must be valid UTF-8 and must be exactly what the block held.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <span>
#include <vector>

#include "orvik_sdk/result_decoder.h"
#include "orvik_sdk/wire.h"

namespace wire = orvik::sdk::wire;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

template <class Tag>
void decode(std::span<const uint8_t> block) {
  try {
    if constexpr (std::is_void_v<wire::ValueOf<Tag>>) {
      orvik_sdk::decodeResult<Tag>(block);
      require(block.size() == 1);
    } else {
      auto value = orvik_sdk::decodeResult<Tag>(block);
      const std::vector<uint8_t> again = wire::successBlock<Tag>(value);
      if constexpr (std::is_same_v<Tag, wire::Bool>) {
        require(block.size() == 2 && (block[1] != 0) == value);
      } else {
        require(std::vector<uint8_t>(block.begin(), block.end()) == again);
      }
      if constexpr (std::is_same_v<Tag, wire::Text>) {
        require(wire::findInvalidUtf8(value) == std::string_view::npos);
      }
    }
  } catch (const std::exception&) {
    // A clear error is the right answer to a malformed block.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> block(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: decode<wire::Text>(block); break;
    case 1: decode<wire::Bool>(block); break;
    case 2: decode<wire::I32>(block); break;
    default: decode<wire::Nothing>(block); break;
  }
  return 0;
}
