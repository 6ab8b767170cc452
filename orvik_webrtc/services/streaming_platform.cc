/*
 * Resolves native services through one process-wide registry pointer, read anew on each call, so a
 * later binding takes effect at the next call. invokeMethod builds on the channel lookup and turns
 * outcomes other than success into a PlatformCallError.
 */
#include "orvik_webrtc/services/streaming_platform.h"

#include <webrtc/webrtc_plugin.h>

namespace orvik_webrtc {
namespace {

toolkit::ServiceRegistry*& boundRegistry() {
  static toolkit::ServiceRegistry* r = nullptr;
  return r;
}

}  // namespace

void StreamingPlatform::bindRegistry(toolkit::ServiceRegistry* registry) { boundRegistry() = registry; }

std::shared_ptr<webrtc::PeerConnectionFactory> StreamingPlatform::peerConnectionFactory() {
  if (auto* r = boundRegistry()) {
    if (auto f = r->service<webrtc::PeerConnectionFactory>()) return f;
  }
  // Built only when the registry offers no factory, then shared by later fallbacks.
  static std::shared_ptr<webrtc::PeerConnectionFactory> own = webrtc::createPeerConnectionFactory();
  return own;
}

toolkit::MethodChannel* StreamingPlatform::channel(const std::string& name) {
  auto* r = boundRegistry();
  return r ? r->findChannel(name) : nullptr;
}

}  // namespace orvik_webrtc

namespace orvik_webrtc {

// The strings are taken by value because the error texts need them after the await, when the
// caller's arguments could be gone.
toolkit::Task<nlohmann::json> invokeMethod(std::string channel, std::string method, nlohmann::json args) {
  toolkit::MethodChannel* ch = StreamingPlatform::channel(channel);
  if (!ch || !ch->hasPluginHandler())
    throw PlatformCallError("MissingPluginException(No implementation found for method " + method + " on channel " +
                            channel + ")");
  toolkit::MethodResult result = co_await ch->invoke(method, args);
  switch (result.kind) {
    case toolkit::MethodResult::Kind::success:
      co_return result.value;
    case toolkit::MethodResult::Kind::error:
      throw PlatformCallError("PlatformException(" + result.errorCode + ", " + result.errorMessage + ")");
    case toolkit::MethodResult::Kind::notImplemented:
      // Leaves the switch for the same error that a missing channel gives.
      break;
  }
  throw PlatformCallError("MissingPluginException(No implementation found for method " + method + " on channel " +
                          channel + ")");
}

}  // namespace orvik_webrtc
