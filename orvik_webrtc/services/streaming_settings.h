#pragma once
// Settings of the streaming session that do not travel with the session
// parameters. Each starts from the environment (so an organisation can set
// it without a rebuild) and may be set by the application before a session.
//
//   ORVIK_STREAM_TURN_PASSWORD  TURN password used when the session carries none
//   ORVIK_STREAM_CA_FILE        absolute path of a PEM file of CA certificates
//                               that the signalling sockets trust instead of
//                               the system's store (verification stays on)
//   ORVIK_STREAM_MAX_MESSAGE_BYTES  largest message the signalling link takes in
//                               (a clipboard set writes four bytes a content byte)
//   ORVIK_STREAM_MAX_DOWNLOAD_BYTES largest file size a server may announce
//   ORVIK_STREAM_DOWNLOAD_STALL_MS  how long a download waits for its next chunk
//   ORVIK_STREAM_LINK_SILENCE_MS    how long a signalling socket may stay
//                               without an answer to its WebSocket pings
//                               before it counts as lost

#include <cstdint>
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

  static constexpr uint64_t kDefaultMaxMessageBytes = 64ull << 20;
  static constexpr uint64_t kDefaultMaxDownloadBytes = 64ull << 30;
  static constexpr unsigned kDefaultDownloadStallMs = 30000;

  static uint64_t maxMessageBytes();
  static void setMaxMessageBytes(uint64_t bytes);
  static uint64_t maxDownloadBytes();
  static void setMaxDownloadBytes(uint64_t bytes);
  static unsigned downloadStallMs();
  static void setDownloadStallMs(unsigned ms);

  // A server stopped dead (its process frozen, its host gone without a
  // reset) keeps the TCP connection up: only the answers to pings show it.
  static constexpr unsigned kDefaultLinkSilenceMs = 20000;
  static unsigned linkSilenceMs();
  static void setLinkSilenceMs(unsigned ms);
};

}  // namespace orvik_webrtc
