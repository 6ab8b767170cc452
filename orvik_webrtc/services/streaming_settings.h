#pragma once
// Settings of the streaming session that do not travel with the session
// parameters. Each starts from the environment (so an organisation can set
// it without a rebuild) and may be set by the application before a session.
//
//   ORVIK_STREAM_TURN_PASSWORD  TURN password used when the session carries none
//   ORVIK_STREAM_CA_FILE        absolute path of a PEM file of CA certificates
//                               that the signalling sockets trust instead of
//                               the system's store (verification stays on)

#include <string>

namespace orvik_webrtc {

class StreamingSettings {
 public:
  static constexpr const char* kBuiltInTurnPassword = "zelvutoq";

  static std::string defaultTurnPassword();
  static void setDefaultTurnPassword(std::string password);

  // Empty: the system's trust store.
  static std::string privateCaFile();
  static void setPrivateCaFile(std::string path);
};

}  // namespace orvik_webrtc
