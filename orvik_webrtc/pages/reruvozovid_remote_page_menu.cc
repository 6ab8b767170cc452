// What the control menu's entries do to the session: each flag changes
// inside a state change, so the screen and the menu are drawn anew.

#include <orvik_log/log_service.h>
#include <window_manager/window_manager.h>

#include "orvik_webrtc/pages/reruvozovid_remote_page_state.h"
#include "orvik_webrtc/providers/reruvozovid_provider.h"

namespace orvik_webrtc {

namespace {
orvik_log::LogService& logger() { return orvik_log::LogService::instance(); }
}  // namespace

ControlMenuFlags ReruvozovidRemotePageContentState::_controlMenuFlags() {
  ControlMenuFlags f;
  f.thinMode = _params.thinMode;
  f.enableDrives = _params.enableDrives;
  f.enableUsbRedirect = _params.enableUsbRedirect;
  f.isUsbReady = _isUsbReady;
  f.remoteCursorEnabled = _streamProvider && _streamProvider->remoteCursor().enabled();
  f.isRelativeMouseMode = _isRelativeMouseMode;
  f.isTouchMode = _isTouchMode;
  f.virtualKeyboardVisible = _virtualKeyboardVisible.value();
  return f;
}

void ReruvozovidRemotePageContentState::_hideMenu() {
  _showMenu = false;
  _rebuild();
  logger().info("Menu hidden (press Ctrl+Shift+S to show)");
}

void ReruvozovidRemotePageContentState::_toggleRemoteCursor() {
  if (!_streamProvider) return;
  auto& cursor = _streamProvider->remoteCursor();
  bool target = !cursor.enabled();
  // Not waited for, and the native pointer is not hidden: turning the
  // drawn cursor off while the native one is in use resets it.
  cursor.setEnabled(target, false).detach();
  logger().info(std::string("RERUVOzovid: Remote cursor ") + (target ? "enabled" : "disabled"));
  _rebuild();
}

void ReruvozovidRemotePageContentState::_toggleTouchMode() {
  _isTouchMode = !_isTouchMode;
  _rebuild();
  logger().info(_isTouchMode ? "Touch Mode: Enabled" : "Touch Mode: Disabled");
}

void ReruvozovidRemotePageContentState::_toggleVirtualKeyboard() {
  _virtualKeyboardVisible.setValue(!_virtualKeyboardVisible.value());
  _rebuild();
  logger().info(std::string("RERUVOzovid: Virtual keyboard ") +
                (_virtualKeyboardVisible.value() ? "shown" : "hidden"));
}

void ReruvozovidRemotePageContentState::_openFileManager() {
  _showFileManager = true;
  _rebuild();
  logger().info("File manager opened");
}

void ReruvozovidRemotePageContentState::_openUsbManager() {
  _showUsbManager = true;
  _rebuild();
  logger().info("USB manager opened");
}

void ReruvozovidRemotePageContentState::_toggleSecureKeyboard() {
  _showSecureKeyboard = !_showSecureKeyboard;
  _rebuild();
  logger().info(std::string("Secure keyboard ") + (_showSecureKeyboard ? "opened" : "closed"));
}

bool ReruvozovidRemotePageContentState::_sendSpecialKey(const std::string& combination) {
  const SpecialKey* key = findSpecialKey(combination);
  if (!key) {
    logger().warn("Unknown special key dropped");
    return false;
  }
  auto result = sendSpecialKey(*key, _isDataChannelReady, [this](const std::string& combo) {
    return _streamProvider && _streamProvider->sendCombinationKey(combo);
  });
  if (result.outcome == SpecialKeyOutcome::sent)
    logger().info(result.logLine);
  else
    logger().warn(result.logLine);
  return result.outcome == SpecialKeyOutcome::sent;
}

}  // namespace orvik_webrtc

namespace orvik_webrtc {

toolkit::Task<void> ReruvozovidRemotePageContentState::_toggleFullscreen(
    std::shared_ptr<window_manager::WindowManager> wm) {
  // The target comes from our own record, not from the window: the first
  // use always enters full screen, even over a window already full screen.
  bool current = _isFullscreen;
  logger().debug(std::string("Toggle fullscreen clicked, current state: ") + (current ? "true" : "false"));
  logger().debug("Using the desktop window manager for fullscreen");
  bool target = !current;
  logger().debug(std::string("Requesting fullscreen: ") + (target ? "true" : "false"));
  if (!wm) {
    logger().error("RERUVOzovid: Toggle fullscreen failed");
    co_return;
  }
  try {
    if (target) {
      co_await wm->setTitleBarStyle(window_manager::TitleBarStyle::hidden);
      co_await wm->setFullScreen(true);
    } else {
      co_await wm->setFullScreen(false);
      co_await wm->setTitleBarStyle(window_manager::TitleBarStyle::normal);
    }
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    // A step that already succeeded stays; our record keeps its old value.
    logger().error("RERUVOzovid: Toggle fullscreen failed", std::current_exception());
    co_return;
  }
  _isFullscreen = target;
  _rebuild();
  logger().info(std::string("RERUVOzovid: ") + (target ? "Entered" : "Exited") + " fullscreen mode (with titleBar " +
                (target ? "hidden" : "shown") + ")");
}

}  // namespace orvik_webrtc
