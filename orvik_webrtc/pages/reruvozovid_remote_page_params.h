#pragma once
// The session page's parameters: everything a streaming session needs,
// decided by the launcher before the page exists (the page adds no
// defaults of its own).

#include <string>
#include <vector>

namespace orvik_webrtc {

struct ReruvozovidRemotePageParams {
  std::string serverAddress;  // "host:port" or a host name
  std::string path;           // signalling path, "/" or "/ws" for instance
  std::string username;
  std::string password;
  std::string bitrate = "auto";
  std::string fps = "auto";
  std::string launchSource;  // "deeplink"; only the leave-session log line reads it
  bool thinMode = false;
  bool enableClipboard = true;
  bool clipboardToServer = true;
  bool clipboardToClient = true;
  bool enableUsbRedirect = true;
  std::string spiceConfig;  // SPICE connection text; carries the SPICE password, never logged
  bool enableDrives = true;
  bool useTurn = false;
  std::vector<std::string> turnServers;
  std::string turnUser;
  std::string turnPassword;

  bool operator==(const ReruvozovidRemotePageParams&) const = default;
};

}  // namespace orvik_webrtc
