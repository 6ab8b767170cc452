#pragma once
// The session screen's state and flows, apart from its widgets: start-up
// and service wiring, readiness with its keep-alive and the clipboard and
// SPICE starts, the server messages the screen handles, link loss, the
// dialogs, leaving and teardown, and the input paths (keys, pointer, wheel,
// touch, relative mouse).
//
// Everything it hands out (timers, subscriptions, callbacks given to the
// services, coroutines) is bound to its Lifetime: an event after teardown is
// dropped.

#include <toolkit/broadcast.h>
#include <toolkit/change_notifier.h>
#include <toolkit/lifetime.h>
#include <toolkit/task.h>
#include <toolkit/timer.h>
#include <webrtc/video_renderer.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orvik_webrtc/pages/keyboard_translation.h"
#include "orvik_webrtc/pages/pointer_translation.h"
#include "orvik_webrtc/pages/reruvozovid_remote_page_params.h"
#include "orvik_webrtc/pages/session_host.h"
#include "orvik_webrtc/services/reruvozovid_connection_service.h"
#include "orvik_webrtc/services/stream_stats_manager.h"
#include "orvik_webrtc/widgets/control_menu_model.h"

namespace window_manager {
class WindowManager;
}

namespace orvik_webrtc {

// One pointer event as the screen hands it over, the position local to the
// video container.
struct SessionPointerEvent {
  PointerKind kind = PointerKind::mouse;
  int pointerId = 0;
  double x = 0, y = 0;
  double dx = 0, dy = 0;
  int buttons = 0;  // primary 1, secondary 2, middle 4, back 8, forward 16
  double pressure = 0;
};

class ReruvozovidRemotePageContentState : public toolkit::ChangeNotifier, public toolkit::Lifetime {
 public:
  static constexpr unsigned kConnectionTimeoutMs = 30000;
  static constexpr unsigned kPingIntervalMs = 10000;
  static constexpr unsigned kLinkPollMs = 5000;
  static constexpr unsigned kServerErrorDisconnectMs = 500;
  static constexpr unsigned kRendererReleaseDelayMs = 100;

  ReruvozovidRemotePageContentState(ReruvozovidRemotePageParams params, SessionHost& host,
                                    std::shared_ptr<webrtc::VideoRenderer> renderer);
  ~ReruvozovidRemotePageContentState() override;
  ReruvozovidRemotePageContentState(const ReruvozovidRemotePageContentState&) = delete;
  ReruvozovidRemotePageContentState& operator=(const ReruvozovidRemotePageContentState&) = delete;

  void initState();
  void dispose();

  const ReruvozovidRemotePageParams& params() const { return _params; }
  webrtc::VideoRenderer& videoRenderer() { return *_videoRenderer; }

  // Start-up.
  toolkit::Task<void> _initConnection();
  void _startConnectionTimeout();
  void _cancelConnectionTimeout();

  // Readiness, messages, link loss, dialogs, leaving.
  void _checkFullyReady();
  void _startPingTimer();
  void _stopPingTimer();
  void _setupClipboardService();
  toolkit::Task<void> _initSpiceUsbredirIfNeeded();
  void _handleSignallingMessage(const Json& message);
  void _handleDataChannelState(const Json& event);
  toolkit::Task<void> _handleDataChannelText(std::string text);
  void _handleServerError(const std::string& text, const std::optional<std::string>& code);
  toolkit::Task<void> _handleMultiClipboardSetMessage(Json message);
  void _handleWebSocketDisconnect(DisconnectReason reason);
  void _handleWebRTCError(const std::string& key);
  void _handleConnectionTimeout();
  void _showDataChannelDisconnectedDialog();
  toolkit::Task<void> _handleDisconnect();

  // Statistics: the manager's two callbacks.
  void _sendStatsRequest(const Json& request);
  toolkit::Task<void> _onStatsUpdated(StreamStats snapshot);
  // The statistics window's refresh: one request now and one every 2 s
  // while the window is open (reruvozovid_remote_page_stats.cc).
  static constexpr unsigned kStatsRefreshMs = 2000;
  void _startStatsAutoRefresh();
  void _stopStatsAutoRefresh();
  void _requestStatsOnce();
  // The menu's statistics entry, the window's refresh and close buttons.
  void _toggleStatsWindow();
  void _onStatsRefreshClicked();
  void _onStatsCloseClicked();
  // The secure keyboard's own close button.
  void _closeSecureKeyboard();
  // The file and USB panels' own close (reruvozovid_remote_page_panels.cc).
  void _closeFileManager();
  void _closeUsbManager();

  // The control menu's entries (reruvozovid_remote_page_menu.cc).
  ControlMenuFlags _controlMenuFlags();
  void _hideMenu();
  void _toggleRemoteCursor();
  void _toggleTouchMode();
  void _toggleVirtualKeyboard();
  void _openFileManager();
  void _openUsbManager();
  void _toggleSecureKeyboard();
  // One of the five combinations; true when it was handed to the data channel.
  bool _sendSpecialKey(const std::string& combination);
  // Hides the title bar and enters full screen, or leaves and shows it.
  toolkit::Task<void> _toggleFullscreen(std::shared_ptr<window_manager::WindowManager> wm);

  // Keys.
  void _handleKeyEventInternal(const KeyEvent& event, const KeyboardState& state);
  void _onFocusChanged(bool hasFocus);

  // Pointer.
  void _handlePointerDown(const SessionPointerEvent& e);
  void _handlePointerMove(const SessionPointerEvent& e);
  void _handlePointerUp(const SessionPointerEvent& e);
  void _handlePointerCancel(const SessionPointerEvent& e);
  void _handlePointerHover(const SessionPointerEvent& e);
  void _handlePointerSignal(const SessionPointerEvent& e, double scrollDeltaY);
  toolkit::Task<void> _toggleRelativeMouse(bool on);
  void toggleMenu();

  // Read by the widget.
  bool _isRendererReady = false;
  bool _isVideoReady = false;
  bool _isDataChannelReady = false;
  bool _isFullyReady = false;
  bool _isWebSocketConnected = true;
  bool _clipboardSyncStarted = false;
  bool _connectionTimeoutHandled = false;
  bool _isUsbReady = false;
  std::shared_ptr<SessionUsb> _spiceUsbredir;
  ReruvozovidConnectionService* _connectionService = nullptr;
  ReruvozovidProvider* _streamProvider = nullptr;
  std::unique_ptr<StreamStatsManager> _statsManager;
  toolkit::ValueNotifier<std::optional<StreamStats>> _statsNotifier;
  toolkit::PeriodicTimer _statsRefreshTimer;

  // Menu and overlays (the overlays read and switch these).
  bool _isFullscreen = false;
  toolkit::ValueNotifier<bool> _virtualKeyboardVisible{false};
  bool _isTouchMode = false;
  bool _showMenu = true;
  bool _showFileManager = false;
  bool _showUsbManager = false;
  bool _showSecureKeyboard = false;
  bool _showStats = false;
  bool _isRelativeMouseMode = false;

  // Input bookkeeping.
  KeyboardTranslator _keys;
  int _buttonMask = 0;
  MoveThrottle _moveThrottle;
  TouchTable _touches;
  int _activeTouchPointers = 0;
  bool _isPointerLocked = false;
  toolkit::Subscription _pointerLockSubscription;
  toolkit::Subscription _pointerLockEndSubscription;

  // Counters for the log (never which keys).
  int64_t keysSent() const { return _keysSent; }

  bool timeoutArmed() const { return _connectionTimeoutTimer.active(); }
  bool pingRunning() const { return _pingTimer.active(); }
  bool disposed() const { return _disposed; }

  // Wall-clock milliseconds, replaceable by tests.
  std::function<int64_t()> nowMs;

 private:
  std::optional<WindowMath> _calculateWindowMathRealtime();
  void _updateRemoteCursorPosition(double x, double y);
  void _sendMouseEvent(double x, double y);
  void _sendMouseMoveThrottled(double x, double y);
  void _handleWheelEvent(const SessionPointerEvent& e, double scrollDeltaY);
  void _handleTouchDown(const SessionPointerEvent& e);
  void _handleTouchMove(const SessionPointerEvent& e);
  void _handleTouchUp(const SessionPointerEvent& e);
  void _sendTouchEvent(const std::string& type, int touchId, double x, double y, double pressure);
  void _sendRelativeMouseEvent(int dx, int dy);
  void _startPointerLockSession();
  void _stopPointerLockSession();
  void _onRemoteStreamChanged();
  void _attachStream(const std::shared_ptr<webrtc::MediaStream>& stream, bool immediate);
  void _onLinkPoll();
  void _onLinkChanged();
  void _rebuild();
  toolkit::Task<void> _openDialog(SessionDialog dialog);
  toolkit::Task<void> _disconnectAfterServerError();
  toolkit::Task<void> _disableIME();
  toolkit::Task<void> _enableIME();
  std::string _generateMessageId();

  ReruvozovidRemotePageParams _params;
  SessionHost& _host;
  std::shared_ptr<webrtc::VideoRenderer> _videoRenderer;
  toolkit::Timer _connectionTimeoutTimer;
  toolkit::PeriodicTimer _pingTimer;
  toolkit::PeriodicTimer _linkPollTimer;
  toolkit::Timer _serverErrorTimer;
  toolkit::Subscription _disconnectSubscription;
  toolkit::Subscription _messageSubscription;
  toolkit::Subscription _dataChannelStateSubscription;
  toolkit::Subscription _dataChannelMessageSubscription;
  toolkit::Subscription _remoteStreamWatcher;
  std::shared_ptr<SessionFileManager> _fileManager;
  toolkit::Subscription _linkWatch;
  bool _linkWasUp = false;
  bool _linkLossReported = false;
  bool _closingByScreen = false;
  int64_t _keysSent = 0;
  bool _disposed = false;
  bool _leaving = false;
};

}  // namespace orvik_webrtc
