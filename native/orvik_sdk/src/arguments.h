// Reads a function's argument buffer into the C++ values of its wire types,
// in wire order. A buffer that does not hold exactly the function's arguments
// fails with a DecodeError naming the function and the argument.
#pragma once

#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "orvik_sdk/functions.h"
#include "orvik_sdk/wire.h"

namespace orvik::sdk {

namespace detail {

template <class Tag>
wire::ValueOf<Tag> readArgument(wire::Reader& reader, std::string_view function, size_t index) {
  try {
    return reader.template get<Tag>();
  } catch (const wire::DecodeError& e) {
    throw wire::DecodeError(std::string(function) + ": argument " + std::to_string(index + 1) +
                            " (" + std::string(wire::Traits<Tag>::name) + "): " + e.what());
  }
}

template <class Tuple>
struct ArgumentReader;
template <class... Tags>
struct ArgumentReader<std::tuple<Tags...>> {
  using Values = std::tuple<wire::ValueOf<Tags>...>;
  template <size_t... I>
  static Values read([[maybe_unused]] wire::Reader& reader, [[maybe_unused]] std::string_view function,
                     std::index_sequence<I...>) {
    // A braced list evaluates its elements left to right: wire order.
    return Values{readArgument<Tags>(reader, function, I)...};
  }
  static Values read(wire::Reader& reader, std::string_view function) {
    return read(reader, function, std::index_sequence_for<Tags...>{});
  }
};

}  // namespace detail

template <class F>
using ArgumentValues = typename detail::ArgumentReader<typename F::Args>::Values;

template <class F>
ArgumentValues<F> decodeArguments(std::span<const uint8_t> bytes) {
  wire::Reader reader(bytes);
  auto values = detail::ArgumentReader<typename F::Args>::read(reader, F::name);
  if (!reader.atEnd()) {
    throw wire::DecodeError(std::string(F::name) + ": " + std::to_string(reader.remaining()) +
                            " byte(s) after the last argument");
  }
  return values;
}

// Decodes the arguments of function `number` and throws them away: the
// dispatcher's decoding without running anything. False for an unknown number.
inline bool decodeArgumentsOnly(int32_t number, std::span<const uint8_t> bytes) {
  switch (number) {
#define ORVIK_SDK_DECODE_CASE(module, num, fname, mode, sig) \
  case num:                                                  \
    (void)decodeArguments<fn::fname>(bytes);                 \
    return true;
    ORVIK_SDK_FUNCTIONS(ORVIK_SDK_DECODE_CASE)
#undef ORVIK_SDK_DECODE_CASE
    default:
      return false;
  }
}

}  // namespace orvik::sdk
