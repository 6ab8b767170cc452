// SdkLibApi over the dispatcher: each operation sends its function's number
// with its arguments and decodes the function's result type.
#pragma once

#include "orvik_sdk/sdk_lib_api.h"
#include "orvik_sdk/sdk_lib_binding.h"
#include "orvik_sdk/sdk_lib_dispatcher.h"

namespace orvik_sdk {

class SdkLibApiImpl final : public SdkLibApi {
 public:
  SdkLibApiImpl(SdkLibDispatcher& dispatcher, SdkLibBinding& binding)
      : _dispatcher(dispatcher), _binding(binding) {}

  // Overrides, declared from the table like the interface's operations.
#define ORVIK_SDK_API_OVERRIDE(module, num, fname, mode, sig) BridgeSignature<fn::fname> fname;
  ORVIK_SDK_FUNCTIONS(ORVIK_SDK_API_OVERRIDE)
#undef ORVIK_SDK_API_OVERRIDE

 private:
  SdkLibDispatcher& _dispatcher;
  [[maybe_unused]] SdkLibBinding& _binding;
};

}  // namespace orvik_sdk
