#pragma once
// The session screen's one handle on the stream: binds the session's
// signalling service to a WebRTC engine of its own, answers the server's
// offer and relays ICE candidates both ways, keeps the remote stream for the
// video view, raises the engine's error keys and the link's disconnect
// reasons as callbacks, and turns the screen's input into data-channel
// messages. Create it before the service connects: the streams it listens
// to neither buffer nor replay.

#include <toolkit/change_notifier.h>
#include <toolkit/lifetime.h>
#include <toolkit/task.h>

#include <functional>
#include <memory>
#include <string>

#include "orvik_webrtc/services/reruvozovid_connection_service.h"
#include "orvik_webrtc/services/reruvozovid_webrtc_service.h"

namespace orvik_webrtc {

class ReruvozovidProvider : public toolkit::ChangeNotifier, public toolkit::Lifetime {
 public:
  // The service is not owned and must outlive the provider.
  explicit ReruvozovidProvider(ReruvozovidConnectionService& connectionService);
  ~ReruvozovidProvider() override;

  toolkit::Task<void> initialize(IceSettings settings);

  bool sendKeyboardEventWithLockState(bool down, int keysym, int64_t time, int capsLock, int numLock);
  bool sendKeyboardEvent(bool down, int keysym);
  bool sendMouseEvent(int x, int y, int buttons, int wheel);
  bool sendRelativeMouseEvent(int dx, int dy, int buttons);
  bool sendTouchEvent(const std::string& type, int64_t time, int id, double pressure, double x, double y);
  bool sendCombinationKey(const std::string& name);
  bool sendReleaseAllKeys();
  bool setCursorVisible(bool visible);
  bool requestStats(const std::string& requestId);

  toolkit::Task<Json> getLocalWebRTCStats();
  RemoteCursor& remoteCursor() { return webrtcService->remoteCursor(); }
  bool isInitialized() const { return _isInitialized; }
  void dispose();

  const std::unique_ptr<ReruvozovidWebrtcService> webrtcService;
  std::shared_ptr<webrtc::MediaStream> remoteStream;
  std::function<void(const std::string&)> onError;
  std::function<void(DisconnectReason)> onDisconnect;

 private:
  void _setupListeners();
  void _handleMessage(const Json& message);
  toolkit::Task<void> _handleOffer(std::string sdp);
  toolkit::Task<void> _handleRemoteIceCandidate(std::string candidate, int mlineIndex);
  void _handleIceCandidate(const webrtc::IceCandidate& candidate);
  void _onRemoteStream(const std::shared_ptr<webrtc::MediaStream>& stream);
  void _notify();

  ReruvozovidConnectionService& _connectionService;
  bool _isInitialized = false;
  bool _disposed = false;
  toolkit::Subscription _messageSubscription;
  toolkit::Subscription _streamSubscription;
  toolkit::Subscription _errorSubscription;
  toolkit::Subscription _stateSubscription;
  toolkit::Subscription _disconnectSubscription;
};

}  // namespace orvik_webrtc
