#pragma once
// What the X server itself says about a window and the pointer, asked over
// a connection of its own (not GTK's).

#include <string>
#include <vector>

namespace plugintest {

struct X11Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  int minWidth = 0, minHeight = 0;  // WM_NORMAL_HINTS, 0 when absent
  bool viewable = false;
};

X11Geometry x11Geometry(const std::string& display, unsigned long window);
std::string x11Title(const std::string& display, unsigned long window);  // _NET_WM_NAME
std::vector<std::string> x11NetWmState(const std::string& display, unsigned long window);
bool x11HasState(const std::string& display, unsigned long window, const std::string& state);
// _MOTIF_WM_HINTS asks for no decorations.
bool x11DecorationsOff(const std::string& display, unsigned long window);
unsigned long x11InputFocus(const std::string& display);
bool x11WindowExists(const std::string& display, unsigned long window);

// The pointer's current cursor shows no pixel at all.
bool x11CursorInvisible(const std::string& display);
// Moves the pointer through the XTest extension, as a mouse would.
void x11MovePointerBy(const std::string& display, int dx, int dy);
void x11MovePointerTo(const std::string& display, int x, int y);

}  // namespace plugintest

namespace plugintest {

// Announces an EWMH window manager on the display that claims the given
// _NET_SUPPORTED atoms but never acts on a request.
class SilentWindowManager {
 public:
  SilentWindowManager(const std::string& display, const std::vector<std::string>& supported);
  ~SilentWindowManager();
  SilentWindowManager(const SilentWindowManager&) = delete;
  SilentWindowManager& operator=(const SilentWindowManager&) = delete;

 private:
  void* _display = nullptr;
};

}  // namespace plugintest
