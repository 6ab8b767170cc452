// The management HTTP API (docs/management-api.md) on the HTTPS server.
#pragma once

#include "devserver/json_server.h"
#include "devserver/world.h"

namespace devserver {

// Routes every API path and installs the hooks through which the test
// controls force 401s, script or delay answers and log requests.
void installManagementApi(JsonServer& server, World& world);

}  // namespace devserver
