// The library's decoding of argument buffers, exactly as its dispatcher does
// it before calling into the SDK (which is not called here). The first byte
// picks the function, the rest is its buffer. A buffer must either decode to
// the function's arguments, with valid UTF-8 texts and not a byte left over,
// or fail with a DecodeError.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <tuple>

#include "arguments.h"
#include "orvik_sdk/functions.h"
#include "orvik_sdk/wire.h"

namespace sdk = orvik::sdk;
namespace wire = orvik::sdk::wire;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

template <class Tag>
size_t checkedSize(const wire::ValueOf<Tag>& v) {
  if constexpr (std::is_same_v<Tag, wire::Text>) {
    require(wire::findInvalidUtf8(v) == std::string_view::npos);
  } else if constexpr (std::is_same_v<Tag, wire::OptText>) {
    if (v) require(wire::findInvalidUtf8(*v) == std::string_view::npos);
  }
  return wire::encodedSize<Tag>(v);
}

template <class F, class... Tags, size_t... I>
size_t encodedSize(const sdk::ArgumentValues<F>& values, std::tuple<Tags...>*, std::index_sequence<I...>) {
  return (size_t{0} + ... + checkedSize<Tags>(std::get<I>(values)));
}

template <class F>
void decode(std::span<const uint8_t> bytes) {
  try {
    const auto values = sdk::decodeArguments<F>(bytes);
    using Args = typename F::Args;
    require(encodedSize<F>(values, static_cast<Args*>(nullptr),
                           std::make_index_sequence<std::tuple_size_v<Args>>{}) == bytes.size());
  } catch (const wire::DecodeError&) {
  }
}

using Decoder = void (*)(std::span<const uint8_t>);
constexpr Decoder kDecoders[] = {
#define ORVIK_SDK_FUZZ_DECODER(module, num, fname, mode, sig) &decode<sdk::fn::fname>,
    ORVIK_SDK_FUNCTIONS(ORVIK_SDK_FUZZ_DECODER)
#undef ORVIK_SDK_FUZZ_DECODER
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kDecoders[data[0] % std::size(kDecoders)]({data + 1, size - 1});
  return 0;
}
