#pragma once
// The screen-information service: look it up in the client view's registry
// with registry.service<screen_info::ScreenInfo>().
//
// It describes the display the client view is shown on (the default GDK
// display while the view is in no window). Sizes are logical pixels, the
// units the window-management service takes.

#include <stdexcept>
#include <string>

namespace screen_info {

struct ScreenInfoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The whole monitor, panels and docks included.
struct DisplayInfo {
  double width = 0;
  double height = 0;
};

class ScreenInfo {
 public:
  virtual ~ScreenInfo() = default;

  // The primary monitor. Where none is marked primary (Wayland never marks
  // one) the first monitor stands in. Throws ScreenInfoError when there is
  // no display or no monitor at all.
  virtual DisplayInfo primaryDisplay() const = 0;
};

}  // namespace screen_info
