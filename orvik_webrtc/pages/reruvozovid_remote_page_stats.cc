// The statistics window's side of the session state: its periodic refresh
// and what its buttons and the menu entry do; and the secure keyboard's close.

#include <orvik_log/log_service.h>

#include "orvik_webrtc/pages/reruvozovid_remote_page_state.h"

namespace orvik_webrtc {

namespace {
orvik_log::LogService& logger() { return orvik_log::LogService::instance(); }
}  // namespace

void ReruvozovidRemotePageContentState::_startStatsAutoRefresh() {
  _stopStatsAutoRefresh();
  _requestStatsOnce();
  _statsRefreshTimer.start(kStatsRefreshMs, [this] {
    if (!_showStats) {
      _stopStatsAutoRefresh();
      return;
    }
    // Window open but the channel down or the screen gone: wait for the next tick.
    if (_isDataChannelReady && alive() && !_disposed) _requestStatsOnce();
  });
  logger().info("Stats auto-refresh started (every 2 seconds)");
}

void ReruvozovidRemotePageContentState::_stopStatsAutoRefresh() {
  if (!_statsRefreshTimer.active()) return;
  _statsRefreshTimer.cancel();
  logger().info("⏹️ Stats auto-refresh stopped");
}

void ReruvozovidRemotePageContentState::_requestStatsOnce() {
  logger().debug(std::string("Requesting stats refresh - Data channel ready: ") +
                 (_isDataChannelReady ? "true" : "false"));
  if (_isDataChannelReady) {
    logger().debug("Requesting stats via WebRTC data channel...");
    if (_statsManager) _statsManager->requestStats();
  } else {
    logger().warn("Cannot request stats: Data channel not ready yet");
    _statsNotifier.setValue(std::nullopt);
  }
}

void ReruvozovidRemotePageContentState::_toggleStatsWindow() {
  _showStats = !_showStats;
  _rebuild();
  if (_showStats) {
    logger().info("Stats window opened, starting auto-refresh");
    _startStatsAutoRefresh();
  } else {
    logger().info("Stats window closed, stopping auto-refresh");
    _stopStatsAutoRefresh();
  }
}

void ReruvozovidRemotePageContentState::_onStatsRefreshClicked() {
  logger().info("User clicked refresh in stats window");
  _requestStatsOnce();
}

void ReruvozovidRemotePageContentState::_onStatsCloseClicked() {
  _showStats = false;
  _rebuild();
  _stopStatsAutoRefresh();
}

void ReruvozovidRemotePageContentState::_closeSecureKeyboard() {
  if (!_showSecureKeyboard) return;
  _showSecureKeyboard = false;
  logger().info("Secure keyboard closed");
  _rebuild();
}

}  // namespace orvik_webrtc
