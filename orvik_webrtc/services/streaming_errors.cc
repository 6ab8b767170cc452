/*
 * Passes a captured exception to the toolkit together with the text "Unknown error".
 */
#include "orvik_webrtc/services/streaming_errors.h"

#include <toolkit/main_loop.h>

namespace orvik_webrtc {

std::string textOf(const std::exception_ptr& error) { return toolkit::errorMessage(error, "Unknown error"); }

}  // namespace orvik_webrtc
