// What a call into the SDK can fail with, besides what the wire codec's
// DecodeError says about a malformed block.
#pragma once

#include <stdexcept>
#include <string>

#include "orvik_sdk/wire.h"

namespace orvik_sdk {

using DecodeError = orvik::sdk::wire::DecodeError;

// The bridge is not bound yet, was asked to bind twice, or met a library
// built from another function table.
class StateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The library's own failure report. Its text is the native message unchanged,
// because the services show it to the user as it stands.
class NativeFailure : public std::runtime_error {
 public:
  explicit NativeFailure(const std::string& message) : std::runtime_error(message) {}
  const char* message() const noexcept { return what(); }
};

// An end-of-stream message; no function of the table streams, so it always
// means the library and the bindings disagree.
class StreamClosedError : public std::runtime_error {
 public:
  StreamClosedError() : std::runtime_error("the SDK closed the stream of this call") {}
};

// An entry point the library does not have.
class ArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace orvik_sdk
