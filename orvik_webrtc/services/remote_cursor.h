#pragma once
// The server's mouse cursor: PNG images with a hotspot and a serial that
// arrive on the data channel. Shown preferably as the window's native cursor
// (NativeSystemCursor), otherwise drawn by the session screen at (x, y) with
// size width x height. When no image arrives within 10 s of the engine's
// peer connection, the cursor switches itself off and the local pointer stays.

#include <toolkit/change_notifier.h>
#include <toolkit/lifetime.h>
#include <toolkit/task.h>
#include <toolkit/timer.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvik_webrtc {

class RemoteCursor : public toolkit::ChangeNotifier, public toolkit::Lifetime {
 public:
  static constexpr unsigned kNoDataTimeoutMs = 10000;

  RemoteCursor() = default;
  ~RemoteCursor() override;

  bool enabled() const { return _enabled; }
  bool shown() const { return _shown; }
  bool visible() const { return _shown && _enabled; }
  bool usingSystemCursor() const { return _usingSystemCursor; }
  bool systemCursorAllowed() const { return _systemCursorAllowed; }
  bool hasReceivedData() const { return _hasReceivedData; }
  bool initializing() const { return _initializing; }
  const std::optional<std::vector<uint8_t>>& pngData() const { return _pngData; }
  int64_t serial() const { return _serial; }
  double hotspotX() const { return _hotspotX; }
  double hotspotY() const { return _hotspotY; }
  double width() const { return _width; }
  double height() const { return _height; }
  double x() const { return _x; }
  double y() const { return _y; }
  bool noDataTimerActive() const { return _noDataTimer.active(); }

  void startTimeoutDetection();
  toolkit::Task<void> updateCursor(std::vector<uint8_t> pngData, int64_t serial, double hotspotX, double hotspotY,
                                   double width, double height);
  toolkit::Task<void> hide();
  toolkit::Task<void> setEnabled(bool enabled, bool hideSystemCursor = false);
  void updatePosition(double x, double y);
  void dispose();
  std::string toString() const;

 private:
  // Steps 4 and 5 of an image: native cursor first, drawn when that fails.
  toolkit::Task<void> _apply();
  void _notify();

  bool _enabled = true;
  bool _shown = false;
  bool _usingSystemCursor = false;
  bool _systemCursorAllowed = true;
  bool _hasReceivedData = false;
  bool _initializing = true;
  std::optional<std::vector<uint8_t>> _pngData;
  int64_t _serial = 0;
  double _hotspotX = 0, _hotspotY = 0, _width = 0, _height = 0, _x = 0, _y = 0;
  toolkit::Timer _noDataTimer;
  bool _disposed = false;
};

}  // namespace orvik_webrtc
