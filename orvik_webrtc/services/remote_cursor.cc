/*
 * Keeps the latest remote cursor image and decides who shows it. updateCursor stores an image and
 * hands it to _apply, which tries the native cursor and falls back to _shown, the sign for the
 * screen to draw it. Once the native way has failed, _systemCursorAllowed stays false for this
 * object. Listeners are told of changes until dispose().
 */
#include "orvik_webrtc/services/remote_cursor.h"

#include <toolkit/debug_print.h>

#include <cmath>
#include <sstream>

#include "orvik_webrtc/services/native_system_cursor_io.h"

namespace orvik_webrtc {
namespace {

// Numbers as the log shows them: integral values with one decimal.
std::string num(double v) {
  std::ostringstream s;
  // The bound keeps the cast within long long's range. 3 gives "3.0", 2.5 gives "2.5".
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
    s << static_cast<long long>(v) << ".0";
  } else {
    s << v;
  }
  return s.str();
}

}  // namespace

RemoteCursor::~RemoteCursor() { _noDataTimer.cancel(); }

void RemoteCursor::_notify() {
  if (!_disposed) notifyListeners();
}

void RemoteCursor::startTimeoutDetection() {
  // A second call restarts the full waiting time.
  _noDataTimer.cancel();
  if (_initializing) toolkit::debugPrint("RemoteCursor: 初始化中，等待远程光标数据...");
  _noDataTimer.start(kNoDataTimeoutMs, [this] {
    if (_hasReceivedData || !_enabled) return;
    toolkit::debugPrint("⚠️ RemoteCursor: 超时未收到光标数据，回退到系统默认光标");
    // The reset is asked for here because setEnabled(false) resets only a native cursor already in
    // use, and no image has come yet.
    if (_systemCursorAllowed) NativeSystemCursor::resetToDefault().detach();
    _initializing = false;
    setEnabled(false).detach();
  });
}

toolkit::Task<void> RemoteCursor::updateCursor(std::vector<uint8_t> pngData, int64_t serial, double hotspotX,
                                               double hotspotY, double width, double height) {
  // The serial starts at 0, so the test for a held image lets a first image with serial 0 through.
  if (serial == _serial && _pngData) co_return;
  _pngData = std::move(pngData);
  _hotspotX = hotspotX;
  _hotspotY = hotspotY;
  _width = width;
  _height = height;
  _serial = serial;
  if (!_hasReceivedData) {
    _hasReceivedData = true;
    _initializing = false;
    _noDataTimer.cancel();
  }
  co_await _apply();
}

toolkit::Task<void> RemoteCursor::_apply() {
  if (_systemCursorAllowed && _enabled && _pngData) {
    toolkit::debugPrint("RemoteCursor: 尝试使用系统级光标（仅桌面/Web平台）");
    bool ok = co_await NativeSystemCursor::setCustomCursor(*_pngData, static_cast<int>(_hotspotX),
                                                           static_cast<int>(_hotspotY), static_cast<int>(_width),
                                                           static_cast<int>(_height));
    if (ok) {
      _usingSystemCursor = true;
      // Native and drawn cursor exclude each other; otherwise two pointers would be visible.
      _shown = false;
      co_await NativeSystemCursor::showCursor();
      _notify();
      co_return;
    }
    _systemCursorAllowed = false;
    _usingSystemCursor = false;
  }
  if (_enabled) _shown = true;
  _notify();
}

toolkit::Task<void> RemoteCursor::hide() {
  // Hiding keeps _usingSystemCursor set, so that a later disable or dispose still restores the
  // default pointer.
  if (!_shown && !_usingSystemCursor) co_return;
  _shown = false;
  if (_usingSystemCursor) co_await NativeSystemCursor::hideCursor();
  _notify();
}

toolkit::Task<void> RemoteCursor::setEnabled(bool enabled, bool hideSystemCursor) {
  if (_enabled == enabled) co_return;
  _enabled = enabled;
  if (enabled) {
    if (_pngData && _systemCursorAllowed) co_await _apply();
  } else {
    _shown = false;
    if (_usingSystemCursor) {
      if (hideSystemCursor) co_await NativeSystemCursor::hideCursor();
      else co_await NativeSystemCursor::resetToDefault();
      _usingSystemCursor = false;
    }
  }
  _notify();
}

void RemoteCursor::updatePosition(double x, double y) {
  // The position is the image's top left corner: a pointer at x = 100 with hotspot 4 gives 96.
  // Moves under half a pixel on both axes are dropped.
  double nx = x - _hotspotX, ny = y - _hotspotY;
  if (std::fabs(nx - _x) < 0.5 && std::fabs(ny - _y) < 0.5) return;
  _x = nx;
  _y = ny;
  // The platform moves a native cursor itself, so listeners need no redraw.
  if (_enabled && !_usingSystemCursor) _notify();
}

void RemoteCursor::dispose() {
  _noDataTimer.cancel();
  _pngData.reset();
  _shown = false;
  if (_usingSystemCursor) {
    NativeSystemCursor::resetToDefault().detach();
    _usingSystemCursor = false;
  }
  _disposed = true;
}

std::string RemoteCursor::toString() const {
  return std::string("RemoteCursor(visible: ") + (visible() ? "true" : "false") + ", pos: (" + num(_x) + ", " +
         num(_y) + "), size: (" + num(_width) + " x " + num(_height) + "), hotspot: (" + num(_hotspotX) + ", " +
         num(_hotspotY) + "), serial: " + std::to_string(_serial) + ")";
}

}  // namespace orvik_webrtc
