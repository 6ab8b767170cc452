#pragma once
// Where the streaming engine finds what the native plug-ins offer: the
// WebRTC library's factory and the stream plug-in's method channels. The
// application binds the client view's registry once at start-up; without a
// binding the engine makes a factory of its own and the channels count as
// missing (every call on them fails, which the cursor and the input-method
// switch treat as "not available").

#include <toolkit/method_channel.h>
#include <toolkit/plugin_registry.h>
#include <toolkit/task.h>
#include <webrtc/factory.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace orvik_webrtc {

class StreamingPlatform {
 public:
  // Not owned; must outlive every session. nullptr unbinds.
  static void bindRegistry(toolkit::ServiceRegistry* registry);

  // The registry's factory, else one made on first use.
  static std::shared_ptr<webrtc::PeerConnectionFactory> peerConnectionFactory();

  // The registry's channel of that name, or nullptr.
  static toolkit::MethodChannel* channel(const std::string& name);
};

}  // namespace orvik_webrtc

namespace orvik_webrtc {

// A method call that did not complete: the plug-in answered an error, does
// not carry the method out, or is not there at all.
class PlatformCallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Calls method on the named channel and answers its result; throws
// PlatformCallError when the call does not complete.
toolkit::Task<nlohmann::json> invokeMethod(std::string channel, std::string method, nlohmann::json args);

}  // namespace orvik_webrtc
