#pragma once
// The WebSocket client of the signalling link: secure WebSockets over
// libsoup on the main loop. The server's certificate is verified against the
// system's trust store, or against the private CA file when one is set
// (StreamingSettings); a certificate that fails verification fails the
// connection like any other connection failure.

#include <toolkit/broadcast.h>
#include <toolkit/future.h>

#include <memory>
#include <string>

namespace orvik_webrtc {

// One thing the socket reports: a frame, an error, or its close.
struct SocketEvent {
  enum class Kind { frame, error, closed };
  Kind kind = Kind::frame;
  bool binary = false;
  std::string data;   // the frame's bytes (UTF-8 for a text frame)
  std::string error;  // the error's text
};

class IOWebSocket {
 public:
  virtual ~IOWebSocket() = default;

  // Events in arrival order, on the main loop; nothing is buffered for a
  // listener that attaches late.
  [[nodiscard]] virtual toolkit::Subscription listen(std::function<void(const SocketEvent&)> onEvent) = 0;
  // One text frame. Throws std::runtime_error when the socket is not open.
  virtual void send(const std::string& text) = 0;
  // Starts the closing handshake (no close code, no reason); completes once
  // the socket is closed. Completes at once when it is closed already.
  virtual toolkit::Future<void> close() = 0;
  virtual bool isOpen() const = 0;
};

// Opens a WebSocket client connection over TLS to url ("wss://..."). Fails
// with std::runtime_error carrying the platform's error text.
toolkit::Future<std::shared_ptr<IOWebSocket>> connectIOWebSocket(std::string url);
toolkit::Future<std::shared_ptr<IOWebSocket>> connectWebSocket(std::string url);

// A byte string read one character per byte (Latin-1), as UTF-8.
std::string bytesAsCharacters(const std::string& bytes);

}  // namespace orvik_webrtc
