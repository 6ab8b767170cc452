// The SDK's function table: one line per native function, read by both sides
// of the boundary. The library's dispatcher and the client's bridge are both
// generated from ORVIK_SDK_FUNCTIONS, and the content hash that the bridge
// checks at bind time is computed from its text, so the two sides cannot
// disagree on a number, a call mode or a wire type without the check failing.
//
// Each line is X(module, number, name, mode, signature) where the signature is
// a function type over the wire types of wire.h: result(arguments in wire
// order). Numbers are sparse on purpose: they are the library's, and the
// client uses only these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "orvik_sdk/wire.h"

// clang-format off
#define ORVIK_SDK_FUNCTIONS(X)                                                             \
  X(orvik_api, 1, apiChangePassword, Async, Text(Text, Text))                              \
  X(orvik_api, 2, apiClearToken, Sync, Nothing())                                          \
  X(orvik_api, 3, apiGetBaseUrl, Sync, Text())                                             \
  X(orvik_api, 4, apiGetDomainList, Async, Text())                                         \
  X(orvik_api, 5, apiGetSnapshotList, Async, Text(Text))                                   \
  X(orvik_api, 6, apiGetToken, Sync, Text())                                               \
  X(orvik_api, 7, apiGetVmConfig, Async, Text(Text, OptText))                              \
  X(orvik_api, 8, apiGetVmList, Async, Text())                                             \
  X(orvik_api, 9, apiInit, Sync, Text(Text))                                               \
  X(orvik_api, 10, apiIsInitialized, Sync, Bool())                                         \
  X(orvik_api, 12, apiLogin, Async, Text(Text, Text, OptText))                             \
  X(orvik_api, 15, apiQrGenerate, Async, Text())                                           \
  X(orvik_api, 17, apiQrStatus, Async, Text(Text))                                         \
  X(orvik_api, 18, apiRegister, Async, Text(Text, Text, Text, Text))                       \
  X(orvik_api, 19, apiRollbackSnapshot, Async, Text(Text, Text))                           \
  X(orvik_api, 20, apiSetToken, Sync, Nothing(Text))                                       \
  X(orvik_api, 21, apiTestConnection, Async, Bool())                                       \
  X(orvik_api, 22, apiVmPowerAction, Async, Text(Text, Text))                              \
  X(config, 25, configGetBool, Sync, Bool(Text, Bool))                                     \
  X(config, 27, configGetInt, Sync, I32(Text, I32))                                        \
  X(config, 28, configGetPassword, Sync, Text())                                           \
  X(config, 29, configGetPath, Sync, Text())                                               \
  X(config, 32, configGetString, Sync, Text(Text))                                         \
  X(config, 34, configInit, Sync, Nothing())                                               \
  X(config, 40, configSave, Sync, Text())                                                  \
  X(config, 41, configSetBool, Sync, Nothing(Text, Bool))                                  \
  X(config, 44, configSetManyJson, Sync, Text(Text))                                       \
  X(config, 45, configSetPassword, Sync, Text(Text))                                       \
  X(config, 47, configSetString, Sync, Nothing(Text, Text))                                \
  X(connection, 49, connectionConnect, Async,                                              \
    Text(Text, Text, Text, Text, Text, Text, Text, Text, Text))                            \
  X(connection, 50, connectionConnectDirect, Async, Text(Text, Text, Text, Text))          \
  X(connection, 51, connectionConnectFromApiData, Async, Text(Text, Text, Text, Text))     \
  X(connection, 52, connectionExtractData, Sync, Text(Text))                               \
  X(connection, 61, connectionParseVmConfig, Sync, Text(Text))                             \
  X(connection, 66, connectionOrvikParseDeeplink, Sync, Text(Text))                        \
  X(connection, 68, connectionResolveGwCredentials, Sync, Text(Text, Text, Text))          \
  X(init, 76, initApp, Sync, Nothing())                                                    \
  X(log, 79, logInit, Sync, Nothing(I32))                                                  \
  X(log, 81, logSetLevel, Sync, Nothing(I32))                                              \
  X(log, 82, logWrite, Sync, Nothing(I32, Text, Text))                                     \
  X(system, 96, systemDecodeVmName, Sync, Text(Text))                                      \
  X(system, 104, systemGetMacAddress, Sync, Text())
// clang-format on

namespace orvik::sdk {

enum class CallMode : uint8_t { Sync, Async };

// Splits a signature into its result and argument wire types.
template <class Signature>
struct SignatureParts;
template <class R, class... A>
struct SignatureParts<R(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};

// One descriptor type per function: fn::configGetBool::number and so on.
namespace fn {
using namespace wire;
#define ORVIK_SDK_DESCRIPTOR(module, num, fname, mode, sig)                       \
  struct fname {                                                                  \
    static constexpr int32_t number = num;                                        \
    static constexpr std::string_view name = #fname;                              \
    static constexpr std::string_view moduleName = #module;                       \
    static constexpr CallMode call = CallMode::mode;                              \
    using Signature = sig;                                                \
    using Result = typename SignatureParts<Signature>::Result;                    \
    using Args = typename SignatureParts<Signature>::Args;                        \
  };
ORVIK_SDK_FUNCTIONS(ORVIK_SDK_DESCRIPTOR)
#undef ORVIK_SDK_DESCRIPTOR
}  // namespace fn

struct FunctionInfo {
  int32_t number;
  std::string_view name;
  std::string_view module;
  CallMode call;
};

#define ORVIK_SDK_INFO(module, num, fname, mode, sig) \
  FunctionInfo{num, #fname, #module, CallMode::mode},
inline constexpr FunctionInfo kFunctions[] = {ORVIK_SDK_FUNCTIONS(ORVIK_SDK_INFO)};
#undef ORVIK_SDK_INFO

inline constexpr size_t kFunctionCount = std::size(kFunctions);

// The table's own text, whitespace as the preprocessor normalises it.
#define ORVIK_SDK_TEXT(module, num, fname, mode, sig) \
  #module " " #num " " #fname " " #mode " " #sig ";"
inline constexpr char kTableText[] = "orvik-sdk wire 1;" ORVIK_SDK_FUNCTIONS(ORVIK_SDK_TEXT);
#undef ORVIK_SDK_TEXT

constexpr uint32_t fnv1a32(std::string_view text) {
  uint32_t h = 2166136261u;
  for (char c : text) {
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

// The interface hash both sides are built with: any edit to the table (or to
// the wire format's version tag above) changes it.
inline constexpr int32_t kContentHash =
    static_cast<int32_t>(fnv1a32(std::string_view(kTableText, sizeof kTableText - 1)));

constexpr const FunctionInfo* findFunction(int32_t number) {
  for (const auto& f : kFunctions) {
    if (f.number == number) return &f;
  }
  return nullptr;
}

namespace detail {
constexpr bool numbersUnique() {
  for (size_t i = 0; i < kFunctionCount; ++i)
    for (size_t j = i + 1; j < kFunctionCount; ++j)
      if (kFunctions[i].number == kFunctions[j].number) return false;
  return true;
}
}  // namespace detail
static_assert(detail::numbersUnique(), "two functions share a number");

}  // namespace orvik::sdk
