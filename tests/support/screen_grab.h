#pragma once
// What the X server shows on screen, read back through a connection of its
// own: the pixels a user would see, not GTK's buffers nor a video sink's
// last frame.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace testsupport {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

inline std::string text(Rgb c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// Every channel within tolerance.
inline ::testing::AssertionResult near(Rgb got, Rgb want, int tolerance = 40) {
  if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
      std::abs(got.b - want.b) <= tolerance)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << text(got) << " want " << text(want);
}

class ScreenGrab {
 public:
  // The widget's allocation, read from its top-level X window once the X
  // server has taken in everything GTK sent it. The widget must be mapped.
  explicit ScreenGrab(GtkWidget* widget);
  // A rectangle of an X window on $DISPLAY (the root window for a part of
  // the screen).
  ScreenGrab(unsigned long xWindow, int x, int y, int width, int height);
  ~ScreenGrab();
  ScreenGrab(const ScreenGrab&) = delete;
  ScreenGrab& operator=(const ScreenGrab&) = delete;

  bool ok() const { return _image != nullptr; }
  int width() const { return _width; }
  int height() const { return _height; }
  Rgb at(int x, int y) const;
  // A binary PPM, to look at a failure afterwards.
  bool savePpm(const std::string& path) const;

 private:
  void take(const char* display, unsigned long xWindow, int x, int y);
  void* _image = nullptr;  // XImage
  int _width = 0, _height = 0;
};

}  // namespace testsupport
