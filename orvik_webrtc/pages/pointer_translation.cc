/*
 * Maps view positions over a letter-boxed video to remote frame pixels or to touch coordinates
 * from 0 to 1, and paces and classifies the input around that. A WindowMath carries scale and
 * offsets from calculateWindowMath to the two clientToServer functions and touchCoordinates.
 * MoveThrottle, TouchTable and ButtonTracker keep state between events: a throttle expects admit
 * before the matching report, and a touch id lives from allocate to release.
 */
#include "orvik_webrtc/pages/pointer_translation.h"

#include <algorithm>
#include <cmath>

namespace orvik_webrtc {

std::optional<WindowMath> calculateWindowMath(double frameWidth, double frameHeight, double boxWidth,
                                              double boxHeight) {
  int frameW = static_cast<int>(frameWidth), frameH = static_cast<int>(frameHeight);
  // Written as !(x > 0), the box tests also refuse NaN. A frame 0.9 wide truncates to 0 and gives
  // no mapping.
  if (frameW <= 0 || frameH <= 0 || !(boxWidth > 0) || !(boxHeight > 0)) return std::nullopt;
  // The smaller ratio fits the whole frame. 1920x1080 in a 1000x1000 box scales by 0.5208, leaving
  // bars of 218.75 above and below and a multiplier of 1.92.
  double scale = std::min(boxWidth / frameW, boxHeight / frameH);
  WindowMath m;
  m.frameW = frameW;
  m.frameH = frameH;
  m.mouseOffsetX = std::max(0.0, (boxWidth - frameW * scale) / 2);
  m.mouseOffsetY = std::max(0.0, (boxHeight - frameH * scale) / 2);
  m.mouseMultiX = frameW / (frameW * scale);
  m.mouseMultiY = frameH / (frameH * scale);
  return m;
}

int roundHalfAway(double v) { return static_cast<int>(std::lround(v)); }

namespace {
int toServer(double v, double offset, double multi, int size) {
  long r = std::lround((v - offset) * multi);
  // With those numbers y 500 becomes (500 - 218.75) * 1.92 = 540, while x 1000 becomes 1920 and is
  // clamped to 1919.
  return static_cast<int>(std::clamp<long>(r, 0, size - 1));
}
}  // namespace

int clientToServerX(const std::optional<WindowMath>& m, double x) {
  return m ? toServer(x, m->mouseOffsetX, m->mouseMultiX, m->frameW) : 0;
}

int clientToServerY(const std::optional<WindowMath>& m, double y) {
  return m ? toServer(y, m->mouseOffsetY, m->mouseMultiY, m->frameH) : 0;
}

std::optional<int> remoteButtonFor(PointerKind kind, int eventButtons) {
  switch (kind) {
    case PointerKind::mouse:
      // Compared whole, not bit by bit: primary and secondary together (3) match nothing.
      if (eventButtons == PointerButton::primary) return RemoteButton::left;
      if (eventButtons == PointerButton::secondary) return RemoteButton::right;
      if (eventButtons == PointerButton::middle) return RemoteButton::middle;
      return std::nullopt;
    case PointerKind::touch:
    case PointerKind::stylus:
      return RemoteButton::left;
    case PointerKind::other:
      return std::nullopt;
  }
  return std::nullopt;
}

bool isTouchpadScroll(double deltaY) { return std::abs(deltaY) < 20; }

int wheelSteps(double deltaY) {
  double magnitude = std::abs(deltaY);
  if (deltaY == 0 || !(magnitude > 0.1)) return 0;
  // A delta of 10 gives ceil(3.33) = 4 steps and 19 is capped at 5, while a wheel delta of 120
  // gives 6.
  int steps = isTouchpadScroll(deltaY) ? std::clamp(static_cast<int>(std::ceil(magnitude / 3)), 1, 5)
                                       : std::clamp(static_cast<int>(std::ceil(magnitude / 20)), 1, 10);
  return deltaY > 0 ? steps : -steps;
}

bool MoveThrottle::admit(int64_t nowMs) {
  if (_lastMoveTime && nowMs - *_lastMoveTime < _throttleMs) return false;
  _lastMoveTime = nowMs;
  return true;
}

std::optional<int> MoveThrottle::report(bool accepted) {
  if (accepted) {
    _consecutiveFailures = 0;
    if (_throttleMs > kMinMs) _throttleMs = std::max(kMinMs, _throttleMs - 1);
    return std::nullopt;
  }
  ++_consecutiveFailures;
  if (_consecutiveFailures >= 3 && _throttleMs < kMaxMs) {
    // Each third refusal in a row raises the interval by half: 8, 12, 18, 27, 40, then 50.
    // Accepted moves bring it back only 1 ms at a time.
    _throttleMs = std::clamp(static_cast<int>(_throttleMs * 1.5), kMinMs, kMaxMs);
    _consecutiveFailures = 0;
    return _throttleMs;
  }
  return std::nullopt;
}

void MoveThrottle::reset() {
  _throttleMs = kMinMs;
  _lastMoveTime.reset();
  _consecutiveFailures = 0;
}

std::optional<int> TouchTable::allocate(int pointerId) {
  if (auto it = _touchIds.find(pointerId); it != _touchIds.end()) return it->second;
  std::array<bool, kMaxTouches> taken{};
  for (const auto& [pointer, id] : _touchIds) taken[id] = true;
  // The lowest free id wins, so an id released earlier is handed out again.
  for (int id = 0; id < kMaxTouches; ++id) {
    if (!taken[id]) {
      _touchIds[pointerId] = id;
      return id;
    }
  }
  return std::nullopt;
}

std::optional<int> TouchTable::idOf(int pointerId) const {
  auto it = _touchIds.find(pointerId);
  if (it == _touchIds.end()) return std::nullopt;
  return it->second;
}

std::optional<int> TouchTable::release(int pointerId) {
  auto it = _touchIds.find(pointerId);
  if (it == _touchIds.end()) return std::nullopt;
  int id = it->second;
  _touchIds.erase(it);
  // Ids are reused, so a leftover time would hold back the first move of the next finger.
  _lastMoveTimes.erase(id);
  return id;
}

bool TouchTable::admitMove(int touchId, int64_t nowMs) {
  auto it = _lastMoveTimes.find(touchId);
  // Exactly 7 ms is still too soon: after a move at 100, 107 is refused and 108 admitted.
  if (it != _lastMoveTimes.end() && nowMs - it->second <= kMoveIntervalMs) return false;
  _lastMoveTimes[touchId] = nowMs;
  return true;
}

std::optional<TouchPoint> touchCoordinates(const WindowMath& m, double x, double y) {
  // Dividing by the multiplier gives the displayed size back: 1920 / 1.92 = 1000.
  double x1 = m.mouseOffsetX + m.frameW / m.mouseMultiX;
  double y1 = m.mouseOffsetY + m.frameH / m.mouseMultiY;
  // The edges are inside; the span's own rounding must not push them out.
  constexpr double e = 1e-6;
  if (x < m.mouseOffsetX - e || x > x1 + e || y < m.mouseOffsetY - e || y > y1 + e) return std::nullopt;
  double px = std::clamp((x - m.mouseOffsetX) * m.mouseMultiX, 0.0, static_cast<double>(m.frameW));
  double py = std::clamp((y - m.mouseOffsetY) * m.mouseMultiY, 0.0, static_cast<double>(m.frameH));
  return TouchPoint{std::clamp(px / m.frameW, 0.0, 1.0), std::clamp(py / m.frameH, 0.0, 1.0)};
}

double touchPressure(double pressure) { return pressure > 0 ? std::clamp(pressure, 0.0, 1.0) : 0.5; }

int ButtonTracker::buttonsForXButton(int xButton) {
  switch (xButton) {
    case 1: return PointerButton::primary;
    case 2: return PointerButton::middle;
    case 3: return PointerButton::secondary;
    case 8: return PointerButton::back;
    case 9: return PointerButton::forward;
    default: return 0;
  }
}

ButtonTracker::Phase ButtonTracker::press(int xButton) {
  // Read before the new bit is set, since the phase depends on what was held before.
  bool wasDown = _held != 0;
  _held |= buttonsForXButton(xButton);
  return wasDown ? Phase::move : Phase::down;
}

ButtonTracker::Phase ButtonTracker::release(int xButton) {
  _held &= ~buttonsForXButton(xButton);
  return _held ? Phase::move : Phase::up;
}

}  // namespace orvik_webrtc
