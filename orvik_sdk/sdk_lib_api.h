// One operation per native function: the 41 of the wrappers and initApp.
// The declarations are generated from the function table, so an operation's
// parameters and result always match the function's wire types (texts as
// std::string, optional texts as std::optional, 32-bit integers as int32_t;
// asynchronous functions answer a toolkit::Future). The wrappers in api/
// are the named, documented face of these.
#pragma once

#include "orvik_sdk/functions.h"
#include "orvik_sdk/sdk_lib_dispatcher.h"

namespace orvik_sdk {

class SdkLibApi {
 public:
  virtual ~SdkLibApi() = default;

#define ORVIK_SDK_API_OPERATION(module, num, fname, mode, sig) \
  virtual BridgeSignature<fn::fname> fname = 0;
  ORVIK_SDK_FUNCTIONS(ORVIK_SDK_API_OPERATION)
#undef ORVIK_SDK_API_OPERATION
};

}  // namespace orvik_sdk
