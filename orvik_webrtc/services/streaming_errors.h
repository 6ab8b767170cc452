#pragma once
// Failures of the streaming engine whose text form callers show or log.

#include <stdexcept>
#include <string>

namespace orvik_webrtc {

// A failure whose text form is "Exception: " followed by its message.
class ReruvozovidException : public std::runtime_error {
 public:
  explicit ReruvozovidException(const std::string& message)
      : std::runtime_error("Exception: " + message), _message(message) {}
  const std::string& message() const { return _message; }

 private:
  std::string _message;
};

// The text form of a failure: what the exception says.
std::string textOf(const std::exception_ptr& error);

}  // namespace orvik_webrtc
