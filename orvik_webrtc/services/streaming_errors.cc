#include "orvik_webrtc/services/streaming_errors.h"

#include <exception>

namespace orvik_webrtc {

std::string textOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace orvik_webrtc
