#pragma once
// Test helpers for real windows: a private Xvfb server per test and a look at
// top-level windows through X11 itself (not through GTK).

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class Xvfb {
 public:
  // Starts "Xvfb -displayfd" with one screen of that size; throws on failure.
  Xvfb(int width = 1920, int height = 1080);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return _display; }  // ":N"

 private:
  pid_t _pid = -1;
  std::string _display;
};

struct X11Window {
  unsigned long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  int minWidth = 0, minHeight = 0;  // from WM_NORMAL_HINTS, 0 when not set
  std::string title;                // _NET_WM_NAME, else WM_NAME
  bool mapped = false;
  bool hasHeaderBarDecorations = false;  // client-side decorations (_GTK_FRAME_EXTENTS)
  bool wmDecorationsOff = false;         // _MOTIF_WM_HINTS asks the WM for no title bar
};

// Announces a window manager of that name on the display (the EWMH
// _NET_SUPPORTING_WM_CHECK window), without managing anything.
class FakeWindowManagerName {
 public:
  FakeWindowManagerName(const std::string& display, const std::string& name);
  ~FakeWindowManagerName();

 private:
  void* _display = nullptr;
};

// Mapped top-level windows whose _NET_WM_PID is pid.
std::vector<X11Window> topLevelWindows(const std::string& display, pid_t pid);

// Waits until pid has a mapped top-level window (up to timeoutMs).
std::optional<X11Window> waitForWindow(const std::string& display, pid_t pid, int timeoutMs);

// Waits until pred(window) holds for a mapped top-level window of pid.
template <class Pred>
std::optional<X11Window> waitForWindowWhere(const std::string& display, pid_t pid, int timeoutMs, Pred pred);

// For a test main: unless gtest only lists the tests (at build time, with no
// display), starts a private Xvfb of that size, points DISPLAY at it and
// initialises GTK and gtkmm on it. Keep the server for the whole run.
std::unique_ptr<Xvfb> startGtkOnPrivateDisplay(int& argc, char**& argv, int width, int height);

// Runs argv with extra environment entries; stdout+stderr go to logPath.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& logPath);
// Waits for the child to exit (up to timeoutMs); kills it with SIGKILL after. Returns exit status or -1.
int waitExit(pid_t pid, int timeoutMs);
void terminate(pid_t pid);
std::string readFile(const std::string& path);
// Saves a PNG of the whole screen, or of its top-left width × height when
// both are given (needs ImageMagick's import); false when unavailable.
bool screenshot(const std::string& display, const std::string& pngPath, int width = 0, int height = 0);

}  // namespace testsupport

#include <chrono>
#include <thread>
namespace testsupport {
template <class Pred>
std::optional<X11Window> waitForWindowWhere(const std::string& display, pid_t pid, int timeoutMs, Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::optional<X11Window> last;
  do {
    for (auto& w : topLevelWindows(display, pid))
      if (w.mapped && pred(w)) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}
}  // namespace testsupport
