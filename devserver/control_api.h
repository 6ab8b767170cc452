// The test controls (plain HTTP, bound to 127.0.0.1 only): they reshape the
// API's answers, move desktops and QR sessions along and read the request log.
#pragma once

#include "devserver/json_server.h"
#include "devserver/world.h"

namespace devserver {

void installControlApi(JsonServer& server, World& world);

}  // namespace devserver
