// The one door through which the client starts the SDK bridge.
#pragma once

#include <toolkit/future.h>

namespace orvik_sdk {

class SdkRuntimeService {
 public:
  // The first call starts SdkLib::init; every call answers its outcome,
  // pending or settled. A failure stays for the process: later calls fail with
  // the same error and the library is never opened again.
  static toolkit::Future<void> ensureInitialized();

  SdkRuntimeService() = delete;
};

}  // namespace orvik_sdk
