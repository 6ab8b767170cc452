// Made from the opened library while the bridge binds; holds nothing. The
// encoding itself lives in the shared codec (orvik_sdk/wire.h).
#pragma once

namespace orvik_sdk {

class SdkLibBinding;

class SdkLibWire {
 public:
  explicit SdkLibWire(SdkLibBinding&) {}
};

}  // namespace orvik_sdk
