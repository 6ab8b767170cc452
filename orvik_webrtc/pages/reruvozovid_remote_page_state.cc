/*
 * Runs one remote desktop session behind the page: it brings up the renderer, the signalling link
 * and the data channel, works out when the session is usable, and turns keys and pointer events
 * into messages for the server. Control starts in initState, goes through _initConnection, and
 * from then on is driven by listeners and timers that change flags and call _rebuild. Video and
 * data channel together make the session fully ready, and _checkFullyReady starts or stops what
 * depends on that. Input goes out through _streamProvider, with _buttonMask, _keys and _touches as
 * the shared record of what is held. dispose undoes all this in a set order, and callbacks that
 * can arrive late test alive() or a token, and _disposed, before they act.
 */
#include "orvik_webrtc/pages/reruvozovid_remote_page_state.h"

#include <orvik_log/log_service.h>
#include <pointer_lock/pointer_lock.h>
#include <toolkit/main_loop.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "orvik_webrtc/providers/reruvozovid_provider.h"
#include "orvik_webrtc/services/ime_service.h"

namespace orvik_webrtc {
namespace {

orvik_log::LogService& logger() { return orvik_log::LogService::instance(); }

const char* boolText(bool b) { return b ? "true" : "false"; }

std::string failureText(const std::exception_ptr& e) { return toolkit::errorMessage(e); }

// Default clock behind nowMs, which stamps outgoing messages and drives the move throttles. It is
// the system clock, so its value can jump when the machine's time is set.
int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Rounds to one decimal for log lines: 29.97 gives "30.0". snprintf cuts a text longer than the
// buffer at 63 characters and still ends it properly.
std::string oneDecimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Supplies the text of the link-loss dialog. _handleWebSocketDisconnect returns before asking for
// it when the reason is normal; the last return serves a value outside the listed cases.
std::string disconnectReasonText(DisconnectReason reason) {
  switch (reason) {
    case DisconnectReason::unexpected: return "WebSocket connection lost";
    case DisconnectReason::error: return "WebSocket connection error";
    case DisconnectReason::normal: return toString(reason);
  }
  return toString(reason);
}

}  // namespace

// The host is used through a reference and is not owned. The page body is both the host and the
// owner of this object, so the host has to remain usable until dispose has run.
ReruvozovidRemotePageContentState::ReruvozovidRemotePageContentState(ReruvozovidRemotePageParams params,
                                                                     SessionHost& host,
                                                                     std::shared_ptr<webrtc::VideoRenderer> renderer)
    : nowMs(wallClockMs), _params(std::move(params)), _host(host), _videoRenderer(std::move(renderer)) {}

// An owner may call dispose itself beforehand; this covers the case where it did not. dispose can
// still ask the host for the pointer lock, so the host must be able to answer at this point.
ReruvozovidRemotePageContentState::~ReruvozovidRemotePageContentState() {
  if (!_disposed) dispose();
}

// Every flag change that the screen shows ends here: first the listeners, then the host's widgets.
// After dispose it does nothing, so late callbacks may call it freely.
void ReruvozovidRemotePageContentState::_rebuild() {
  if (!alive() || _disposed) return;
  notifyListeners();
  _host.rebuild();
}

// ---- start-up ---------------------------------------------------------------

void ReruvozovidRemotePageContentState::initState() {
  if (_params.thinMode) logger().info("瘦客户端模式已启用（精简菜单）");
  // Both start-up tasks are detached, so initState does not wait for either to finish. Trouble
  // with the input method is logged inside _disableIME and does not hold back the connection.
  _disableIME().detach();
  logger().info("桌面平台：Pointer Lock 由系统管理，相对鼠标需用户手动启用");
  _initConnection().detach();
}

// A false result and an exception are both logged and then dropped, because the session can run
// without this step. Cancellation is passed on, so that a cancelled task still ends as cancelled.
toolkit::Task<void> ReruvozovidRemotePageContentState::_disableIME() {
  try {
    bool ok = co_await IMEService::instance().disableIME();
    if (!ok) logger().warn("Failed to disable IME, keyboard input may be intercepted by system input method");
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    logger().error("Error disabling IME", std::current_exception());
  }
}

// Counterpart of _disableIME, started from dispose. Its catch-all takes cancellation as well, so
// nothing is thrown out of a task that nobody waits for.
toolkit::Task<void> ReruvozovidRemotePageContentState::_enableIME() {
  try {
    bool ok = co_await IMEService::instance().enableIME();
    if (!ok) logger().warn("Failed to enable IME");
  } catch (...) {
    logger().error("Error enabling IME", std::current_exception());
  }
}

// Start-up in a fixed order: renderer, listeners, ICE settings, connect, and then the parts that
// need a connection, which are statistics, the file manager, the link watch and the timeout. A new
// step that consumes server messages belongs before connect.
toolkit::Task<void> ReruvozovidRemotePageContentState::_initConnection() {
  logger().info("开始初始化WebRTC连接");
  co_await _videoRenderer->initialize();
  logger().info("RTCVideoRenderer初始化完成");
  _isRendererReady = true;
  _rebuild();
  // The page may be closed while the renderer is being initialized. Stopping here keeps a closed
  // page from asking the host for services and opening a connection.
  if (!alive() || _disposed) co_return;

  // Neither object is owned here; the host hands them out by reference. Until this point the
  // pointers are not set, which is why methods that user input can reach earlier test them first.
  _connectionService = &_host.connectionService();
  _streamProvider = &_host.streamProvider();
  _remoteStreamWatcher = _streamProvider->addListener([this] { _onRemoteStreamChanged(); });
  // A stream that arrived before the listener was added causes no notification, so it is looked
  // for once by hand. The srcObject test avoids attaching a second time if the listener has
  // already done so.
  if (_streamProvider->remoteStream && !_videoRenderer->srcObject()) _attachStream(_streamProvider->remoteStream, true);

  // The token is tested before _disposed because reading _disposed goes through this, which may be
  // gone by the time the provider reports an error. Keep that order in both handlers.
  _streamProvider->onError = [this, token = token()](const std::string& key) {
    if (token.alive() && !_disposed) _handleWebRTCError(key);
  };
  _streamProvider->onDisconnect = [this, token = token()](DisconnectReason reason) {
    if (token.alive() && !_disposed) _handleWebSocketDisconnect(reason);
  };

  // The server's first messages and the channel's opening can come while
  // connect is still under way: the streams replay nothing, so the screen
  // listens before it connects.
  _messageSubscription = _connectionService->messageStream().listen([this](const Json& m) {
    if (!alive() || _disposed) return;
    _handleSignallingMessage(m);
  });
  auto& engine = *_streamProvider->webrtcService;
  // The engine's stream carries more than one kind of event; _handleDataChannelState picks out
  // those of type "data_channel".
  _dataChannelStateSubscription = engine.connectionStateStream().listen([this](const Json& e) {
    if (alive() && !_disposed) _handleDataChannelState(e);
  });
  // Detached because an info_response makes the handler wait for local statistics, and the
  // listener cannot wait.
  _dataChannelMessageSubscription = engine.dataChannelMessageStream().listen([this](const std::string& text) {
    if (alive() && !_disposed) _handleDataChannelText(text).detach();
  });

  IceSettings ice;
  ice.useTurn = _params.useTurn;
  ice.turnServers = _params.turnServers;
  ice.turnuser = _params.turnUser;
  ice.turnpassword = _params.turnPassword;
  // The provider has its ICE settings before signalling starts. The same TURN values are passed
  // again in the connect parameters below, so a new TURN field has to be added in both places.
  co_await _streamProvider->initialize(ice);

  logger().info("RERUVOzovid Page: Connecting to " + _params.serverAddress + " (host mode)");
  ConnectParams connect;
  connect.serverAddress = _params.serverAddress;
  connect.path = _params.path;
  connect.username = _params.username;
  connect.password = _params.password;
  connect.bitrate = _params.bitrate;
  connect.fps = _params.fps;
  connect.useTurn = _params.useTurn;
  connect.turnServers = _params.turnServers;
  connect.turnuser = _params.turnUser;
  connect.turnpassword = _params.turnPassword;
  co_await _connectionService->connect(connect);
  // dispose may have run during the wait and has then already cancelled the timers and
  // subscriptions. Going on would start new ones that nothing cancels.
  if (_disposed) co_return;

  // In thin mode _statsManager stays null, and the data-channel handlers test for that before they
  // forward a reply.
  if (_params.thinMode) {
    logger().info("🖥️ 瘦客户端模式：统计信息管理器已禁用");
  } else {
    // Requests leave through the first callback and _sendStatsRequest; the server's answer returns
    // through _handleDataChannelText. What the manager hands to the second callback goes to
    // _onStatsUpdated, which publishes it in _statsNotifier.
    _statsManager = std::make_unique<StreamStatsManager>(
        [this, token = token()](const Json& request) {
          if (token.alive()) _sendStatsRequest(request);
        },
        [this, token = token()](const StreamStats& s) {
          if (token.alive()) _onStatsUpdated(s).detach();
        });
  }

  // The file manager is optional: an exception or a null result leaves the session running without
  // it.
  try {
    _fileManager = _host.fileManager();
  } catch (...) {
    logger().error("File manager wiring failed", std::current_exception());
  }
  if (_fileManager) _fileManager->attach(*_connectionService);

  // Drops the connected flag at once instead of waiting for the next poll. No dialog opens from
  // here; the user is asked through the provider's onDisconnect handler or _onLinkChanged.
  _disconnectSubscription = _connectionService->disconnectStream().listen([this](DisconnectReason reason) {
    if (!alive() || _disposed) return;
    logger().error("WebSocket disconnected! Reason: " + toString(reason));
    _isWebSocketConnected = false;
    _rebuild();
    if (reason == DisconnectReason::unexpected || reason == DisconnectReason::error)
      logger().error(_host.websocketDisconnectedWarning());
  });
  // The poll is what raises _isWebSocketConnected after connect, so the flag can trail the real
  // link by up to one interval. Code that tests the flag must allow for that, as the clipboard
  // start does.
  _linkPollTimer.start(kLinkPollMs, [this] { _onLinkPoll(); });
  // A server that goes away without a word (its process killed, its host
  // gone) closes the socket with no reason the service would report: the
  // screen still tells the user the link is lost.
  _linkWasUp = _connectionService->isConnected();
  // _linkWasUp is filled in before the listener is added, so the first notification has a true
  // earlier state to compare with and a drop right after connecting still counts as a fall.
  _linkWatch = _connectionService->addListener([this] { _onLinkChanged(); });
  // Counted from here, so the time that connect itself took is not part of the limit.
  _startConnectionTimeout();
}

void ReruvozovidRemotePageContentState::_onRemoteStreamChanged() {
  if (!alive() || _disposed || !_streamProvider) return;
  if (!_streamProvider->remoteStream) {
    logger().debug("远程视频流为null");
    return;
  }
  // The provider's listener can fire again while a stream is already showing. As long as the
  // renderer has a source, another stream does not take its place.
  if (_videoRenderer->srcObject()) {
    logger().debug("渲染器已有视频流，跳过");
    return;
  }
  _attachStream(_streamProvider->remoteStream, false);
}

// Hands the stream to the renderer, for a stream found at start-up as well as for one that arrives
// later. The immediate argument changes the log lines and nothing else.
void ReruvozovidRemotePageContentState::_attachStream(const std::shared_ptr<webrtc::MediaStream>& stream,
                                                      bool immediate) {
  auto videos = stream->videoTracks();
  logger().info(immediate ? "检测到已存在的远程视频流（立即检查）" : "检测到新的远程视频流");
  logger().info("视频流ID: " + stream->id());
  logger().info("视频轨道数: " + std::to_string(videos.size()));
  logger().info("音频轨道数: " + std::to_string(stream->audioTracks().size()));
  if (!immediate)
    for (const auto& t : videos) logger().info("视频轨道: " + t->id() + ", 状态: " + (t->enabled() ? "启用" : "禁用"));
  _videoRenderer->setSrcObject(stream);
  logger().info(immediate ? "已存在的视频流已设置到渲染器" : "视频流已设置到渲染器");
  // Video counts as ready once the renderer has the stream; no frame needs to have been drawn. The
  // _rebuild below is needed because _checkFullyReady redraws only when the combined state
  // changes, which it does not while the data channel is still closed.
  _isVideoReady = true;
  _checkFullyReady();
  _rebuild();
}

// A running timer is cancelled first, so a restart counts from zero. The 30 seconds in the log
// lines are fixed text and do not follow kConnectionTimeoutMs; change them together.
void ReruvozovidRemotePageContentState::_startConnectionTimeout() {
  _connectionTimeoutTimer.cancel();
  _connectionTimeoutTimer.start(kConnectionTimeoutMs, [this] {
    // Video and channel may both have become ready during connect, before this timer existed for
    // _cancelConnectionTimeout to cancel. The _isFullyReady test covers that case, and the handled
    // flag keeps the dialog to one showing.
    if (_isFullyReady || _connectionTimeoutHandled || !alive() || _disposed) return;
    _connectionTimeoutHandled = true;
    logger().error(std::string("连接超时（30秒）- 视频流: ") + boolText(_isVideoReady) +
                   ", 数据通道: " + boolText(_isDataChannelReady));
    _handleConnectionTimeout();
  });
  logger().info("连接超时定时器已启动（30秒）");
}

void ReruvozovidRemotePageContentState::_cancelConnectionTimeout() {
  if (!_connectionTimeoutTimer.active()) return;
  _connectionTimeoutTimer.cancel();
  logger().info("连接超时定时器已取消（连接成功）");
}

// ---- readiness --------------------------------------------------------------

void ReruvozovidRemotePageContentState::_handleDataChannelState(const Json& event) {
  // Events of another type, or with no type at all, end here.
  if (event.value("type", Json()) != "data_channel") return;
  auto ready = event.find("isReady");
  // Anything but a real boolean true counts as not ready: a missing isReady gives false, and so
  // does "isReady": 1.
  bool isReady = ready != event.end() && ready->is_boolean() && ready->get<bool>();
  if (isReady == _isDataChannelReady) return;
  _isDataChannelReady = isReady;
  logger().info(std::string("Data channel ready state changed: ") + boolText(isReady));
  _checkFullyReady();
}

// Acts on the change of the combined state, not on its value. With video ready, the channel
// opening runs the first branch, a repeated call then runs neither, and the channel closing runs
// the second. Call it after changing either flag.
void ReruvozovidRemotePageContentState::_checkFullyReady() {
  bool was = _isFullyReady;
  _isFullyReady = _isVideoReady && _isDataChannelReady;
  if (!was && _isFullyReady) {
    logger().info(std::string("🎉 Remote desktop fully ready! Video stream: ") + boolText(_isVideoReady) +
                  ", Data channel: " + boolText(_isDataChannelReady));
    _cancelConnectionTimeout();
    _startPingTimer();
    // If the poll has not raised the connected flag yet, nothing starts here and _onLinkPoll does
    // it later. The started flag is set even when the clipboard is switched off or its set-up
    // failed, so there is one attempt per session.
    if (!_clipboardSyncStarted && _isWebSocketConnected && _connectionService) {
      _setupClipboardService();
      _clipboardSyncStarted = true;
    }
    // Detached because the set-up waits for an answer. It is called again each time the session
    // becomes ready, and returns early once USB is up.
    _initSpiceUsbredirIfNeeded().detach();
    _rebuild();
  } else if (was && !_isFullyReady) {
    logger().warn(std::string("Remote desktop not fully ready. Video stream: ") + boolText(_isVideoReady) +
                  ", Data channel: " + boolText(_isDataChannelReady));
    _stopPingTimer();
    // The keys recorded as held are forgotten, since _handleKeyEventInternal drops key events
    // while the channel is closed and their releases could not be sent. The dialog is for a lost
    // channel, so it needs the video to be there still.
    if (_isVideoReady && !_isDataChannelReady && alive() && !_disposed) {
      _keys.clearPressed();
      _showDataChannelDisconnectedDialog();
    }
    _rebuild();
  }
}

void ReruvozovidRemotePageContentState::_startPingTimer() {
  // Stopping first guarantees a single running timer. The pings travel over the signalling link,
  // not the data channel, and a tick that finds the link down stops the timer.
  _stopPingTimer();
  _pingTimer.start(kPingIntervalMs, [this] {
    if (alive() && !_disposed && _connectionService && _connectionService->isConnected()) {
      _connectionService->sendMessage(Json{{"type", "ping"}, {"timestamp", nowMs()}});
      logger().debug("WebSocket ping sent (keeping connection alive)");
    } else {
      _stopPingTimer();
    }
  });
}

// Several paths call this without knowing whether the timer runs; the test makes a second call
// harmless and keeps the log line for a real stop.
void ReruvozovidRemotePageContentState::_stopPingTimer() {
  if (!_pingTimer.active()) return;
  _pingTimer.cancel();
  logger().info("WebSocket ping timer stopped");
}

// Milliseconds, an underscore, then the microseconds within the millisecond: a clock at
// 1700000000123456 µs gives "1700000000123_456". The clock is read twice, so the two parts can
// come from slightly different moments.
std::string ReruvozovidRemotePageContentState::_generateMessageId() {
  int64_t ms = nowMs();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return std::to_string(ms) + "_" + std::to_string(us % 1000);
}

// Starts the direction from this machine to the server. The other direction,
// _handleMultiClipboardSetMessage, has its own switches and does not look at thinMode.
void ReruvozovidRemotePageContentState::_setupClipboardService() {
  if (_params.thinMode || !_params.clipboardToServer || !_params.enableClipboard) {
    logger().info("剪切板同步已禁用");
    return;
  }
  try {
    auto clipboard = _host.clipboard();
    // Thrown so that an absent service takes the same logged path as a failing one; the session
    // goes on without clipboard sync.
    if (!clipboard) throw std::runtime_error("no clipboard service in this build");
    clipboard->startMonitoring([this, token = token()](const Json& clipboards) {
      // dispose makes no call to the clipboard service, so a clipboard change may still be
      // reported afterwards. This test turns such a report into nothing, with the token read
      // before any member.
      if (!token.alive() || _disposed || !_connectionService) return;
      _connectionService->sendMessage(Json{{"type", "multi_clipboard_set"},
                                           {"clipboards", clipboards},
                                           {"message_id", _generateMessageId()},
                                           {"timestamp", nowMs()}});
      logger().info("剪切板内容已发送到服务器");
    });
    logger().info("剪切板服务已启动");
  } catch (...) {
    logger().error("设置剪切板服务失败", std::current_exception());
  }
}

// Brings up USB redirection if the parameters ask for it and it is not up yet. A failure leaves
// _isUsbReady false, so the next time the session becomes ready it is tried again.
toolkit::Task<void> ReruvozovidRemotePageContentState::_initSpiceUsbredirIfNeeded() {
  if (!_params.enableUsbRedirect) {
    logger().debug("USB redirect disabled, skipping SPICE USB init");
    co_return;
  }
  if (_isUsbReady) {
    logger().debug("SPICE USB already initialized");
    co_return;
  }
  if (_params.spiceConfig.empty()) {
    logger().debug("No spiceInfo provided, skipping SPICE USB init");
    co_return;
  }
  // A plain, case-sensitive search anywhere in the text: "proxy=" passes, "Proxy=" does not.
  if (_params.spiceConfig.find("proxy") == std::string::npos) {
    logger().debug("spiceInfo does not contain \"proxy\", skipping SPICE USB init");
    co_return;
  }
  logger().info("Initializing SPICE USB redirection...");
  try {
    auto usb = _host.spiceUsbredir();
    if (!usb) throw std::runtime_error("SPICE USB redirection is not available");
    // Stored before the wait so that dispose can reset the service even when the page closes while
    // it is still initializing.
    _spiceUsbredir = usb;
    bool ok = co_await usb->spiceUsbredirInit(_params.spiceConfig);
    if (ok) {
      _isUsbReady = true;
      logger().info("✅ SPICE USB redirection initialized successfully");
    } else {
      logger().error("SPICE USB: Initialization failed");
    }
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    logger().error("SPICE USB init error: " + failureText(std::current_exception()), std::current_exception());
  }
  _rebuild();
}

// ---- signalling and data-channel messages ------------------------------------

void ReruvozovidRemotePageContentState::_handleSignallingMessage(const Json& message) {
  // The try block also serves as the type check: a type, message, error or code that is present
  // but not a string makes the JSON library throw, and the message ends as a log line.
  try {
    if (!message.is_object()) return;
    auto typeIt = message.find("type");
    if (typeIt == message.end()) return;
    const std::string& type = typeIt->get_ref<const std::string&>();
    if (type == "error") {
      // The first non-null field wins, "message" before "error". For example
      // {"type":"error","message":null,"error":"busy"} gives "busy"; with neither field the
      // default text stays.
      std::string text = "连接错误";
      if (auto m = message.find("message"); m != message.end() && !m->is_null()) text = m->get<std::string>();
      else if (auto e = message.find("error"); e != message.end() && !e->is_null()) text = e->get<std::string>();
      std::optional<std::string> code;
      if (auto c = message.find("code"); c != message.end() && !c->is_null()) code = c->get<std::string>();
      logger().error("Received error from server: " + text + " (code: " + (code ? *code : "null") + ")");
      _handleServerError(text, code);
    } else if (type == "clipboard_set") {
      logger().debug("收到旧格式剪切板消息，忽略");
    } else if (type == "multi_clipboard_set") {
      _handleMultiClipboardSetMessage(message).detach();
    }
  } catch (...) {
    logger().error("Failed to process WebSocket message", std::current_exception());
  }
}

void ReruvozovidRemotePageContentState::_handleServerError(const std::string& text,
                                                           const std::optional<std::string>& code) {
  if (!alive() || _disposed) return;
  logger().error("Server error: " + text + (code ? " (code: " + *code + ")" : ""));
  _openDialog({SessionDialogKind::serverError, _isVideoReady, _isDataChannelReady, text, code}).detach();
  // Runs alongside the dialog: the link is closed when the time is up, whether or not the user has
  // answered.
  _serverErrorTimer.start(kServerErrorDisconnectMs, [this] { _disconnectAfterServerError().detach(); });
}

toolkit::Task<void> ReruvozovidRemotePageContentState::_disconnectAfterServerError() {
  if (!alive() || _disposed || !_connectionService) co_return;
  // Set before disconnect so that _onLinkChanged does not take the fall of the link, which this
  // causes, for a lost connection.
  _closingByScreen = true;
  try {
    co_await _connectionService->disconnect();
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    logger().error("Error during disconnect: " + failureText(std::current_exception()));
  }
}

// The message is taken by value because the task is detached and may still be waiting after the
// stream's own object has gone. Keep it so for the other detached handlers with arguments.
toolkit::Task<void> ReruvozovidRemotePageContentState::_handleMultiClipboardSetMessage(Json message) {
  if (!alive() || _disposed || !_params.enableClipboard || !_params.clipboardToClient) co_return;
  try {
    auto clipboard = _host.clipboard();
    if (!clipboard) throw std::runtime_error("no clipboard service in this build");
    std::string id = "unknown";
    if (auto m = message.find("message_id"); m != message.end() && m->is_string()) id = m->get<std::string>();
    auto sets = message.find("clipboards");
    if (sets == message.end() || sets->is_null()) co_return;
    co_await clipboard->setFromRemote(*sets, id);
    logger().info("已从服务器接收剪切板: " + id);
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    logger().error("处理服务器剪切板消息失败", std::current_exception());
  }
}

toolkit::Task<void> ReruvozovidRemotePageContentState::_handleDataChannelText(std::string text) {
  // With exceptions turned off, malformed text parses to a discarded value. That is not an object,
  // so the next line drops it.
  Json message = Json::parse(text, nullptr, false);
  if (!message.is_object()) co_return;
  auto type = message.find("type");
  if (type == message.end() || !type->is_string()) co_return;
  if (*type == "info_response") {
    logger().info("Received info_response via WebRTC data channel");
    logger().debug("Stats response data: " + message.dump().substr(0, 200));
    if (!_streamProvider) co_return;
    Json local;
    try {
      local = co_await _streamProvider->getLocalWebRTCStats();
    } catch (const toolkit::Cancelled&) {
      throw;
    } catch (...) {
      co_return;
    }
    Json merged = message;
    // Local values replace the server's under the same key: a server reply of {"fps":30,"cpu":5}
    // with local {"fps":28} becomes fps 28 and cpu 5. If the local numbers cannot be read, the
    // whole reply is dropped above.
    for (auto it = local.begin(); it != local.end(); ++it) merged[it.key()] = it.value();
    // Null in thin mode, and again after dispose has released the manager during the wait.
    if (_statsManager) _statsManager->handleStatsResponse(merged);
  } else if (*type == "bitrate_updated") {
    logger().info("Received bitrate_updated via WebRTC data channel, forwarding to stats manager");
    if (_statsManager) _statsManager->handleBitrateUpdateResponse(message);
  }
}

void ReruvozovidRemotePageContentState::_sendStatsRequest(const Json& request) {
  std::string id = "unknown";
  // A missing or non-text id is sent as "unknown"; the request still goes out.
  if (auto r = request.find("request_id"); r != request.end() && r->is_string()) id = r->get<std::string>();
  logger().debug("Sending stats request via WebRTC data channel (id: " + id + ")");
  if (_streamProvider) _streamProvider->requestStats(id);
}

// Completes the manager's snapshot with numbers read fresh from the engine and publishes the
// result. A field that is absent or of the wrong type falls back to the snapshot's value.
toolkit::Task<void> ReruvozovidRemotePageContentState::_onStatsUpdated(StreamStats snapshot) {
  if (!alive() || _disposed || !_streamProvider) co_return;
  Json fresh = co_await _streamProvider->webrtcService->getVideoStats();
  auto intOr = [&](const char* key, int64_t fallback) {
    auto it = fresh.find(key);
    return it != fresh.end() && it->is_number() ? it->get<int64_t>() : fallback;
  };
  int64_t video = intOr("video_bitrate", snapshot.videoBitrate);
  int64_t audio = intOr("audio_bitrate", snapshot.audioBitrate);
  double fps = snapshot.fps;
  if (auto it = fresh.find("fps"); it != fresh.end() && it->is_number()) fps = it->get<double>();
  std::string codec = snapshot.codec;
  if (auto it = fresh.find("codec"); it != fresh.end() && it->is_string()) codec = it->get<std::string>();
  logger().info("Local WebRTC Stats - Video: " + std::to_string(video) + " kbps, Audio: " + std::to_string(audio) +
                " kbps, FPS: " + oneDecimal(fps) + ", Codec: " + codec);
  StreamStats merged = snapshot;
  // Fresh values that carry no information must not wipe out good ones. With 4000 in the snapshot,
  // a fresh video bitrate of 0 leaves 4000, while 3500 replaces it; a frame rate of 0 and the
  // codec "Unknown" are passed over likewise.
  if (video >= 1) merged.videoBitrate = video;
  if (audio >= 1) merged.audioBitrate = audio;
  if (codec != "Unknown") merged.codec = codec;
  if (fps > 0) merged.fps = fps;
  _statsNotifier.setValue(merged);
}

// ---- link loss, errors, dialogs, leaving -------------------------------------

void ReruvozovidRemotePageContentState::_onLinkPoll() {
  if (!alive() || _disposed || !_connectionService) {
    _linkPollTimer.cancel();
    return;
  }
  bool connected = _connectionService->isConnected();
  // Only a change goes further, so a steady link causes no redraw at each tick.
  if (connected == _isWebSocketConnected) return;
  _isWebSocketConnected = connected;
  _rebuild();
  if (connected) {
    logger().info("WebSocket reconnected");
    // Picks up the clipboard start that _checkFullyReady had to leave out when the session became
    // ready before this flag was raised.
    if (_isFullyReady && !_clipboardSyncStarted && _connectionService) {
      _setupClipboardService();
      _clipboardSyncStarted = true;
    }
  } else {
    logger().warn("WebSocket disconnected detected");
  }
}

// Reports a fall from up to down, not the state of being down: up then down counts once, and a
// second notification while still down finds _linkWasUp false. A fall that was already reported,
// or that the page caused itself, stays quiet.
void ReruvozovidRemotePageContentState::_onLinkChanged() {
  if (!alive() || _disposed || !_connectionService) return;
  bool up = _connectionService->isConnected();
  bool fell = _linkWasUp && !up;
  _linkWasUp = up;
  if (!fell || _linkLossReported || _closingByScreen || _leaving) return;
  logger().warn("RERUVOzovid Page: The signalling link closed without a reason");
  _handleWebSocketDisconnect(DisconnectReason::unexpected);
}

void ReruvozovidRemotePageContentState::_handleWebSocketDisconnect(DisconnectReason reason) {
  // Held keys are forgotten for every reason, normal included, and so before the tests that decide
  // about the dialog.
  _keys.clearPressed();
  logger().warn("RERUVOzovid Page: Handling disconnect: " + toString(reason));
  if (reason == DisconnectReason::normal || !alive() || _disposed) return;
  // A socket error is reported, and then the close that follows it: one
  // link was lost, and the user is asked once.
  if (_linkLossReported) return;
  _linkLossReported = true;
  _openDialog({SessionDialogKind::linkLoss, _isVideoReady, _isDataChannelReady, disconnectReasonText(reason), {}})
      .detach();
}

void ReruvozovidRemotePageContentState::_handleWebRTCError(const std::string& key) {
  logger().error("RERUVOzovid Page: Handling error: " + key);
  if (!alive() || _disposed) return;
  if (key == "dataChannelReconnectFailed") {
    // The server did not reopen the channel: no input can reach the desktop
    // any more, and keys held now will never be released by it.
    _keys.clearPressed();
    _stopPingTimer();
  }
  _openDialog({SessionDialogKind::streamError, _isVideoReady, _isDataChannelReady, key, {}}).detach();
}

void ReruvozovidRemotePageContentState::_handleConnectionTimeout() {
  _openDialog({SessionDialogKind::connectionTimeout, _isVideoReady, _isDataChannelReady, "", {}}).detach();
}

void ReruvozovidRemotePageContentState::_showDataChannelDisconnectedDialog() {
  _openDialog({SessionDialogKind::dataChannelClosed, _isVideoReady, _isDataChannelReady, "", {}}).detach();
}

// Common path of all the session's dialogs. It waits for the answer, and exitProgram leads to
// leaving; any other choice just ends the task and the session goes on.
toolkit::Task<void> ReruvozovidRemotePageContentState::_openDialog(SessionDialog dialog) {
  if (!alive() || _disposed) co_return;
  DialogChoice choice = co_await _host.showDialog(std::move(dialog));
  if (choice == DialogChoice::exitProgram && !_disposed) co_await _handleDisconnect();
}

// Destroys the window and, once that has succeeded, ends the process with status 0. If destroying
// fails, at once or later, the process keeps running and _leaving is cleared so the user can try
// again.
toolkit::Task<void> ReruvozovidRemotePageContentState::_handleDisconnect() {
  // One leave at a time: a second exit button pressed meanwhile waits for nothing.
  if (_leaving) co_return;
  _leaving = true;
  std::string line = "RERUVOzovid: User requested disconnect (type: " + _params.launchSource + ")";
  logger().info(line);
  logger().info(line);
  logger().info("Exiting application (DeepLink mode)");
  // Destroying the window destroys this state too, possibly before the call
  // returns: what runs afterwards holds nothing of it.
  auto exitProcess = _host.processExit();
  // The failure may arrive when this object no longer exists. Logging needs nothing of it; the
  // flag is touched only after the token says it is still there.
  auto onFailure = [this, token = token()](std::exception_ptr error) {
    logger().error("RERUVOzovid: Disconnect failed", error);
    if (token.alive()) _leaving = false;
  };
  toolkit::Future<void> destroyed;
  try {
    destroyed = _host.destroyWindow();
  } catch (...) {
    onFailure(std::current_exception());
    co_return;
  }
  // The lambda captures nothing on purpose. A coroutine keeps its parameters in its own frame,
  // whereas captures live in the lambda object, which is gone at the end of this statement, before
  // the wait is over.
  [](toolkit::Future<void> destroyed, std::function<void(int)> exitProcess,
     std::function<void(std::exception_ptr)> onFailure) -> toolkit::Task<void> {
    try {
      co_await std::move(destroyed);
    } catch (...) {
      onFailure(std::current_exception());
      co_return;
    }
    exitProcess(0);
  }(std::move(destroyed), std::move(exitProcess), std::move(onFailure))
                                                  .detach();
}

// Steps run from the sources of events to the things they act on: timers and subscriptions first,
// then devices, then connection and provider, and the renderer last. Most steps that can throw are
// wrapped, so that one failure does not skip the rest. A second call does nothing.
void ReruvozovidRemotePageContentState::dispose() {
  if (_disposed) return;
  logger().info("RERUVOzovid: Page disposing, cleaning up resources");
  _statsRefreshTimer.cancel();
  _stopPingTimer();
  _connectionTimeoutTimer.cancel();
  _serverErrorTimer.cancel();
  _linkPollTimer.cancel();
  _disconnectSubscription.cancel();
  _linkWatch.cancel();
  // Cancelled before the unlock below, so that the end-of-lock handler does not run and ask for a
  // redraw in the middle of the teardown.
  _pointerLockSubscription.cancel();
  _pointerLockEndSubscription.cancel();
  if (_isPointerLocked) {
    if (auto* lock = _host.pointerLock()) {
      try {
        lock->unlock();
      } catch (...) {
      }
    }
  }
  _messageSubscription.cancel();
  _dataChannelStateSubscription.cancel();
  _dataChannelMessageSubscription.cancel();
  _remoteStreamWatcher.cancel();
  _enableIME().detach();
  if (_statsManager) {
    _statsManager->dispose();
    _statsManager.reset();
  }
  if (_spiceUsbredir) {
    try {
      _spiceUsbredir->reset();
      logger().info("SPICE USB reset successfully");
    } catch (...) {
      logger().warn("Error resetting SPICE USB: " + failureText(std::current_exception()));
    }
  }
  // Drops this object's share of the service, unlike the reset call above, which goes to the
  // service itself.
  _spiceUsbredir.reset();
  _isUsbReady = false;
  _moveThrottle.reset();
  _keys.clearPressed();
  try {
    // Takes the stream away from the renderer before the provider that delivered it is disposed.
    _videoRenderer->setSrcObject(nullptr);
  } catch (...) {
    logger().warn("RERUVOzovid: Error clearing renderer source: " + failureText(std::current_exception()));
  }
  logger().info("RERUVOzovid: Starting synchronous cleanup before dispose");
  if (_connectionService) {
    try {
      // The service comes in as a parameter so that the task uses nothing of this object, which
      // may be destroyed before disconnect finishes. The service itself must outlive the task.
      [](ReruvozovidConnectionService* service) -> toolkit::Task<void> {
        try {
          co_await service->disconnect();
          logger().debug("Connection service disconnected");
        } catch (const toolkit::Cancelled&) {
        } catch (...) {
          logger().warn("Error disconnecting: " + failureText(std::current_exception()));
        }
      }(_connectionService)
                       .detach();
    } catch (...) {
      logger().warn("RERUVOzovid: Error disconnecting: " + failureText(std::current_exception()));
    }
  }
  if (_streamProvider) {
    try {
      // Cleared before the provider is disposed, so that its closing is not reported to the page
      // as an error or a lost link.
      _streamProvider->onError = nullptr;
      _streamProvider->onDisconnect = nullptr;
      _streamProvider->dispose();
      logger().debug("WebRTC provider disposed");
    } catch (...) {
      logger().warn("RERUVOzovid: Error disposing webrtc provider: " + failureText(std::current_exception()));
    }
  }
  logger().info("RERUVOzovid: Synchronous cleanup complete");
  logger().info("RERUVOzovid: Page disposal initiated");
  _disposed = true;
  // The renderer goes a moment later, after the pipeline has let go of it.
  auto renderer = _videoRenderer;
  // The task holds its own share of the renderer, which keeps it alive through the delay even when
  // this object has been destroyed.
  [](std::shared_ptr<webrtc::VideoRenderer> r) -> toolkit::Task<void> {
    co_await toolkit::delay(kRendererReleaseDelayMs);
    try {
      co_await r->dispose();
      logger().info("RERUVOzovid: Renderer disposed");
    } catch (...) {
      logger().warn("RERUVOzovid: Error disposing renderer: " + failureText(std::current_exception()));
    }
  }(renderer)
             .detach();
  endLifetime();
}

// ---- keys ----------------------------------------------------------------------

void ReruvozovidRemotePageContentState::toggleMenu() {
  _showMenu = !_showMenu;
  _rebuild();
  logger().info(std::string("RERUVOzovid: Floating menu ") + (_showMenu ? "shown" : "hidden"));
}

void ReruvozovidRemotePageContentState::_handleKeyEventInternal(const KeyEvent& event, const KeyboardState& state) {
  if (_disposed) return;
  // Hot-keys are tested before the data channel, so the menu opens with no channel too, and a
  // matched event is not passed on to the server. They go through the host's runCommand, the same
  // way as the menu entries.
  switch (KeyboardTranslator::hotKeyOf(event, state)) {
    case HotKey::toggleMenu:
      _host.runCommand(SessionCommand::toggleMenu);
      return;
    case HotKey::toggleRelativeMouse:
      _host.runCommand(SessionCommand::toggleRelativeMouse);
      logger().info(std::string("🎮 Relative mouse toggled via hotkey: ") + (_isRelativeMouseMode ? "ON" : "OFF"));
      return;
    case HotKey::none:
      break;
  }
  if (!_isDataChannelReady) {
    logger().warn("Data channel not ready, skipping keyboard event");
    return;
  }
  auto action = _keys.translate(event, state);
  if (!action) {
    // Having nothing to send is ordinary, for instance for some repeats. The debug line is kept
    // for a key that has no keysym and is not recorded as held.
    if (event.kind != KeyEventKind::repeat && !KeyboardTranslator::getKeysym(event, state) &&
        !_keys.pressedKeysyms.count(event.logicalKey))
      logger().debug("Key without a keysym: nothing sent");
    return;
  }
  // Sent before its log line is written: the line's write to the log is
  // no part of the key's way to the server.
  bool sent = _streamProvider && _streamProvider->sendKeyboardEventWithLockState(action->down, action->keysym, nowMs(),
                                                                                  action->capsLock, action->numLock);
  // Which key it was stays out of the log for anything that types text.
  logger().info(std::string(action->down ? "Key DOWN: " : "Key UP: ") + KeyboardTranslator::describe(action->keysym) +
                ", capsLock=" + std::to_string(action->capsLock) + ", numLock=" + std::to_string(action->numLock));
  if (!_streamProvider) return;
  // Counts the events the provider accepted; a failed one is logged and not repeated.
  if (sent) ++_keysSent;
  else logger().error("Failed to send keyboard event: " + KeyboardTranslator::describe(action->keysym));
}

void ReruvozovidRemotePageContentState::_onFocusChanged(bool hasFocus) {
  if (_disposed) return;
  if (hasFocus) {
    logger().debug("Focus gained");
    return;
  }
  // Once the focus is elsewhere, the releases of keys held now go to another window. Without this
  // command they would stay down on the remote desktop.
  logger().info("🔒 Focus lost, releasing all keys");
  try {
    if (_streamProvider) _streamProvider->sendReleaseAllKeys();
  } catch (...) {
    logger().error("Failed to send release_all_keys command", std::current_exception());
  }
}

// ---- pointer -------------------------------------------------------------------

std::optional<WindowMath> ReruvozovidRemotePageContentState::_calculateWindowMathRealtime() {
  // Worked out anew for each event, so a resized window or a changed video size takes effect with
  // the next one. Without a video box there is no result, and callers must cope with that.
  auto box = _host.videoBoxSize();
  if (!box) return std::nullopt;
  return calculateWindowMath(_videoRenderer->videoWidth(), _videoRenderer->videoHeight(), box->first, box->second);
}

void ReruvozovidRemotePageContentState::_updateRemoteCursorPosition(double x, double y) {
  if (_streamProvider) _streamProvider->remoteCursor().updatePosition(x, y);
}

// Sends an absolute position with the whole button mask and no scroll. It is not throttled,
// because it carries presses and releases, and losing one would leave a button in the wrong state.
void ReruvozovidRemotePageContentState::_sendMouseEvent(double x, double y) {
  if (!_isDataChannelReady) {
    logger().warn("Data channel not ready, skipping mouse event");
    return;
  }
  auto math = _calculateWindowMathRealtime();
  int sx = clientToServerX(math, x), sy = clientToServerY(math, y);
  std::string where = std::to_string(sx) + ", " + std::to_string(sy) + "), buttons=" + std::to_string(_buttonMask);
  if (_buttonMask != 0) logger().info("Sending mouse event: pos=(" + where + ", scroll=0");
  if (!_streamProvider) return;
  bool sent = _streamProvider->sendMouseEvent(sx, sy, _buttonMask, 0);
  if (!sent && _buttonMask != 0) logger().error("Failed to send mouse event: pos=(" + where + ", scroll=0");
}

// For plain moves, which may be skipped: a position is absolute, so the next admitted move makes
// up for those dropped. The result of each send goes back to the throttle, which can lengthen its
// interval after failures.
void ReruvozovidRemotePageContentState::_sendMouseMoveThrottled(double x, double y) {
  if (!_isDataChannelReady || !_streamProvider) return;
  if (!_moveThrottle.admit(nowMs())) return;
  auto math = _calculateWindowMathRealtime();
  bool sent = _streamProvider->sendMouseEvent(clientToServerX(math, x), clientToServerY(math, y), _buttonMask, 0);
  if (auto raised = _moveThrottle.report(sent))
    logger().debug("Network congestion detected, increasing throttle to " + std::to_string(*raised) + "ms");
}

void ReruvozovidRemotePageContentState::_handlePointerDown(const SessionPointerEvent& e) {
  if (_disposed) return;
  // In touch mode fingers are sent as touch points with ids of their own. Otherwise a finger acts
  // as a mouse button, and _activeTouchPointers counts how many are down.
  if (e.kind == PointerKind::touch && _isTouchMode) return _handleTouchDown(e);
  if (e.kind == PointerKind::touch) ++_activeTouchPointers;
  auto bit = remoteButtonFor(e.kind, e.buttons);
  if (bit) {
    // Added to the buttons already held: a mask of 1 and a new bit of 4 give 5, and the server
    // gets the whole mask.
    _buttonMask |= *bit;
  } else if (e.kind == PointerKind::mouse) {
    logger().warn("Unknown mouse button: " + std::to_string(e.buttons));
  } else if (e.kind == PointerKind::other) {
    logger().warn(" Unknown pointer device kind: other");
  }
  // Relative mode has no position to send, so the button change goes out with a movement of zero.
  if (e.kind == PointerKind::mouse && _isRelativeMouseMode) {
    if (_streamProvider) _streamProvider->sendRelativeMouseEvent(0, 0, _buttonMask);
    logger().info("Relative mouse button down: buttons=" + std::to_string(_buttonMask));
    return;
  }
  _updateRemoteCursorPosition(e.x, e.y);
  _sendMouseEvent(e.x, e.y);
}

void ReruvozovidRemotePageContentState::_handlePointerUp(const SessionPointerEvent& e) {
  if (_disposed) return;
  if (e.kind == PointerKind::touch && _isTouchMode) return _handleTouchUp(e);
  // A release without a counted press stays at 0 instead of going negative, which would spoil the
  // single-finger test in _handlePointerMove.
  if (e.kind == PointerKind::touch) _activeTouchPointers = std::clamp(_activeTouchPointers - 1, 0, 10);
  if (e.buttons == 0) {
    _buttonMask = 0;
    logger().info(" All buttons released");
  }
  logger().info(" Sending mouse release: state=" + std::to_string(_buttonMask));
  if (e.kind == PointerKind::mouse && _isRelativeMouseMode) {
    if (_streamProvider) _streamProvider->sendRelativeMouseEvent(0, 0, _buttonMask);
    logger().info("Relative mouse button up: buttons=" + std::to_string(_buttonMask));
    return;
  }
  _sendMouseEvent(e.x, e.y);
}

// A cancelled finger gets no ordinary release, so one is made up here. In touch mode the server
// gets an "up" for its id, and then the id is freed.
void ReruvozovidRemotePageContentState::_handlePointerCancel(const SessionPointerEvent& e) {
  if (_disposed || e.kind != PointerKind::touch) return;
  if (_isTouchMode) {
    if (auto id = _touches.idOf(e.pointerId)) {
      _sendTouchEvent("up", *id, e.x, e.y, 0);
      _touches.release(e.pointerId);
      logger().info("触摸点已取消: touchId=" + std::to_string(*id));
    }
    return;
  }
  _activeTouchPointers = std::clamp(_activeTouchPointers - 1, 0, 10);
  // The button is let go when the last finger is gone. Without the event sent here the server
  // would go on seeing it pressed.
  if (_activeTouchPointers == 0) {
    _buttonMask = 0;
    _sendMouseEvent(e.x, e.y);
  }
}

void ReruvozovidRemotePageContentState::_handlePointerMove(const SessionPointerEvent& e) {
  if (_disposed) return;
  if (e.kind == PointerKind::touch && _isTouchMode) return _handleTouchMove(e);
  if (e.kind == PointerKind::mouse && _isRelativeMouseMode) {
    // While the pointer is locked, movement arrives through the lock's motion stream. Sending it
    // from here as well would count it twice.
    if (!_isPointerLocked && _isDataChannelReady) _sendRelativeMouseEvent(roundHalfAway(e.dx), roundHalfAway(e.dy));
    return;
  }
  _updateRemoteCursorPosition(e.x, e.y);
  // A single finger drags the remote mouse. With two or more down, their moves shift the drawn
  // cursor but are not sent.
  if (e.kind == PointerKind::mouse || (e.kind == PointerKind::touch && _activeTouchPointers == 1))
    _sendMouseMoveThrottled(e.x, e.y);
}

void ReruvozovidRemotePageContentState::_handlePointerHover(const SessionPointerEvent& e) {
  if (_disposed) return;
  if (e.kind == PointerKind::mouse && _isRelativeMouseMode) {
    if (!_isPointerLocked) _sendRelativeMouseEvent(roundHalfAway(e.dx), roundHalfAway(e.dy));
    return;
  }
  _updateRemoteCursorPosition(e.x, e.y);
  _sendMouseMoveThrottled(e.x, e.y);
}

void ReruvozovidRemotePageContentState::_handlePointerSignal(const SessionPointerEvent& e, double scrollDeltaY) {
  if (_disposed) return;
  _updateRemoteCursorPosition(e.x, e.y);
  _handleWheelEvent(e, scrollDeltaY);
}

void ReruvozovidRemotePageContentState::_handleWheelEvent(const SessionPointerEvent& e, double deltaY) {
  auto math = _calculateWindowMathRealtime();
  int x = clientToServerX(math, e.x), y = clientToServerY(math, e.y);
  // Zero steps means there is nothing to scroll, so no message goes out. Otherwise the held
  // buttons go along in the mask, so scrolling during a drag does not release them.
  int steps = wheelSteps(deltaY);
  if (steps == 0) return;
  logger().debug("Wheel event: deltaY=" + oneDecimal(deltaY) + ", magnitude=" + oneDecimal(std::abs(deltaY)) +
                 ", value=" + std::to_string(steps) + ", " + (isTouchpadScroll(deltaY) ? "trackpad" : "mouse"));
  if (_streamProvider) _streamProvider->sendMouseEvent(x, y, _buttonMask, steps);
}

void ReruvozovidRemotePageContentState::_handleTouchDown(const SessionPointerEvent& e) {
  // No id is left once the limit is reached. The later moves and release of that finger find no id
  // either and are ignored, so the server sees nothing of it.
  auto id = _touches.allocate(e.pointerId);
  if (!id) {
    logger().warn("触摸点已达上限（10个）");
    return;
  }
  _sendTouchEvent("down", *id, e.x, e.y, e.pressure);
}

void ReruvozovidRemotePageContentState::_handleTouchMove(const SessionPointerEvent& e) {
  auto id = _touches.idOf(e.pointerId);
  if (!id) {
    logger().debug("触摸点没有触摸ID，跳过");
    return;
  }
  // Throttled per touch id, so one fast finger does not hold back the others. Down and up events
  // do not pass through this test.
  if (_touches.admitMove(*id, nowMs())) _sendTouchEvent("move", *id, e.x, e.y, e.pressure);
}

void ReruvozovidRemotePageContentState::_handleTouchUp(const SessionPointerEvent& e) {
  auto id = _touches.idOf(e.pointerId);
  if (!id) {
    logger().debug("触摸点没有触摸ID，跳过");
    return;
  }
  _sendTouchEvent("up", *id, e.x, e.y, 0);
  _touches.release(e.pointerId);
}

// Sends one touch event if it can be placed on the video. Without a known geometry, or with the
// point outside the picture, it is dropped.
void ReruvozovidRemotePageContentState::_sendTouchEvent(const std::string& type, int touchId, double x, double y,
                                                        double pressure) {
  if (!_isDataChannelReady) {
    logger().debug("数据通道未就绪，跳过触摸事件");
    return;
  }
  auto math = _calculateWindowMathRealtime();
  if (!math) {
    logger().debug("无法计算视频坐标转换参数");
    return;
  }
  auto point = touchCoordinates(*math, x, y);
  if (!point) {
    logger().debug("触摸点在视频区域外，跳过: pos=(" + oneDecimal(x) + ", " + oneDecimal(y) + ")");
    return;
  }
  if (!_streamProvider) return;
  if (!_streamProvider->sendTouchEvent(type, nowMs(), touchId, touchPressure(pressure), point->x, point->y))
    logger().error("发送触摸事件失败: type=" + type + ", touchId=" + std::to_string(touchId));
}

void ReruvozovidRemotePageContentState::_sendRelativeMouseEvent(int dx, int dy) {
  // Small movements can round to 0 and 0 and need no message. Button changes with zero movement
  // call the provider directly and so are not caught by this test.
  if (dx == 0 && dy == 0) return;
  if (!_streamProvider || !_streamProvider->sendRelativeMouseEvent(dx, dy, _buttonMask))
    logger().warn("⚠️ Failed to send relative mouse event: delta=(" + std::to_string(dx) + ", " + std::to_string(dy) +
                  ")");
}

// The mode flag changes first, so pointer events that come during the wait below already follow
// the new mode. The pointer lock is taken or released after the cursor change has finished.
toolkit::Task<void> ReruvozovidRemotePageContentState::_toggleRelativeMouse(bool on) {
  if (_disposed) co_return;
  _isRelativeMouseMode = on;
  _rebuild();
  logger().info(std::string("🎮 相对鼠标模式 ") + (on ? "开启" : "关闭"));
  if (!_streamProvider) co_return;
  _streamProvider->setCursorVisible(on);
  // The drawn cursor is on in absolute mode and off in relative mode; the second argument asks for
  // the native pointer to be hidden while relative mode is on.
  co_await _streamProvider->remoteCursor().setEnabled(!on, on);
  logger().info(on ? "Relative mode: enabling server-rendered cursor, hiding all DataChannel cursors"
                   : "Absolute mode: disabling server-rendered cursor, enabling DataChannel cursor");
  if (on) _startPointerLockSession();
  else _stopPointerLockSession();
}

// Locking is an improvement and not a condition of relative mode. If it fails, _isPointerLocked is
// not set, and the move and hover handlers go on sending the window's own deltas.
void ReruvozovidRemotePageContentState::_startPointerLockSession() {
  try {
    auto* lock = _host.pointerLock();
    if (!lock) throw pointer_lock::PointerLockError("no pointer-lock facility");
    lock->ensureInitialized();
    // Both listeners are in place before lock() is called, so neither the first motion nor an
    // early end of the lock is missed. When the lock ends by itself, the cleared flag gives the
    // deltas back to the window's handlers.
    _pointerLockSubscription = lock->motion().listen([this](const pointer_lock::Motion& m) {
      if (_isRelativeMouseMode && _isDataChannelReady && !_disposed)
        _sendRelativeMouseEvent(roundHalfAway(m.dx), roundHalfAway(m.dy));
    });
    _pointerLockEndSubscription = lock->ended().listen([this](const pointer_lock::LockEnded&) {
      _isPointerLocked = false;
      _rebuild();
    });
    lock->lock();
    _isPointerLocked = true;
    _rebuild();
    logger().info("🔒 Pointer lock activated (360° rotation enabled)");
  } catch (...) {
    // Removes listeners that were added before the failure; otherwise motion from the lock could
    // be sent on top of the window's deltas.
    _pointerLockSubscription.cancel();
    _pointerLockEndSubscription.cancel();
    logger().error("Failed to start pointer lock", std::current_exception());
  }
}

// The listeners go first, so our own unlock does not trigger the end-of-lock handler; the flag is
// cleared and the screen redrawn here instead.
void ReruvozovidRemotePageContentState::_stopPointerLockSession() {
  try {
    _pointerLockSubscription.cancel();
    _pointerLockEndSubscription.cancel();
    // The lock may have ended by itself already, or there may be no lock facility at all; in both
    // cases there is nothing to unlock.
    if (auto* lock = _host.pointerLock(); lock && lock->locked()) lock->unlock();
    _isPointerLocked = false;
    _rebuild();
    logger().info("🔓 Pointer lock deactivated");
  } catch (...) {
    logger().error("Failed to stop pointer lock", std::current_exception());
  }
}

}  // namespace orvik_webrtc
