/*
 * Turns a function number and its argument bytes into a result block. The number and call mode are
 * checked against the function table first; then a switch built from that table picks the inner
 * function, whose arguments are decoded, passed on and its answer encoded. Exceptions from those
 * last three steps end here as failure blocks, so the inner functions can simply throw.
 */
#include "dispatcher.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "arguments.h"
#include "impl/sdk_impl.h"
#include "orvik_sdk/functions.h"
#include "orvik_sdk/wire.h"

namespace orvik::sdk {
namespace {

// The table's result type, not the function's own return type, picks the encoding; a disagreement
// between them stops the build.
template <class F, class Fn>
Block invoke(Fn* function, std::span<const uint8_t> bytes) {
  using R = typename F::Result;
  // Decoding also rejects leftover bytes, so a malformed buffer throws before the function has had
  // any effect.
  auto args = decodeArguments<F>(bytes);
  using Returned = decltype(std::apply(function, std::move(args)));
  if constexpr (std::is_same_v<R, wire::Nothing>) {
    static_assert(std::is_void_v<Returned>, "the table says this function answers nothing");
    std::apply(function, std::move(args));
    return wire::successBlock();
  } else if constexpr (std::is_same_v<R, wire::I32>) {
    static_assert(std::is_integral_v<Returned> && !std::is_same_v<Returned, bool>,
                  "the table says this function answers a 32-bit integer");
    const auto v = static_cast<int64_t>(std::apply(function, std::move(args)));
    // Out-of-range answers saturate instead of wrapping: 3000000000 becomes 2147483647, where a
    // bare cast would give -1294967296.
    const auto clamped = std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                             std::numeric_limits<int32_t>::max());
    return wire::successBlock<wire::I32>(static_cast<int32_t>(clamped));
  } else {
    static_assert(std::is_same_v<Returned, wire::ValueOf<R>>,
                  "the function answers another type than the table says");
    return wire::successBlock<R>(std::apply(function, std::move(args)));
  }
}

// The inner functions report failure by throwing; the client reads the
// exception's text as the native message.
template <class F, class Fn>
Block invokeGuarded(Fn* function, std::span<const uint8_t> bytes) {
  // Encoding is inside the try too: a text answer longer than the wire's limit throws in putText
  // and is reported like any other failure.
  try {
    return invoke<F>(function, bytes);
  } catch (const std::exception& e) {
    return wire::nativeFailureBlock(e.what());
  } catch (...) {
    return wire::nativeFailureBlock(std::string(F::name) + ": failed with a non-standard exception");
  }
}

Block runNumbered(int32_t number, std::span<const uint8_t> bytes) {
  switch (number) {
#define ORVIK_SDK_RUN_CASE(module, num, fname, mode, sig) \
  case num:                                               \
    return invokeGuarded<fn::fname>(&impl::fname, bytes);
    ORVIK_SDK_FUNCTIONS(ORVIK_SDK_RUN_CASE)
#undef ORVIK_SDK_RUN_CASE
  }
  return wire::nativeFailureBlock("unknown SDK function " + std::to_string(number));
}

// Empty when the function may be called this way, else the failure block.
std::optional<Block> refuseMode(int32_t number, CallMode wanted) {
  const FunctionInfo* info = findFunction(number);
  if (!info) return wire::nativeFailureBlock("unknown SDK function " + std::to_string(number));
  if (info->call != wanted) {
    return wire::nativeFailureBlock(
        std::string(info->name) + " (function " + std::to_string(number) + ") is " +
        (info->call == CallMode::Async ? "asynchronous" : "synchronous") + " and was dispatched " +
        (wanted == CallMode::Async ? "asynchronously" : "synchronously"));
  }
  return std::nullopt;
}

}  // namespace

Block dispatch(int32_t function, CallMode mode, std::span<const uint8_t> args) {
  // Checked before any argument is read, so a call in the wrong mode is reported as such even when
  // its buffer is malformed.
  if (auto refused = refuseMode(function, mode)) return std::move(*refused);
  return runNumbered(function, args);
}

}  // namespace orvik::sdk
