/*
 * Carries the WebRTC negotiation between the signalling link and the WebRTC service, and passes
 * input events on to the latter. Offers and remote ICE candidates come in as JSON messages and
 * start detached coroutines; answers, local candidates and offer failures go back out through the
 * same connection service. The listeners are set up in the constructor, so an offer may arrive
 * before initialize() was called and then triggers it. Observers learn of a new stream, an error
 * or a state change through _notify(), which falls silent after dispose().
 */
#include "orvik_webrtc/providers/reruvozovid_provider.h"

#include <orvik_log/log_service.h>

namespace orvik_webrtc {
namespace {

orvik_log::LogService& logger() { return orvik_log::LogService::instance(); }

// Text for logs and for the candidate: a string comes back without quotes, any other value as
// compact JSON, so null gives "null". Invalid UTF-8 inside a dumped value is replaced, because
// dump() would otherwise throw.
std::string jsonText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// Keeps a reference to the connection service, which must therefore outlive this object. The
// WebRTC service has to exist before the listeners are set up, since they subscribe to its
// streams.
ReruvozovidProvider::ReruvozovidProvider(ReruvozovidConnectionService& connectionService)
    : webrtcService(std::make_unique<ReruvozovidWebrtcService>()), _connectionService(connectionService) {
  _setupListeners();
}

ReruvozovidProvider::~ReruvozovidProvider() = default;

// Coroutines can finish after dispose(); the flag keeps them from calling listeners then.
void ReruvozovidProvider::_notify() {
  if (!_disposed) notifyListeners();
}

void ReruvozovidProvider::_setupListeners() {
  _messageSubscription = _connectionService.messageStream().listen([this](const Json& m) { _handleMessage(m); });
  _streamSubscription = webrtcService->remoteStream().listen(
      [this](const std::shared_ptr<webrtc::MediaStream>& s) { _onRemoteStream(s); });
  // Listeners are notified before onError runs, and onError may be unset.
  _errorSubscription = webrtcService->errorStream().listen([this](const std::string& key) {
    logger().error("RERUVOzovid Provider: WebRTC Error: " + key);
    _notify();
    if (onError) onError(key);
  });
  _stateSubscription = webrtcService->connectionStateStream().listen([this](const Json& e) {
    logger().debug("RERUVOzovid Provider: State change - " + jsonText(e.value("type", Json())) + ": " +
                   jsonText(e.value("state", Json())));
    // Only a peer connection that reports itself connected triggers a redraw; other state changes
    // are just logged.
    if (e.value("type", "") == "peer_connection" && e.value("isConnected", false)) _notify();
  });
  _disconnectSubscription = _connectionService.disconnectStream().listen([this](DisconnectReason reason) {
    logger().warn("RERUVOzovid Provider: WebSocket disconnected: " + toString(reason));
    if (onDisconnect) onDisconnect(reason);
  });
}

// Does nothing once it has succeeded. The flag is set only after the service is ready, so a failed
// or cancelled attempt can be repeated.
toolkit::Task<void> ReruvozovidProvider::initialize(IceSettings settings) {
  if (_isInitialized) co_return;
  logger().info("RERUVOzovid Provider: Initializing WebRTC");
  try {
    // Cancellation is passed on without an error entry, while a real failure is logged and then
    // rethrown to the caller.
    co_await webrtcService->initialize(settings);
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    logger().error("RERUVOzovid Provider: Failed to initialize", std::current_exception());
    throw;
  }
  // Set before any offer is handled: gathering starts with the local description, so the first
  // candidates already find the callback.
  webrtcService->onLocalIceCandidate = [this](const webrtc::IceCandidate& c) { _handleIceCandidate(c); };
  _isInitialized = true;
  _notify();
}

// Sorts signalling messages by type. Types other than "offer" and "ice" are ignored here, as are
// offers without a text sdp and ICE messages lacking a candidate or an index.
void ReruvozovidProvider::_handleMessage(const Json& message) {
  auto type = message.value("type", Json());
  if (type == "offer") {
    auto sdp = message.find("sdp");
    if (sdp == message.end() || !sdp->is_string()) return;
    _handleOffer(sdp->get<std::string>()).detach();
  } else if (type == "ice") {
    auto candidate = message.find("candidate");
    auto mline = message.find("mline_index");
    if (candidate == message.end() || candidate->is_null() || mline == message.end() || mline->is_null()) return;
    // Checked by hand because get<int>() would throw on a string and quietly turn 1.5 into 1. An
    // index sent as "0" is therefore logged and dropped.
    if (!mline->is_number_integer()) {
      logger().error("RERUVOzovid Provider: Failed to add ICE candidate",
                     std::make_exception_ptr(std::invalid_argument("mline_index is not an integer: " + jsonText(*mline))));
      return;
    }
    // A candidate sent as a string passes unchanged; one sent as an object is handed on as its
    // JSON text.
    _handleRemoteIceCandidate(jsonText(*candidate), mline->get<int>()).detach();
  }
}

// Takes the sdp by value because the coroutine is detached and may outlive the message it came
// from. Failures are reported to the server rather than thrown, and listeners are notified after
// success and failure alike, but not after cancellation.
toolkit::Task<void> ReruvozovidProvider::_handleOffer(std::string sdp) {
  logger().info("RERUVOzovid Provider: Handling offer");
  try {
    // An offer that arrives before initialize() starts the service with the default ICE settings.
    if (!_isInitialized) co_await initialize(defaultIceSettings());
    std::string answer = co_await webrtcService->handleOffer(sdp);
    Json reply{{"type", "answer"}, {"sdp", answer}};
    _connectionService.sendMessage(reply);
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    logger().error("RERUVOzovid Provider: Failed to handle offer", std::current_exception());
    // The server would wait for an answer that never comes: it is told, in
    // the shape of the protocol's error message, with the reason.
    std::string reason = "unknown error";
    // The handler above has no exception object to read, so the current exception is rethrown to
    // get at its text. With what() "bad sdp" the server gets "Failed to handle offer: bad sdp";
    // something not derived from std::exception leaves "unknown error".
    try {
      throw;
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (...) {
    }
    _connectionService.sendMessage(
        Json{{"type", "error"}, {"message", "Failed to handle offer: " + reason}, {"code", "offer_failed"}});
  }
  _notify();
}

// A candidate that cannot be added is only logged, since others may still lead to a connection.
toolkit::Task<void> ReruvozovidProvider::_handleRemoteIceCandidate(std::string candidate, int mlineIndex) {
  try {
    co_await webrtcService->addIceCandidate(candidate, mlineIndex);
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    logger().error("RERUVOzovid Provider: Failed to add ICE candidate", std::current_exception());
  }
}

// Uses the same field names that _handleMessage() reads from the server's ICE messages.
void ReruvozovidProvider::_handleIceCandidate(const webrtc::IceCandidate& candidate) {
  logger().debug("RERUVOzovid Provider: Sending ICE candidate");
  _connectionService.sendMessage(
      Json{{"type", "ice"}, {"candidate", candidate.candidate}, {"mline_index", candidate.sdpMLineIndex}});
}

void ReruvozovidProvider::_onRemoteStream(const std::shared_ptr<webrtc::MediaStream>& stream) {
  // A null stream leaves the previous remoteStream in place.
  if (!stream) return;
  logger().info("RERUVOzovid Provider: Received remote stream");
  logger().info("Stream ID: " + stream->id());
  auto videos = stream->videoTracks();
  auto audios = stream->audioTracks();
  logger().info("Video tracks: " + std::to_string(videos.size()));
  logger().info("Audio tracks: " + std::to_string(audios.size()));
  for (const auto& t : videos)
    logger().info("Video track: " + t->id() + ", enabled: " + (t->enabled() ? "true" : "false") + ", kind: " + t->kind());
  for (const auto& t : audios)
    logger().info("Audio track: " + t->id() + ", enabled: " + (t->enabled() ? "true" : "false") + ", kind: " + t->kind());
  // Stored before _notify(), so that listeners already find the new stream.
  remoteStream = stream;
  logger().info("Remote stream stored, notifying listeners");
  _notify();
}

// This and the send methods below pass their arguments through unchanged and return the WebRTC
// service's own result.
bool ReruvozovidProvider::sendKeyboardEventWithLockState(bool down, int keysym, int64_t time, int capsLock,
                                                         int numLock) {
  return webrtcService->sendKeyboardEventWithLockState(down, keysym, time, capsLock, numLock);
}
bool ReruvozovidProvider::sendKeyboardEvent(bool down, int keysym) { return webrtcService->sendKeyboardEvent(down, keysym); }
bool ReruvozovidProvider::sendMouseEvent(int x, int y, int buttons, int wheel) {
  return webrtcService->sendMouseEvent(x, y, buttons, wheel);
}
bool ReruvozovidProvider::sendRelativeMouseEvent(int dx, int dy, int buttons) {
  return webrtcService->sendRelativeMouseEvent(dx, dy, buttons);
}
bool ReruvozovidProvider::sendTouchEvent(const std::string& type, int64_t time, int id, double pressure, double x,
                                         double y) {
  return webrtcService->sendTouchEvent(type, time, id, pressure, x, y);
}
bool ReruvozovidProvider::sendCombinationKey(const std::string& name) { return webrtcService->sendCombinationKey(name); }
bool ReruvozovidProvider::sendReleaseAllKeys() { return webrtcService->sendReleaseAllKeys(); }
bool ReruvozovidProvider::setCursorVisible(bool visible) { return webrtcService->setCursorVisible(visible); }
bool ReruvozovidProvider::requestStats(const std::string& requestId) { return webrtcService->requestStats(requestId); }

toolkit::Task<Json> ReruvozovidProvider::getLocalWebRTCStats() { co_return co_await webrtcService->getVideoStats(); }

// Starts the service's asynchronous teardown and returns without waiting for it.
void ReruvozovidProvider::dispose() {
  webrtcService->dispose().detach();
  _disposed = true;
}

}  // namespace orvik_webrtc
