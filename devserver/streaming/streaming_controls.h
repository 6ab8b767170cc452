// Test controls of the streaming side, under /control/streaming on the
// devserver's control endpoint.
#pragma once

#include "devserver/json_server.h"
#include "devserver/streaming/streaming_server.h"

namespace devserver::streaming {

void installStreamingControls(JsonServer& server, StreamingServer& streaming);

}  // namespace devserver::streaming
