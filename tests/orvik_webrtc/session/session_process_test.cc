// The whole client started with a "reruvozovid://" link, as the SDK starts
// it for a session of kind "orvik" and as a user opens one: the launcher
// shows the session in its window, the devserver's picture in it with the
// server's cursor image as the window's pointer, keys and the mouse reach the
// devserver, the keep-alive ping goes out every 10 s, and a server error's
// dialog leaves the session with exit status 0.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/session_process.h"
#include "devserver_harness.h"
#include "screen_grab.h"
#include "xvfb.h"

// X11 last: its macros clash with C++ headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <glib.h>
#include <signal.h>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testsupport;
using sessionprocess::waitFor;

namespace {

devtest::DevServer* gServer = nullptr;
devtest::DevServer& server() { return *gServer; }

// One devserver for the suite, gone with it.
class SessionProcess : public testing::Test {
 protected:
  static void SetUpTestSuite() { gServer = new devtest::DevServer(); }
  static void TearDownTestSuite() {
    delete gServer;
    gServer = nullptr;
  }
};

std::vector<json> recorded(const std::string& channel) {
  json reply = server().ctl("GET", "/control/streaming/messages?channel=" + channel);
  std::vector<json> out;
  for (const auto& m : reply["messages"]) out.push_back(m);
  return out;
}

std::vector<std::string> inputs(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& m : recorded("data")) {
    auto j = json::parse(m.value("text", ""), nullptr, false);
    if (j.is_object() && j.value("type", "") == "input" && j.value("data", "").rfind(prefix, 0) == 0)
      out.push_back(j.value("data", ""));
  }
  return out;
}

bool dataChannelOpen() {
  for (const auto& m : recorded("session")) {
    auto j = json::parse(m.value("text", ""), nullptr, false);
    if (j.is_object() && j.value("type", "") == "answer") return true;
  }
  return false;
}

struct Running {
  explicit Running(const Xvfb& x) : x(x) {
    server().ctl("POST", "/control/streaming/reset");
    server().ctl("DELETE", "/control/streaming/messages");
    logPath = (home.dir / "runner.log").string();
    pid = spawn({std::string(ORVIK_APP_DIR) + "/desktop_runner", sessionprocess::sessionLink(server())}, home.env(x),
                logPath);
  }
  ~Running() {
    if (pid > 0 && waitExit(pid, 0) < 0) terminate(pid);
  }
  std::string log() { return readFile(logPath); }
  const Xvfb& x;
  sessionprocess::Profile home{server(), "orvik-session-"};
  std::string logPath;
  pid_t pid = -1;
};

// The window's pixels as the X server shows them, once the window lies
// wholly on the screen (it is resized and centred when the session starts).
bool pictureShows(const std::string& display, pid_t pid, X11Window& w, std::string& faults) {
  faults = "the window is not on the screen yet";
  bool found = false;
  for (auto& win : topLevelWindows(display, pid))
    if (win.mapped && win.width >= 800) {
      w = win;
      found = true;
    }
  if (!found || w.x < 0 || w.y < 0 || w.x + w.width > 1920 || w.y + w.height > 1080) return false;
  setenv("DISPLAY", display.c_str(), 1);
  Display* d = XOpenDisplay(display.c_str());
  unsigned long root = DefaultRootWindow(d);
  XCloseDisplay(d);
  ScreenGrab shot(root, w.x, w.y, w.width, w.height);
  if (!shot.ok()) {
    faults = "no grab";
    return false;
  }
  // The SMPTE bars of a 16:9 picture, fitted into the window.
  const double fw = 16, fh = 9;
  double scale = std::min(w.width / fw, w.height / fh);
  double x0 = (w.width - fw * scale) / 2, y0 = (w.height - fh * scale) / 2;
  struct Probe {
    const char* what;
    double fx, fy;
    Rgb want;
  };
  const Probe probes[] = {{"white bar", 1 / 14.0, 0.3, {255, 255, 255}}, {"yellow bar", 3 / 14.0, 0.3, {255, 255, 0}},
                          {"green bar", 7 / 14.0, 0.3, {0, 255, 0}},     {"red bar", 11 / 14.0, 0.3, {255, 0, 0}},
                          {"blue bar", 13 / 14.0, 0.3, {0, 0, 255}}};
  faults.clear();
  for (const auto& p : probes) {
    int px = static_cast<int>(x0 + p.fx * fw * scale), py = static_cast<int>(y0 + p.fy * fh * scale);
    if (auto r = near(shot.at(px, py), p.want, 24); !r) faults += std::string(p.what) + ": " + r.message() + "\n";
  }
  return faults.empty();
}

// A session dialog is drawn: its white box across the window's middle row
// (text covers little of it).
bool dialogShows(const std::string& display, const X11Window& w) {
  Display* d = XOpenDisplay(display.c_str());
  unsigned long root = DefaultRootWindow(d);
  XCloseDisplay(d);
  const int y = w.y + w.height / 2, x0 = w.x + w.width / 2 - 100;
  ScreenGrab row(root, x0, y, 200, 1);
  if (!row.ok()) return false;
  int white = 0;
  for (int x = 0; x < 200; ++x) white += near(row.at(x, 0), Rgb{255, 255, 255}, 8) ? 1 : 0;
  return white >= 150;
}

TEST_F(SessionProcess, ALinkOpensTheSessionWithThePictureAndInputReachesTheServer) {
  Xvfb x(1920, 1080);
  Running r(x);
  auto window = waitForWindowWhere(x.display(), r.pid, 30000, [](const X11Window& w) { return w.width >= 800; });
  ASSERT_TRUE(window) << r.log();
  ASSERT_TRUE(waitFor(dataChannelOpen, 30000)) << r.log();
  std::string faults = "(not judged)";
  ASSERT_TRUE(waitFor([&] { return pictureShows(x.display(), r.pid, *window, faults); }, 30000)) << faults << r.log();
  screenshot(x.display(), std::string(ORVIK_BUILD_DIR) + "/screenshots/session-process-live.png");

  Display* d = XOpenDisplay(x.display().c_str());
  ASSERT_NE(d, nullptr);
  // The pointer over the picture: its shape is the server's arrow (32 x 32,
  // hotspot at the tip), shown as the window's own cursor.
  XTestFakeMotionEvent(d, -1, window->x + window->width / 2, window->y + window->height / 2, CurrentTime);
  XSync(d, False);
  ASSERT_TRUE(waitFor(
      [&] {
        XFixesCursorImage* c = XFixesGetCursorImage(d);
        bool arrow = c && c->width == 32 && c->height == 32 && c->xhot == 0 && c->yhot == 0;
        if (c) XFree(c);
        return arrow;
      },
      10000))
      << "the server's cursor image is not the pointer";

  server().ctl("DELETE", "/control/streaming/messages");
  // The X server hands the focus change and the keys after it to the
  // client in order: nothing to wait for between them.
  XSetInputFocus(d, window->id, RevertToParent, CurrentTime);
  XSync(d, False);
  auto key = [&](KeySym sym, bool down) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down ? True : False, CurrentTime);
    XSync(d, False);
  };
  key(XK_Shift_L, true);
  key(XK_o, true);
  key(XK_o, false);
  key(XK_Shift_L, false);
  key(XK_k, true);
  key(XK_k, false);
  key(XK_Escape, true);
  key(XK_Escape, false);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  ASSERT_TRUE(waitFor([&] { return inputs("k").size() >= 8 && inputs("m,").size() >= 2; }, 5000)) << r.log();
  std::vector<std::string> keys;
  for (auto& k : inputs("k")) keys.push_back(k.substr(0, k.find(',', 3)));
  EXPECT_EQ(keys, (std::vector<std::string>{"kd,65505", "kd,79", "ku,79", "ku,65505", "kd,107", "ku,107", "kd,65307",
                                            "ku,65307"}));
  auto mice = inputs("m,");
  EXPECT_EQ(mice[mice.size() - 2].substr(mice[mice.size() - 2].rfind(',', mice[mice.size() - 2].size() - 3)), ",1,0");

  // Ctrl + Shift + M: relative mouse under the pointer lock; the mouse's own
  // motion goes out as deltas.
  key(XK_Control_L, true);
  key(XK_Shift_L, true);
  key(XK_m, true);
  key(XK_m, false);
  key(XK_Shift_L, false);
  key(XK_Control_L, false);
  ASSERT_TRUE(waitFor([&] { return r.log().find("Pointer lock activated") != std::string::npos; }, 5000)) << r.log();
  // Until the grab has taken, a motion is not yet relative: moved again at
  // each look.
  ASSERT_TRUE(waitFor(
      [&] {
        XTestFakeRelativeMotionEvent(d, 12, -7, CurrentTime);
        XSync(d, False);
        return !inputs("mr,").empty();
      },
      3000))
      << r.log();
  EXPECT_EQ(inputs("mr,")[0], "mr,12,-7,0,0");

  // Keep-alive: pings 10 s apart on the signalling link.
  std::vector<int64_t> pings;
  ASSERT_TRUE(waitFor(
      [&] {
        pings.clear();
        for (const auto& m : recorded("session")) {
          auto j = json::parse(m.value("text", ""), nullptr, false);
          if (j.is_object() && j.value("type", "") == "ping") pings.push_back(m.value("at", int64_t{0}));
        }
        return pings.size() >= 2;
      },
      25000))
      << "pings: " << pings.size();
  EXPECT_NEAR(static_cast<double>(pings[1] - pings[0]), 10000, 1500);
  XCloseDisplay(d);
  EXPECT_EQ(r.log().find("Uncaught"), std::string::npos) << r.log();
}

TEST_F(SessionProcess, AServerErrorShowsItsDialogAndExitEndsTheProcessWithZero) {
  Xvfb x(1920, 1080);
  Running r(x);
  auto window = waitForWindowWhere(x.display(), r.pid, 30000, [](const X11Window& w) { return w.width >= 800; });
  ASSERT_TRUE(window) << r.log();
  ASSERT_TRUE(waitFor(dataChannelOpen, 30000)) << r.log();
  std::string faults;
  ASSERT_TRUE(waitFor([&] { return pictureShows(x.display(), r.pid, *window, faults); }, 30000)) << faults;
  server().ctl("POST", "/control/streaming/sessions/current/send",
               json{{"message", {{"type", "error"}, {"message", "desktop is gone"}, {"code", "E42"}}}});
  ASSERT_TRUE(waitFor([&] { return r.log().find("Server error: desktop is gone (code: E42)") != std::string::npos; },
                      10000))
      << r.log();
  ASSERT_TRUE(waitFor([&] { return dialogShows(x.display(), *window); }, 10000));
  screenshot(x.display(), std::string(ORVIK_BUILD_DIR) + "/screenshots/session-process-server-error.png");
  // The dialog's one button has the focus: Enter leaves.
  Display* d = XOpenDisplay(x.display().c_str());
  XSetInputFocus(d, window->id, RevertToParent, CurrentTime);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Return), True, CurrentTime);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Return), False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  int status = waitExit(r.pid, 10000);
  r.pid = -1;
  EXPECT_EQ(status, 0) << r.log();
}

// The devserver's process, found by the scratch directory on its command line.
pid_t devserverPid() {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find("orvik-devserver") != std::string::npos && cmd.find(server().dir) != std::string::npos)
      return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

TEST_F(SessionProcess, AKilledServerShowsTheLinkLossDialogAndExitLeavesWithZero) {
  Xvfb x(1920, 1080);
  Running r(x);
  auto window = waitForWindowWhere(x.display(), r.pid, 30000, [](const X11Window& w) { return w.width >= 800; });
  ASSERT_TRUE(window) << r.log();
  std::string faults;
  ASSERT_TRUE(waitFor([&] { return pictureShows(x.display(), r.pid, *window, faults); }, 30000)) << faults;
  pid_t dev = devserverPid();
  ASSERT_GT(dev, 0);
  ::kill(dev, SIGKILL);
  ASSERT_TRUE(waitFor([&] { return r.log().find("RERUVOzovid Page: Handling disconnect: DisconnectReason.") !=
                                   std::string::npos; },
                      15000))
      << r.log();
  ASSERT_TRUE(waitFor([&] { return dialogShows(x.display(), *window); }, 10000));
  screenshot(x.display(), std::string(ORVIK_BUILD_DIR) + "/screenshots/session-process-link-loss.png");
  // Continue has the focus; Tab reaches Exit Program.
  Display* d = XOpenDisplay(x.display().c_str());
  XSetInputFocus(d, window->id, RevertToParent, CurrentTime);
  for (KeySym k : {XK_Tab, XK_Return}) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, CurrentTime);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), False, CurrentTime);
    XSync(d, False);
  }
  XCloseDisplay(d);
  int status = waitExit(r.pid, 10000);
  r.pid = -1;
  EXPECT_EQ(status, 0) << r.log();
  // The next test has a server again.
  delete gServer;
  gServer = new devtest::DevServer();
}

}  // namespace
