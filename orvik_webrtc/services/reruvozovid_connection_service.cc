/*
 * Opens a remote session in two phases and then keeps its signalling socket. connect() logs in
 * over a short-lived socket, whose answer names the session's address, opens that address, sends
 * connect_request and waits for connection_accepted. The session socket's handlers turn frames,
 * errors and closes into state_, isConnected_ and errorMessage_; _checkConnection reads these and
 * settles the wait inside connect(). Messages and losses go out through the broadcasts _messages
 * and _disconnects until dispose() or the destructor closes them.
 */
#include "orvik_webrtc/services/reruvozovid_connection_service.h"

#include <orvik_log/log_service.h>

#include <cctype>
#include <climits>
#include <cstdlib>

#include "orvik_webrtc/services/log_redaction.h"
#include "orvik_webrtc/services/streaming_json.h"
#include "orvik_webrtc/services/streaming_settings.h"

namespace orvik_webrtc {
namespace {

orvik_log::LogService& logger() { return orvik_log::LogService::instance(); }

const char* kBanner = "========================================";

// A JSON value as a log line shows it: texts bare, everything else encoded.
std::string textForm(const Json& v) {
  // Encoding a text would put quotes around it, and comparisons such as typeOf(message) ==
  // "request_info" would then fail.
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string typeOf(const Json& message) {
  // A message without a type yields "null", which matches no handled type and so ends in the
  // branch for unknown ones.
  auto it = message.find("type");
  return it == message.end() ? "null" : textForm(*it);
}

// A decimal integer as the user typed it (surrounding blanks and a sign
// allowed); nothing when the text is not one.
std::optional<long long> parseInteger(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string t = text.substr(b, e - b);
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  // Eighteen digits fit a long long, so strtoll cannot overflow. An empty text or a lone sign is
  // refused too. " +25 " gives 25, "2.5" gives nothing.
  if (i == t.size() || t.size() - i > 18) return std::nullopt;
  for (size_t k = i; k < t.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(t[k]))) return std::nullopt;
  return std::strtoll(t.c_str(), nullptr, 10);
}

}  // namespace

std::string toString(DisconnectReason reason) {
  switch (reason) {
    case DisconnectReason::normal: return "DisconnectReason.normal";
    case DisconnectReason::error: return "DisconnectReason.error";
    case DisconnectReason::unexpected: return "DisconnectReason.unexpected";
  }
  return "DisconnectReason.unknown";
}

ReruvozovidConnectionService::ReruvozovidConnectionService() = default;

ReruvozovidConnectionService::~ReruvozovidConnectionService() {
  // The flags are set before the waits below are settled, so that nothing woken by them still
  // emits or notifies.
  _disposed = true;
  _channelsClosed = true;
  _authTimer.cancel();
  _acceptTimer.cancel();
  _checkTimer.cancel();
  // Wake the waits so that their coroutines end (they see the service gone).
  if (_authWait) _authWait->setError(std::make_exception_ptr(toolkit::Cancelled()));
  if (_acceptWait) _acceptWait->setError(std::make_exception_ptr(toolkit::Cancelled()));
}

// ---- connect -------------------------------------------------------------

toolkit::Task<void> ReruvozovidConnectionService::connect(ConnectParams params) {
  // A second call returns normally without waiting for the first one's outcome. The flag is
  // cleared by acceptance, by a failure of connect() or by disconnect().
  if (isConnecting_) {
    logger().info("RERUVOzovid: Connection already in progress");
    co_return;
  }
  isConnecting_ = true;
  state_ = "connecting";
  _safeNotifyListeners();
  // Phase two builds its connect_request from this copy.
  _connectionConfig = params;
  logger().info("RERUVOzovid: Starting two-phase authentication flow");
  logger().info("RERUVOzovid: Server=" + params.serverAddress + ", Protocol=wss, Path=" + params.path);

  std::exception_ptr failure;
  try {
    std::string wsUrl = co_await _authenticate(params);
    std::string url = sessionUrl(params.serverAddress, params.path, wsUrl);
    logger().info(kBanner);
    logger().info("Phase 2: Data Connection");
    logger().info(kBanner);
    logger().info("Connecting to: " + urlForLog(url));
    co_await _createWebSocketConnection(url);
    // The handlers need the socket of the step before, and the request goes out from here, before
    // the wait for its answer is set up.
    _setupWebSocketHandlers();
    co_await _waitForConnection();
  } catch (const toolkit::Cancelled&) {
    // A cancelled attempt is not recorded as a failed connection.
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  logger().error("RERUVOzovid: Connection failed", failure);
  // The state is complete before listeners are told, and isConnecting_ is cleared so that a new
  // attempt can start. The caller then gets the original exception.
  errorMessage_ = textOf(failure);
  state_ = "failed";
  isConnecting_ = false;
  _safeNotifyListeners();
  std::rethrow_exception(failure);
}

std::string ReruvozovidConnectionService::normalizePath(const std::string& path) {
  // An empty path becomes "/", and "/desk" becomes "/desk/". Callers rely on the slash at the end.
  if (path == "/" || (!path.empty() && path.back() == '/')) return path;
  return path + "/";
}

std::string ReruvozovidConnectionService::sessionUrl(const std::string& serverAddress, const std::string& path,
                                                     const std::string& wsUrl) {
  std::string base = normalizePath(path);
  // The base ends in a slash at this point, so there is one to remove. For the path "/desk" both
  // "ws/1" and "/ws/1" lead to "/desk/ws/1", without a double slash.
  if (!wsUrl.empty() && wsUrl.front() == '/') base.pop_back();
  return "wss://" + serverAddress + base + wsUrl;
}

toolkit::Task<std::string> ReruvozovidConnectionService::_authenticate(ConnectParams params) {
  logger().info(kBanner);
  logger().info("Phase 1: Authentication");
  logger().info(kBanner);
  std::string normalized = normalizePath(params.path);
  logger().info("Path normalization: \"" + params.path + "\" -> \"" + normalized + "\"");
  std::string url = "wss://" + params.serverAddress + normalized + "ws/connect";
  logger().info("Connecting to: " + urlForLog(url));

  // This socket serves the login alone; the session gets its own in _createWebSocketConnection.
  std::shared_ptr<IOWebSocket> socket = co_await connectWebSocket(url);
  logger().info("Sending post_request...");
  Json request = {{"type", "post_request"},
                  {"connection_type", "host"},
                  {"vm_uuid", nullptr},
                  {"auth", {{"username", params.username}, {"password", params.password}}}};
  socket->send(request.dump());

  toolkit::Promise<Json> wait;
  // The member lets the destructor end this wait while the coroutine is suspended.
  _authWait = wait;
  // The listener holds the socket weakly, since a strong pointer inside the socket's own listener
  // would keep it alive through itself.
  std::weak_ptr<IOWebSocket> weakSocket = socket;
  // The subscription lives behind a shared pointer because the listener has to capture it before
  // listen() has returned its value.
  auto subscription = std::make_shared<toolkit::Subscription>();
  *subscription = socket->listen([wait, weakSocket, subscription](const SocketEvent& e) mutable {
    switch (e.kind) {
      case SocketEvent::Kind::frame: {
        Json message;
        try {
          // Binary frames are refused during the login, while _handleMessage accepts them in the
          // session.
          if (e.binary) throw std::runtime_error("a binary frame is not text");
          message = parseServerJson(e.data);
          if (!message.is_object()) throw std::runtime_error("the message is not a JSON object");
        } catch (const std::exception& x) {
          // One unreadable frame fails the login at once instead of letting it run into the
          // timeout.
          wait.setError(std::make_exception_ptr(std::runtime_error(std::string("Parse error: ") + x.what())));
          return;
        }
        // Messages of other types are passed over and the wait goes on. The value is set within
        // the condition so that the close is started only when this answer settled the wait.
        if (typeOf(message) == "request_info" && wait.setValue(std::move(message))) {
          // Kept until the closing handshake is through, so that it ends cleanly.
          if (auto s = weakSocket.lock()) s->close().then([s](toolkit::Future<void>) {});
        }
        break;
      }
      case SocketEvent::Kind::error:
        wait.setError(std::make_exception_ptr(std::runtime_error("WebSocket error: " + e.error)));
        subscription->cancel();
        break;
      case SocketEvent::Kind::closed:
        break;
    }
  });
  // The callback captures the promise and not the service, so it needs no member. If an answer is
  // already in, the timer is cancelled further down.
  _authTimer.start(kAuthenticationTimeoutMs, [wait]() mutable {
    wait.setError(std::make_exception_ptr(ReruvozovidException("Authentication timeout")));
  });

  Json answer;
  std::exception_ptr failure;
  try {
    answer = co_await wait.future();
  } catch (...) {
    // The exception is kept aside so that listener, timer and _authWait are cleared for success
    // and failure alike before it is thrown on.
    failure = std::current_exception();
  }
  subscription->cancel();
  _authTimer.cancel();
  _authWait.reset();
  if (failure) std::rethrow_exception(failure);

  auto success = answer.find("success");
  // Only the JSON value true counts as success; 1 or "true" does not, and get<bool>() is not
  // reached for them.
  bool ok = success != answer.end() && success->is_boolean() && success->get<bool>();
  auto wsUrl = answer.find("ws_url");
  // The returned text is only the part after the server's path; sessionUrl joins the two.
  if (ok && wsUrl != answer.end() && wsUrl->is_string()) {
    std::string path = wsUrl->get<std::string>();
    logger().info("Authentication successful");
    logger().info("WebSocket URL: " + urlForLog(path));
    co_return path;
  }
  // The most specific cause wins: a success without an address, then the server's own error text,
  // then a general message.
  if (ok) throw ReruvozovidException("Missing ws_url in response");
  auto error = answer.find("error");
  if (error != answer.end() && !error->is_null()) throw ReruvozovidException(textForm(*error));
  throw ReruvozovidException("Authentication failed");
}

toolkit::Task<void> ReruvozovidConnectionService::_createWebSocketConnection(std::string url) {
  _socket = co_await connectIOWebSocket(std::move(url));
  // Each new session socket may report one error of its own.
  _socketErrorReported = false;
}

void ReruvozovidConnectionService::_setupWebSocketHandlers() {
  if (!_socket) return;
  // The subscription is a member so that disconnect() can end it.
  _subscription = _socket->listen([this](const SocketEvent& e) {
    switch (e.kind) {
      case SocketEvent::Kind::frame: _handleMessage(e); break;
      case SocketEvent::Kind::error: _onSocketError(e.error); break;
      case SocketEvent::Kind::closed: _onSocketClosed(); break;
    }
  });
  logger().info("RERUVOzovid: IO WebSocket opened");
  state_ = "connecting";
  _safeNotifyListeners();
  // The request goes out only after the listener is in place, so its answer cannot be missed.
  _sendConnectRequest();
}

// The platform is fixed when the code is built. Android is tested before Linux because its
// compilers define __linux__ as well.
std::string ReruvozovidConnectionService::clientPlatform() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#elif defined(__ANDROID__)
  return "android";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

Json ReruvozovidConnectionService::buildConnectionParams(const ConnectParams& config) {
  std::string bitrate = config.bitrate.value_or("auto");
  std::string fps = config.fps.value_or("auto");
  bool useTurn = config.useTurn.value_or(false);
  std::vector<std::string> turnServers = config.turnServers.value_or(std::vector<std::string>{"0.0.0.0"});
  std::string turnuser = config.turnuser.value_or("administrator");
  std::string turnpassword = config.turnpassword.value_or(StreamingSettings::defaultTurnPassword());
  logger().info("RERUVOzovid: Building connection params - bitrate: " + bitrate + ", fps: " + fps +
                ", useTurn: " + (useTurn ? "true" : "false"));

  Json params = Json::object();
  // The bitrate is sent in every case. "auto", a text that is no number and a value outside 1 to
  // 100 all leave it at 10, so "150" gives 10 and "25" gives 25.
  long long videoBitrate = 10;
  if (bitrate != "auto") {
    auto v = parseInteger(bitrate);
    if (v && *v >= 1 && *v <= 100) videoBitrate = *v;
  }
  params["video_bitrate"] = videoBitrate;
  // The frame rate has no default: "auto", "150" or "abc" leave video_fps out of the message
  // altogether.
  if (fps != "auto") {
    auto v = parseInteger(fps);
    if (v && *v >= 1 && *v <= 120) params["video_fps"] = *v;
  }
  params["turn"] = {{"useTurn", useTurn},
                    {"turnServers", turnServers},
                    {"turnuser", turnuser},
                    {"turnpassword", turnpassword}};

  // The log copy has no TURN login: neither the session's user and password
  // nor the user and credential of "host#user#credential" entries.
  Json shown = params;
  shown["turn"].erase("turnuser");
  shown["turn"].erase("turnpassword");
  // turnListForLog returns encoded text. Parsing it puts a real list into the log copy; the text
  // itself would appear as one quoted string.
  shown["turn"]["turnServers"] = Json::parse(turnListForLog(turnServers));
  logger().info("RERUVOzovid: Connection params: " + shown.dump());
  return params;
}

Json ReruvozovidConnectionService::buildConnectRequest(const ConnectParams& config) {
  // The one-element list for video_codecs becomes the JSON array ["h264"], not a bare text.
  Json clientInfo = {{"client_type", kClientType},
                     {"platform", clientPlatform()},
                     {"version", kAppVersion},
                     {"video_codecs", {"h264"}}};
  // The auth member is null because user and password already went out in phase one.
  return Json{{"type", "connect_request"},
              {"connection_type", "host"},
              {"vm_uuid", nullptr},
              {"client_info", clientInfo},
              {"auth", nullptr},
              {"connection_params", buildConnectionParams(config)}};
}

void ReruvozovidConnectionService::_sendConnectRequest() {
  try {
    // Without a stored configuration the request is built from the defaults in
    // buildConnectionParams.
    Json request = buildConnectRequest(_connectionConfig.value_or(ConnectParams{}));
    logger().info(std::string("RERUVOzovid: Sending connect_request (type: host, client: ") + kClientType +
                  ", version: " + kAppVersion + ")");
    // Not through sendMessage, which swallows its failures: a request that
    // cannot be encoded or written must fail the connect at once.
    _sendNow(request);
    logger().info("RERUVOzovid: Waiting for connection_accepted...");
  } catch (...) {
    auto failure = std::current_exception();
    logger().error("RERUVOzovid: Failed to send connect_request", failure);
    errorMessage_ = "Failed to send connection request: " + textOf(failure);
    state_ = "failed";
    _safeNotifyListeners();
    // During connect() the acceptance wait does not exist yet, so this check settles nothing. The
    // "failed" state stays, and the first check in _waitForConnection ends the connect with
    // errorMessage_.
    _checkConnection();
  }
}

toolkit::Task<void> ReruvozovidConnectionService::_waitForConnection() {
  toolkit::Promise<void> wait;
  // The wait must be in place before the first check, which does nothing but stop its timer when
  // there is none.
  _acceptWait = wait;
  _acceptTimer.start(kAcceptanceTimeoutMs, [this]() {
    if (_acceptWait)
      _acceptWait->setError(
          std::make_exception_ptr(std::runtime_error("Connection timeout: Please check server address and network")));
  });
  _checkTimer.start(kAcceptanceCheckMs, [this] { _checkConnection(); });
  // Checks at once, since the connect_request may have failed before this wait began.
  _checkConnection();
  std::exception_ptr failure;
  try {
    co_await wait.future();
  } catch (...) {
    failure = std::current_exception();
  }
  // The check timer is not cancelled here: after a timeout its next run finds no wait and cancels
  // itself.
  _acceptTimer.cancel();
  _acceptWait.reset();
  if (failure) std::rethrow_exception(failure);
}

// Settles the acceptance wait from the flags; also run at once by the
// handlers that set them, so that a socket error is not lost to the close
// that follows it before the next periodic check.
void ReruvozovidConnectionService::_checkConnection() {
  if (!_acceptWait) {
    _checkTimer.cancel();
    return;
  }
  // isConnected_ is set by connection_accepted alone, so neither an open socket nor the
  // "connected" state is enough to complete the connect.
  if (isConnected_) {
    _checkTimer.cancel();
    _acceptTimer.cancel();
    _acceptWait->setValue();
  } else if (state_ == "failed") {
    _checkTimer.cancel();
    _acceptTimer.cancel();
    _acceptWait->setError(std::make_exception_ptr(std::runtime_error(errorMessage_)));
  }
}

// ---- the session socket --------------------------------------------------

void ReruvozovidConnectionService::_handleMessage(const SocketEvent& event) {
  Json message;
  try {
    // A binary frame is first turned into characters, so that both kinds of frame go through the
    // same parser.
    message = parseServerJson(event.binary ? bytesAsCharacters(event.data) : event.data);
    if (!message.is_object()) throw std::runtime_error("the message is not a JSON object");
  } catch (...) {
    // An unreadable message is dropped and the session goes on.
    logger().error("RERUVOzovid: Failed to handle message", std::current_exception());
    return;
  }
  std::string type = typeOf(message);
  logger().debug("RERUVOzovid: Received message: " + type);
  if (type == "connection_accepted") {
    logger().info("RERUVOzovid: Connection accepted");
    // The flags are set before the message is emitted, so a subscriber reacting to it already
    // finds the service connected.
    isConnected_ = true;
    isConnecting_ = false;
    state_ = "connected";
    errorMessage_.clear();
    _emitMessage(message);
    _safeNotifyListeners();
    _checkConnection();
  } else if (type == "connected") {
    // This type changes the state and the error text but not isConnected_, so it does not end the
    // acceptance wait. It is not passed on to the message subscribers either.
    logger().info("RERUVOzovid: Connection established");
    state_ = "connected";
    errorMessage_.clear();
    auto w = message.find("width");
    auto h = message.find("height");
    if (w != message.end() && h != message.end() && !w->is_null() && !h->is_null())
      logger().debug("RERUVOzovid: Remote screen size: " + textForm(*w) + "x" + textForm(*h));
    _safeNotifyListeners();
  } else if (type == "connection_rejected") {
    // The server's reason becomes errorMessage_, and through the check also the text of the
    // exception connect() throws. A missing or null reason gets a general text.
    auto r = message.find("reason");
    std::string reason = (r == message.end() || r->is_null()) ? "Connection rejected by server" : textForm(*r);
    logger().error("RERUVOzovid: Connection rejected: " + reason);
    state_ = "failed";
    errorMessage_ = reason;
    _safeNotifyListeners();
    _checkConnection();
  } else if (type == "info_response") {
    logger().debug("RERUVOzovid: Received info_response via WebSocket");
    _emitMessage(message);
  } else if (type == "bitrate_updated") {
    logger().debug("RERUVOzovid: Received bitrate_updated via WebSocket");
    _emitMessage(message);
  } else if (type == "offer" || type == "ice" || type == "error") {
    _emitMessage(message);
  } else {
    logger().warn("RERUVOzovid: Unknown message type: " + type);
    // Unknown types are still passed on, so a subscriber can handle a type this service does not
    // know.
    _emitMessage(message);
  }
}

void ReruvozovidConnectionService::_onSocketError(const std::string& text) {
  logger().error("RERUVOzovid: IO WebSocket error", std::make_exception_ptr(std::runtime_error(text)));
  // Repeated errors of one socket are logged, but subscribers hear of the first one only.
  if (_socketErrorReported) return;
  _socketErrorReported = true;
  errorMessage_ = text;
  state_ = "failed";
  _disconnectReason = DisconnectReason::error;
  if (!_channelsClosed) _disconnects.emit(DisconnectReason::error);
  _safeNotifyListeners();
  _checkConnection();
}

void ReruvozovidConnectionService::_onSocketClosed() {
  logger().info("RERUVOzovid: IO WebSocket connection closed");
  // The old value is needed after the flag is cleared: losing an accepted connection is
  // unexpected, while a close before acceptance emits nothing.
  bool was = isConnected_;
  isConnected_ = false;
  state_ = "disconnected";
  // disconnect() sets the reason to normal before it closes the socket, which keeps an intended
  // close from being reported as a loss.
  if (was && _disconnectReason != DisconnectReason::normal) {
    _disconnectReason = DisconnectReason::unexpected;
    if (!_channelsClosed) _disconnects.emit(DisconnectReason::unexpected);
    logger().warn("RERUVOzovid: Unexpected WebSocket disconnection");
  }
  _safeNotifyListeners();
}

void ReruvozovidConnectionService::_emitMessage(const Json& message) {
  if (!_channelsClosed) _messages.emit(message);
}

void ReruvozovidConnectionService::sendMessage(const Json& message) {
  if (!_socket) {
    logger().warn("RERUVOzovid: WebSocket not connected, cannot send message");
    return;
  }
  // A failure ends in the log and the caller learns nothing of it; trySendMessage is the variant
  // that tells.
  try {
    _sendNow(message);
  } catch (...) {
    logger().error("RERUVOzovid: Failed to send message", std::current_exception());
  }
}

bool ReruvozovidConnectionService::trySendMessage(const Json& message) {
  // Unlike sendMessage this also asks whether the socket is open, so a caller that counts on
  // delivery to the socket gets false while it is closing.
  if (!_socket || !_socket->isOpen()) {
    logger().warn("RERUVOzovid: WebSocket not connected, cannot send message");
    return false;
  }
  try {
    _sendNow(message);
    return true;
  } catch (...) {
    logger().error("RERUVOzovid: Failed to send message", std::current_exception());
    return false;
  }
}

void ReruvozovidConnectionService::_sendNow(const Json& message) {
  if (!_socket) throw std::runtime_error("WebSocket not connected");
  // dump() throws for text that is not valid UTF-8. sendMessage logs that, trySendMessage answers
  // false, and _sendConnectRequest marks the connect as failed.
  _socket->send(message.dump());
  // Only the type is logged, which keeps the message's content out of the log.
  logger().debug("RERUVOzovid: Message sent: " + typeOf(message));
}

toolkit::Task<void> ReruvozovidConnectionService::disconnect() {
  try {
    // This must come before the close, because _onSocketClosed reads the reason.
    _disconnectReason = DisconnectReason::normal;
    if (_socket) {
      // The local copy keeps the socket alive during the wait, even if the member changes
      // meanwhile.
      auto socket = _socket;
      co_await socket->close();
      _socket.reset();
    }
    // The listener is kept until the close is through, so that a close event arriving meanwhile is
    // still handled.
    _subscription.cancel();
    isConnected_ = false;
    isConnecting_ = false;
    state_ = "disconnected";
    logger().info("RERUVOzovid: Disconnected (normal)");
    _safeNotifyListeners();
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    logger().error("RERUVOzovid: Failed to disconnect", std::current_exception());
  }
}

void ReruvozovidConnectionService::dispose() {
  // Both flags are set before the disconnect starts, so its state changes reach no listener and no
  // broadcast.
  _channelsClosed = true;
  _disposed = true;
  disconnect().detach();
}

void ReruvozovidConnectionService::_safeNotifyListeners() {
  // Whatever a listener throws is caught below, so a failing listener cannot break off the connect
  // or the handling of a message that led here.
  if (_disposed || !hasListeners()) return;
  try {
    notifyListeners();
  } catch (...) {
    logger().debug("notifyListeners called after dispose (ignored)");
  }
}

}  // namespace orvik_webrtc
