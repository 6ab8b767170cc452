#pragma once
// The signalling client of one streaming session: a two-phase login over
// secure WebSockets (a short-lived login socket that trades the credentials
// for the address of a session socket, then the session socket, where the
// connect request goes out and the server accepts the session), the link's
// state for the session screen, and every server message it does not consume
// itself re-broadcast on messageStream. There is no reconnect: a session
// connects once, and a lost link stays lost.

#include <toolkit/broadcast.h>
#include <toolkit/change_notifier.h>
#include <toolkit/lifetime.h>
#include <toolkit/task.h>
#include <toolkit/timer.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvik_webrtc/services/reruvozovid_connection_service_io.h"
#include "orvik_webrtc/services/streaming_errors.h"

namespace orvik_webrtc {

using Json = nlohmann::ordered_json;

enum class DisconnectReason { normal, error, unexpected };

// "DisconnectReason.normal", ...
std::string toString(DisconnectReason reason);

// The named parameters of connect.
struct ConnectParams {
  std::string serverAddress;  // host or host:port, inserted verbatim into both URLs
  std::string path;           // the server's path prefix
  std::string username;
  std::string password;
  std::optional<std::string> bitrate;  // "auto" or a decimal integer
  std::optional<std::string> fps;
  std::optional<bool> useTurn;
  std::optional<std::vector<std::string>> turnServers;
  std::optional<std::string> turnuser;
  std::optional<std::string> turnpassword;
};

class ReruvozovidConnectionService : public toolkit::ChangeNotifier, public toolkit::Lifetime {
 public:
  static constexpr unsigned kAuthenticationTimeoutMs = 30000;
  static constexpr unsigned kAcceptanceTimeoutMs = 10000;
  static constexpr unsigned kAcceptanceCheckMs = 100;
  // What "client_info" names: the client's toolkit, and its version.
  static constexpr const char* kClientType = "gtk";
  static constexpr const char* kAppVersion = "4.1.0+f4fb90c";

  ReruvozovidConnectionService();
  ~ReruvozovidConnectionService() override;

  // Completes once the server has accepted the session; fails with the
  // failure otherwise (errorMessage then holds its text).
  toolkit::Task<void> connect(ConnectParams params);
  void sendMessage(const Json& message);
  // As sendMessage, and says whether the message was written to an open
  // socket (transfers must not count a dropped chunk as sent).
  bool trySendMessage(const Json& message);
  toolkit::Task<void> disconnect();
  void dispose();

  toolkit::Broadcast<Json>& messageStream() { return _messages; }
  toolkit::Broadcast<DisconnectReason>& disconnectStream() { return _disconnects; }

  const std::string& state() const { return state_; }
  bool isConnected() const { return isConnected_; }
  bool isConnecting() const { return isConnecting_; }
  const std::string& errorMessage() const { return errorMessage_; }

  // The pieces of the login, public for their tables of cases.
  static std::string normalizePath(const std::string& path);
  static std::string sessionUrl(const std::string& serverAddress, const std::string& path, const std::string& wsUrl);
  // "connection_params" of the connect request from the recorded parameters.
  static Json buildConnectionParams(const ConnectParams& config);
  static Json buildConnectRequest(const ConnectParams& config);
  static std::string clientPlatform();

 private:
  toolkit::Task<std::string> _authenticate(ConnectParams params);
  toolkit::Task<void> _createWebSocketConnection(std::string url);
  void _setupWebSocketHandlers();
  void _sendConnectRequest();
  // Encodes and writes one message; throws on failure.
  void _sendNow(const Json& message);
  toolkit::Task<void> _waitForConnection();
  void _handleMessage(const SocketEvent& event);
  void _onSocketError(const std::string& text);
  void _onSocketClosed();
  void _checkConnection();
  void _safeNotifyListeners();
  void _emitMessage(const Json& message);

  std::string state_ = "disconnected";
  bool isConnected_ = false;
  bool isConnecting_ = false;
  std::string errorMessage_;
  DisconnectReason _disconnectReason = DisconnectReason::normal;
  std::optional<ConnectParams> _connectionConfig;
  std::shared_ptr<IOWebSocket> _socket;
  toolkit::Subscription _subscription;
  bool _channelsClosed = false;
  // The session socket has reported an error already: libsoup reports one
  // bad frame several times on its way to the close, and that is one error.
  bool _socketErrorReported = false;
  // The two waits of connect and their timers; the service's end cancels them.
  std::optional<toolkit::Promise<Json>> _authWait;
  std::optional<toolkit::Promise<void>> _acceptWait;
  toolkit::Timer _authTimer;
  toolkit::Timer _acceptTimer;
  toolkit::PeriodicTimer _checkTimer;
  bool _disposed = false;

  toolkit::Broadcast<Json> _messages;
  toolkit::Broadcast<DisconnectReason> _disconnects;
};

}  // namespace orvik_webrtc
