#pragma once
// Local pointer input to remote input, as plain code: the mapping of a view
// position over the letter-boxed video to a pixel of the remote frame, the
// adaptive move throttle, wheel steps, touch ids and touch coordinates, the
// rounding of relative deltas, and the button bookkeeping that turns the
// toolkit's per-button presses into pointer down, move and up.

#include <array>
#include <cstdint>
#include <map>
#include <optional>

namespace orvik_webrtc {

enum class PointerKind { mouse, touch, stylus, other };

// Buttons as a pointer event reports them: primary 1, secondary 2, middle 4,
// back 8, forward 16.
namespace PointerButton {
inline constexpr int primary = 1, secondary = 2, middle = 4, back = 8, forward = 16;
}

// The remote's mask: 1 left, 2 middle, 4 right.
namespace RemoteButton {
inline constexpr int left = 1, middle = 2, right = 4;
}

// Views to frame pixels: computed afresh for every event.
struct WindowMath {
  int frameW = 0, frameH = 0;
  double mouseMultiX = 1, mouseMultiY = 1;
  double mouseOffsetX = 0, mouseOffsetY = 0;
};

// None when the frame size truncates to 0 or the box has no size.
std::optional<WindowMath> calculateWindowMath(double frameWidth, double frameHeight, double boxWidth,
                                              double boxHeight);
// Frame pixels; 0 without a mapping. Clamped to the last pixel of the frame
// (width - 1, height - 1).
int clientToServerX(const std::optional<WindowMath>& math, double x);
int clientToServerY(const std::optional<WindowMath>& math, double y);

// Halves away from zero.
int roundHalfAway(double v);

// The remote bit a pointer down ORs in; none for a button the remote has no
// bit for (the mask then stays as it is).
std::optional<int> remoteButtonFor(PointerKind kind, int eventButtons);

// Wheel steps for a vertical scroll delta (positive scrolls down): 0 when
// nothing is sent.
int wheelSteps(double deltaY);
// A touchpad's scroll is told from a wheel's by its size: below one notch.
bool isTouchpadScroll(double deltaY);

class MoveThrottle {
 public:
  static constexpr int kMinMs = 8;
  static constexpr int kMaxMs = 50;

  // Whether a move at nowMs may go out; when it may, it counts as sent now.
  bool admit(int64_t nowMs);
  // What the provider answered for the move admitted last. Answers the new
  // throttle when refusals raised it.
  std::optional<int> report(bool accepted);
  void reset();

  int throttleMs() const { return _throttleMs; }
  int consecutiveFailures() const { return _consecutiveFailures; }
  std::optional<int64_t> lastMoveTime() const { return _lastMoveTime; }

 private:
  int _throttleMs = kMinMs;
  std::optional<int64_t> _lastMoveTime;
  int _consecutiveFailures = 0;
};

// Touch ids 0 to 9 for the fingers of touch mode, and their move pacing.
class TouchTable {
 public:
  static constexpr int kMaxTouches = 10;
  static constexpr int kMoveIntervalMs = 7;

  std::optional<int> allocate(int pointerId);
  std::optional<int> idOf(int pointerId) const;
  // Frees the pointer's id and forgets its last move; answers the id.
  std::optional<int> release(int pointerId);
  // A move of the touch id at nowMs may go out (and counts as sent).
  bool admitMove(int touchId, int64_t nowMs);

  const std::map<int, int>& touchIds() const { return _touchIds; }

 private:
  std::map<int, int> _touchIds;  // pointer id -> touch id
  std::map<int, int64_t> _lastMoveTimes;
};

// Normalised coordinates of a touch inside the displayed video; none
// outside it (edges included as inside).
struct TouchPoint {
  double x = 0, y = 0;
};
std::optional<TouchPoint> touchCoordinates(const WindowMath& math, double x, double y);
// The given pressure clamped to 0 .. 1 when above 0, else 0.5.
double touchPressure(double pressure);

// The toolkit reports each button on its own; the pointer handlers want a
// down when the first button goes down, moves while buttons change under a
// pointer that is down, and an up when the last one is released.
class ButtonTracker {
 public:
  enum class Phase { down, move, up };
  // X button numbers (1 left, 2 middle, 3 right, 8 back, 9 forward) to
  // pointer-event buttons.
  static int buttonsForXButton(int xButton);

  Phase press(int xButton);
  Phase release(int xButton);
  // Buttons held after the last press or release.
  int buttons() const { return _held; }
  void clear() { _held = 0; }

 private:
  int _held = 0;
};

}  // namespace orvik_webrtc
