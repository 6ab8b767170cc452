// The bridge's entry object: binds liborvik_sdk.so once per process and gives
// the wrappers the API over it.
#pragma once

#include <memory>
#include <string>

#include <toolkit/future.h>

#include "orvik_sdk/sdk_lib_api.h"
#include "orvik_sdk/sdk_lib_api_impl.h"
#include "orvik_sdk/sdk_lib_binding.h"
#include "orvik_sdk/sdk_lib_dispatcher.h"
#include "orvik_sdk/sdk_lib_wire.h"

namespace orvik_sdk {

class SdkLib {
 public:
  // The interface hash these bindings were built with.
  static constexpr int32_t kContentHash = orvik::sdk::kContentHash;

  struct State {
    std::unique_ptr<SdkLibBinding> binding;
    std::unique_ptr<SdkLibDispatcher> dispatcher;
    std::unique_ptr<SdkLibWire> wire;
    std::unique_ptr<SdkLibApiImpl> api;
  };

  static SdkLib& instance();

  // Opens and checks the library, hands it the posting hooks, and runs
  // initApp. Fails without binding when the library is missing, lacks an
  // entry point or reports another content hash; fails with the
  // already-initialised error, changing nothing, once bound.
  toolkit::Future<void> init();

  // Runs initApp; fails with the not-initialised error before binding.
  toolkit::Future<void> executeInitializers();

  // The bound API; throws the not-initialised StateError before binding.
  SdkLibApi& api();

  // Null until bound.
  const State* state() const { return _state.get(); }

  // Routes every dispatch's number and argument bytes to `observer` (null to
  // stop). For tests of what the wrappers put on the wire.
  static void setDispatchObserverForTesting(SdkLibDispatcher::Observer observer);

 private:
  SdkLib() = default;
  std::unique_ptr<State> bind();

  std::unique_ptr<State> _state;
};

}  // namespace orvik_sdk
