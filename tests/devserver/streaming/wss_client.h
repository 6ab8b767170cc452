// A WebSocket client over TLS for the tests, on libsoup 3 as the client's
// own: it trusts the devserver's test CA only and keeps every frame it
// receives.
#pragma once

#include <libsoup/soup.h>

#include <memory>
#include <string>
#include <vector>

namespace streamtest {

struct Frame {
  std::string bytes;
  bool binary = false;
};

class WssClient {
 public:
  // Opens `url` and waits for the handshake (at most 10 s). On failure
  // `error` says why and `status` holds the HTTP status of the refusal.
  WssClient(const std::string& url, const std::string& caFile);
  ~WssClient();
  WssClient(const WssClient&) = delete;
  WssClient& operator=(const WssClient&) = delete;

  bool isOpen() const;
  void send(const std::string& text);
  void close();
  // Waits until at least `count` frames have arrived.
  bool waitFrames(size_t count, int timeoutMs = 5000);
  bool waitClosed(int timeoutMs = 8000);

  std::string error;  // of the handshake
  unsigned status = 0;
  std::vector<Frame> frames;
  std::vector<std::string> errors;  // "error" signals of the open socket
  bool closed = false;
  int closeCode = 0;

 private:
  SoupSession* _session = nullptr;
  SoupWebsocketConnection* _conn = nullptr;
};

}  // namespace streamtest
