#pragma once
#include <toolkit/plugin_registry.h>

#include <memory>

#include "webrtc/factory.h"

// Registers the webrtc::PeerConnectionFactory service.
extern "C" void webrtc_plugin_register_with_registrar(toolkit::PluginRegistrar* registrar);

namespace webrtc {
// The service itself, for programs without a client view (benchmarks).
std::shared_ptr<PeerConnectionFactory> createPeerConnectionFactory();
}  // namespace webrtc
