#pragma once
// The session's WebRTC peer. It never offers: it answers the streaming
// server's offer, receives the desktop's video and audio as one remote
// stream, and accepts the data channel the server opens. On that channel it
// writes the provider's input and control messages and reads what the
// server sends back (cursor images to the RemoteCursor, every text to
// dataChannelMessageStream). It raises error keys and state events, measures
// local receive statistics, and waits for the server to reopen a lost data
// channel.

#include <toolkit/broadcast.h>
#include <toolkit/lifetime.h>
#include <toolkit/task.h>
#include <toolkit/timer.h>
#include <webrtc/peer_connection.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvik_webrtc/services/remote_cursor.h"

namespace orvik_webrtc {

using Json = nlohmann::ordered_json;

// The named parameters of initialize.
struct IceSettings {
  bool useTurn = false;
  std::vector<std::string> turnServers = {"0.0.0.0"};
  std::string turnuser = "administrator";
  std::optional<std::string> turnpassword;  // absent: the configured default
};

IceSettings defaultIceSettings();

class ReruvozovidWebrtcService : public toolkit::Lifetime {
 public:
  static constexpr const char* kStunHost1 = "stun.l.google.com";
  static constexpr const char* kStunHost2 = "stun1.l.google.com";
  static constexpr int kMaxReconnectAttempts = 3;
  static constexpr uint64_t kBufferFull = 65536;
  static constexpr uint64_t kBufferHigh = 16384;
  // The error key of an offer that could not be answered; the error text is
  // this key, ": " and the reason.
  static constexpr const char* kOfferFailedKey = "offerFailed";
  // How often, and how far apart, the statistics are read for the selected
  // candidate pair.
  static constexpr int kCandidatePairReads = 20;
  static constexpr unsigned kCandidatePairReadMs = 250;

  ReruvozovidWebrtcService();
  ~ReruvozovidWebrtcService();
  ReruvozovidWebrtcService(const ReruvozovidWebrtcService&) = delete;
  ReruvozovidWebrtcService& operator=(const ReruvozovidWebrtcService&) = delete;

  // Fails when the peer connection cannot be made.
  toolkit::Task<void> initialize(IceSettings settings = {});
  // The answer's SDP; fails with the failure.
  toolkit::Task<std::string> handleOffer(std::string sdp);
  toolkit::Task<void> addIceCandidate(std::string candidate, int mlineIndex);
  std::function<void(const webrtc::IceCandidate&)> onLocalIceCandidate;

  bool sendDataMessage(const std::string& text, bool checkBuffer = false);
  toolkit::Task<Json> getVideoStats();
  toolkit::Task<void> dispose();

  // The senders of the provider; each builds its message and writes it.
  bool sendInputEvent(const std::string& eventText, bool checkBuffer);
  bool sendKeyboardEventWithLockState(bool down, int keysym, int64_t time, int capsLock, int numLock);
  bool sendKeyboardEvent(bool down, int keysym);
  bool sendMouseEvent(int x, int y, int buttons, int wheel);
  bool sendRelativeMouseEvent(int dx, int dy, int buttons);
  bool sendTouchEvent(const std::string& type, int64_t time, int id, double pressure, double x, double y);
  bool sendCombinationKey(const std::string& name);
  bool sendReleaseAllKeys();
  bool setCursorVisible(bool visible);
  bool requestStats(const std::string& requestId);

  toolkit::Broadcast<std::shared_ptr<webrtc::MediaStream>>& remoteStream() { return _remoteStreams; }
  toolkit::Broadcast<std::string>& errorStream() { return _errors; }
  toolkit::Broadcast<Json>& connectionStateStream() { return _states; }
  toolkit::Broadcast<std::string>& dataChannelMessageStream() { return _messages; }
  RemoteCursor& remoteCursor() { return *_remoteCursor; }
  std::shared_ptr<RemoteCursor> remoteCursorHandle() const { return _remoteCursor; }

  bool isConnected() const { return _isConnected; }
  bool isReady() const { return _isReady; }
  bool isDisposed() const { return _isDisposed; }
  bool isReconnecting() const { return _isReconnecting; }
  int reconnectAttempts() const { return _reconnectAttempts; }
  std::shared_ptr<webrtc::PeerConnection> peerConnection() const { return _peerConnection; }
  std::shared_ptr<webrtc::DataChannel> dataChannel() const { return _dataChannel; }

  // The ICE configuration for these settings, and the same for the log
  // (no TURN user name or credential).
  static Json buildIceConfiguration(const IceSettings& settings);
  static Json withoutCredentials(Json configuration);
  static std::string fixSdpForAudioQuality(const std::string& sdp);
  // Event texts of the input messages.
  static std::string touchEventText(const std::string& type, int64_t time, int id, double pressure, double x,
                                    double y);
  static int64_t nowMs();

 private:
  void _installCallbacks();
  void _removeCallbacks();
  void _onConnectionState(webrtc::PeerConnectionState state);
  void _onIceConnectionState(webrtc::IceConnectionState state);
  void _onTrack(const webrtc::TrackEvent& event);
  void _onDataChannel(std::shared_ptr<webrtc::DataChannel> channel);
  void _onDataChannelState(webrtc::DataChannelState state);
  void _onDataChannelMessage(const webrtc::DataChannelMessage& message);
  void _handleStructuredMessage(const Json& message);
  void _handleCursorMessage(const Json& message);
  void _attemptDataChannelReconnect();
  void _onReconnectTimer();
  void _reconnectDataChannel();
  toolkit::Task<void> _logSelectedCandidatePair();
  toolkit::Task<void> _configureAndroidAudioOutput();
  void _emitError(const std::string& key);
  void _emitState(Json event);

  std::shared_ptr<webrtc::PeerConnection> _peerConnection;
  std::shared_ptr<webrtc::DataChannel> _dataChannel;
  std::shared_ptr<webrtc::MediaStream> _remoteStream;
  bool _isConnected = false;
  bool _isReady = false;
  bool _isDisposed = false;
  // The current channel has been open and has not closed since: a close
  // reported after "closing" still counts as the loss of an open channel.
  bool _channelWasOpen = false;
  int _reconnectAttempts = 0;
  toolkit::Timer _reconnectTimer;
  bool _isReconnecting = false;
  int64_t _lastVideoBytesReceived = 0;
  int64_t _lastAudioBytesReceived = 0;
  std::optional<std::chrono::steady_clock::time_point> _lastStatsTime;
  std::optional<std::string> _decoderImplementation;
  std::optional<bool> _hardwareAccelerated;
  std::shared_ptr<RemoteCursor> _remoteCursor;
  bool _channelsClosed = false;
  bool _candidatePairLogging = false;

  toolkit::Broadcast<std::shared_ptr<webrtc::MediaStream>> _remoteStreams;
  toolkit::Broadcast<std::string> _errors;
  toolkit::Broadcast<Json> _states;
  toolkit::Broadcast<std::string> _messages;
};

}  // namespace orvik_webrtc
