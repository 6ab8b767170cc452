#pragma once
// The one way into the built-in streaming session: a decoded deep-link
// payload becomes the session page, with the streaming server and path, the
// login, the stream settings, the clipboard, USB and drive switches, the
// TURN settings and the SPICE connection text for USB redirection.
//
// Missing or wrongly typed values fall back to defaults; no payload decoded
// from JSON makes the factory fail.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "orvik_webrtc/pages/reruvozovid_remote_page.h"
#include "orvik_webrtc/pages/reruvozovid_remote_page_params.h"

namespace orvik {

// The SDK's answer to a launch of kind "orvik" inside the process that was
// started for that session: the launcher shows the session page built here.
inline constexpr const char* kSessionInProcessCode = "orvik.orvik.session_in_process";

// What the factory takes from the client rather than from the payload.
struct OrvikRemotePageContext {
  std::string serverHost;  // the configured management server without its scheme
  bool thinMode = false;
  std::string sessionFallbackPassword;  // the streaming-server password when the payload has none
  std::string turnFallbackPassword;     // the TURN password when the payload has none
};

class OrvikRemotePageSettings {
 public:
  // Passwords that used to be built in: settings with the same defaults,
  // from the environment unless the application sets them.
  //   ORVIK_SESSION_FALLBACK_PASSWORD  (default "wuvq")
  //   the TURN one is the streaming engine's (ORVIK_STREAM_TURN_PASSWORD)
  static constexpr const char* kBuiltInSessionPassword = "wuvq";
  static std::string sessionFallbackPassword();
  static void setSessionFallbackPassword(std::string password);
  static std::string turnFallbackPassword();

  // The context of this process: ConfigService and the two settings.
  static OrvikRemotePageContext current();
  // One private-CA setting serves the SDK and the session: the configured
  // "ca_file", when set, is what the session's sockets trust.
  static void trustConfiguredCa();
};

// The page's parameters for a payload.
orvik_webrtc::ReruvozovidRemotePageParams orvikRemotePageParamsFromPayload(const nlohmann::json& payload,
                                                                          const OrvikRemotePageContext& context);
// A new, managed session page for the payload, in the context of this process.
orvik_webrtc::ReruvozovidRemotePage* buildOrvikRemotePageFromPayload(const nlohmann::json& payload);
orvik_webrtc::ReruvozovidRemotePage* buildOrvikRemotePageFromPayload(const nlohmann::ordered_json& payload);

// The SPICE connection text ("[virt-viewer]" section) of a "spriceInfo" map.
std::string buildSpiceConfig(const nlohmann::json& spriceInfo);

// The factory's helpers, public for their tables of cases.
namespace remote_page_factory {
nlohmann::json asMap(const nlohmann::json& v);
nlohmann::json jsonMap(const nlohmann::json& v);
// nullptr when a step is not a map or lacks the key.
const nlohmann::json* nested(const nlohmann::json& map, const std::vector<std::string>& keys);
std::string stringValue(const nlohmann::json* v, const std::string& fallback);
std::string nestedString(const nlohmann::json& map, const std::vector<std::string>& keys, const std::string& fallback);
std::vector<std::string> stringList(const nlohmann::json* v);
// A value's text form: a text as it is, null as "", anything else as JSON.
std::string textOf(const nlohmann::json& v);
}  // namespace remote_page_factory

}  // namespace orvik
