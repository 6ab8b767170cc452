#pragma once
// A small secure WebSocket server on loopback for the signalling tests
// (libsoup, on the test's main loop). Each route is a path; a script reacts
// to the sockets opened there and to the frames they receive.

#include <libsoup/soup.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_certificates.h"

namespace streamtest {

// The server's end of one socket.
class Peer {
 public:
  explicit Peer(SoupWebsocketConnection* connection, std::string path, std::string query);
  ~Peer();

  void sendText(const std::string& text);
  void sendBinary(const std::string& bytes);
  // Bytes written straight onto the TLS stream, past libsoup's framing.
  void sendRaw(const std::string& bytes);
  void close();
  bool open() const;

  const std::string path;
  const std::string query;
  std::vector<std::string> received;  // text frames, in order
  bool closed = false;
  gulong routeHandler = 0;
  SoupWebsocketConnection* connection() const { return _connection; }

 private:
  SoupWebsocketConnection* _connection;
};

class WssTestServer {
 public:
  using OnOpen = std::function<void(Peer&)>;
  using OnText = std::function<void(Peer&, const std::string&)>;

  explicit WssTestServer(const TestCertificates& certs = testCertificates());
  ~WssTestServer();
  WssTestServer(const WssTestServer&) = delete;
  WssTestServer& operator=(const WssTestServer&) = delete;

  // Sockets on path run these; paths without a route answer 404.
  void route(const std::string& path, OnText onText, OnOpen onOpen = {});

  std::string address() const { return "127.0.0.1:" + std::to_string(_port); }
  int port() const { return _port; }
  // Every socket opened, in order (they stay alive with the server).
  const std::vector<std::shared_ptr<Peer>>& peers() const { return _peers; }
  std::shared_ptr<Peer> lastPeer(const std::string& path) const;

 private:
  struct Route {
    OnText onText;
    OnOpen onOpen;
  };
  static void onWebsocket(SoupServer*, SoupServerMessage*, const char* path, SoupWebsocketConnection*, gpointer);

  SoupServer* _server = nullptr;
  int _port = 0;
  std::map<std::string, Route> _routes;
  std::vector<std::shared_ptr<Peer>> _peers;
};

// The usual login: the login socket at <prefix>ws/connect answers a
// post_request with a request_info naming wsUrl; the session socket at
// sessionRoute (wsUrl when empty) answers the connect_request with
// connection_accepted.
void routeStandardLogin(WssTestServer& server, const std::string& prefix = "/",
                        const std::string& wsUrl = "/ws/session", const std::string& sessionRoute = "");

}  // namespace streamtest
