// The whole client started with a "reruvozovid://" link, where the session
// goes wrong and where the window goes full screen: a streaming server that
// stops dead (SIGSTOP) is noticed within the silence limit and shows the
// link-loss dialog; an offer the WebRTC stack refuses shows the stream-error
// dialog; leaving from either ends the process with status 0 and leaves no
// process of the session behind. The control menu's full-screen entry puts
// the window into full screen and back, as the X server sees it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/session_process.h"
#include "devserver_harness.h"
#include "screen_grab.h"
#include "xvfb.h"

// X11 last: its macros clash with C++ headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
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

class SessionFailures : public testing::Test {
 protected:
  static void SetUpTestSuite() { gServer = new devtest::DevServer(); }
  static void TearDownTestSuite() {
    delete gServer;
    gServer = nullptr;
  }
  void SetUp() override {
    server().ctl("POST", "/control/streaming/reset");
    server().ctl("DELETE", "/control/streaming/messages");
  }
};

// The processes started with this HOME: the client and whatever it started.
std::set<pid_t> processesWithHome(const std::string& home) {
  std::set<pid_t> out;
  const std::string want = "HOME=" + home;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "environ");
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t at = 0; at < env.size();) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (env.compare(at, end - at, want) == 0) out.insert(static_cast<pid_t>(std::stol(name)));
      at = end + 1;
    }
  }
  return out;
}

// The client in a private profile that trusts the devserver's CA, with a
// short silence limit on its signalling sockets.
struct Client {
  Client(const Xvfb& x, std::vector<std::string> extraEnv = {}, const std::string& language = "en")
      : profile(server(), "orvik-failures-", language), dir(profile.dir) {
    std::vector<std::string> env = profile.env(x);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    logPath = (dir / "runner.log").string();
    pid = spawn({std::string(ORVIK_APP_DIR) + "/desktop_runner", sessionprocess::sessionLink(server())}, env, logPath);
  }
  ~Client() {
    if (pid > 0 && waitExit(pid, 0) < 0) terminate(pid);
    for (pid_t p : processesWithHome(dir.string())) ::kill(p, SIGKILL);
  }
  std::string log() const { return readFile(logPath); }
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
  size_t logCount(const std::string& text) const {
    std::string l = log();
    size_t n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }
  // Waits for the exit and for every process of the session to be gone.
  void expectCleanExit(int timeoutMs = 15000) {
    int status = waitExit(pid, timeoutMs);
    pid = -1;
    EXPECT_EQ(status, 0) << log();
    std::set<pid_t> left;
    EXPECT_TRUE(waitFor([&] { return (left = processesWithHome(dir.string())).empty(); }, 5000))
        << left.size() << " process(es) of the session outlived it";
  }

  sessionprocess::Profile profile;
  fs::path dir;
  std::string logPath;
  pid_t pid = -1;
};

// One X connection of the test's own.
struct X {
  explicit X(const Xvfb& x) : d(XOpenDisplay(x.display().c_str())) {}
  ~X() {
    if (d) XCloseDisplay(d);
  }
  void key(KeySym sym) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), True, CurrentTime);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), False, CurrentTime);
    XSync(d, False);
  }
  void click(int x, int y) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
  }
  void focus(unsigned long window) {
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XSync(d, False);
  }
  // The window's _NET_WM_STATE atoms by name.
  std::vector<std::string> netWmState(unsigned long window) {
    std::vector<std::string> out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long i = 0; i < count; ++i) {
        char* name = XGetAtomName(d, atoms[i]);
        out.emplace_back(name ? name : "");
        if (name) XFree(name);
      }
      XFree(data);
    }
    return out;
  }
  Display* d;
};

// The session window once it shows the devserver's bars in its centre (the
// fourth bar, green), wholly on the screen.
std::optional<X11Window> liveWindow(const Xvfb& x, pid_t pid) {
  std::optional<X11Window> found;
  bool ok = waitFor(
      [&] {
        for (auto& w : topLevelWindows(x.display(), pid)) {
          if (!w.mapped || w.width < 800 || w.x < 0 || w.y < 0 || w.x + w.width > 1920 || w.y + w.height > 1080)
            continue;
          setenv("DISPLAY", x.display().c_str(), 1);
          Display* d = XOpenDisplay(x.display().c_str());
          unsigned long root = DefaultRootWindow(d);
          XCloseDisplay(d);
          ScreenGrab shot(root, w.x, w.y, w.width, w.height);
          if (shot.ok() && near(shot.at(w.width / 2, w.height * 3 / 10), Rgb{0, 255, 0}, 24)) {
            found = w;
            return true;
          }
        }
        return false;
      },
      45000);
  return ok ? found : std::nullopt;
}

// A dialog lies over the window's centre: most probes there are the white of
// its card (the picture's centre is green).
bool dialogShown(const Xvfb& x, const X11Window& w) {
  setenv("DISPLAY", x.display().c_str(), 1);
  Display* d = XOpenDisplay(x.display().c_str());
  unsigned long root = DefaultRootWindow(d);
  XCloseDisplay(d);
  ScreenGrab shot(root, w.x, w.y, w.width, w.height);
  if (!shot.ok()) return false;
  int white = 0;
  const int cx = w.width / 2, cy = w.height / 2;
  for (auto [dx, dy] : {std::pair{0, 0}, {-150, 0}, {150, 0}, {0, -60}, {0, 60}, {-150, 60}, {150, -60}})
    if (near(shot.at(cx + dx, cy + dy), Rgb{255, 255, 255}, 16)) ++white;
  return white >= 4;
}

std::string screenshotPath(const std::string& name) {
  fs::create_directories(std::string(ORVIK_BUILD_DIR) + "/screenshots");
  return std::string(ORVIK_BUILD_DIR) + "/screenshots/session-process-" + name + ".png";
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

// Continues a stopped devserver whatever way the test ends.
struct Resume {
  pid_t pid;
  ~Resume() {
    if (pid > 0) ::kill(pid, SIGCONT);
  }
};

TEST_F(SessionFailures, AServerStoppedDeadShowsTheLinkLossDialogWithinTheSilenceLimit) {
  Xvfb x(1920, 1080);
  Client c(x, {"ORVIK_STREAM_LINK_SILENCE_MS=8000"});
  auto window = liveWindow(x, c.pid);
  ASSERT_TRUE(window) << c.log();

  // Frozen, its sockets and its peer stay open: nothing answers any more.
  Resume resume{devserverPid()};
  ASSERT_GT(resume.pid, 0);
  ASSERT_EQ(::kill(resume.pid, SIGSTOP), 0);
  auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return c.logHas("RERUVOzovid Page: Handling disconnect: DisconnectReason."); }, 30000))
      << c.log();
  auto noticed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
  // The limit, a ping interval of slack and the watch's own tick.
  EXPECT_LT(noticed.count(), 8000 + 2000 + 1000 + 2000) << "noticed after " << noticed.count() << " ms";
  EXPECT_TRUE(c.logHas("The server stopped answering: no reply to WebSocket pings for 8 s")) << c.log();
  ASSERT_TRUE(waitFor([&] { return dialogShown(x, *window); }, 10000)) << c.log();
  screenshot(x.display(), screenshotPath("stalled-server"));
  // The close that follows the error is a second report of the same loss.
  ASSERT_TRUE(waitFor([&] { return c.logHas("IO WebSocket connection closed"); }, 15000)) << c.log();
  // The page handles that report after the service has logged the close.
  const char* handling = "RERUVOzovid Page: Handling disconnect: DisconnectReason.";
  waitFor([&] { return c.logCount(handling) >= 2; }, 5000);
  EXPECT_EQ(c.logCount(handling), 2u) << c.log();

  // Continue has the focus; Tab reaches Exit Program.
  X input(x);
  input.focus(window->id);
  input.key(XK_Tab);
  input.key(XK_Return);
  c.expectCleanExit();

  ASSERT_EQ(::kill(resume.pid, SIGCONT), 0);
  resume.pid = -1;
  EXPECT_NO_THROW(server().ctl("GET", "/control/streaming")) << "the devserver runs on";
}

class RefusedOffer : public SessionFailures, public testing::WithParamInterface<std::string> {};

TEST_P(RefusedOffer, ShowsTheStreamErrorDialogAndExitLeavesWithZero) {
  // Accepted without an offer; the offer then sent lacks its ICE credentials.
  server().ctl("POST", "/control/streaming/session", json{{"action", "no_offer"}});
  Xvfb x(1920, 1080);
  Client c(x, {}, GetParam());
  ASSERT_TRUE(waitFor(
      [&] {
        auto sessions = server().ctl("GET", "/control/streaming/sessions");
        for (const auto& s : sessions["sessions"])
          if (s.value("phase", "") == "accepted") return true;
        return false;
      },
      30000))
      << c.log();
  auto window = waitForWindowWhere(x.display(), c.pid, 30000, [](const X11Window& w) { return w.width >= 800; });
  ASSERT_TRUE(window) << c.log();
  const std::string offer =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:video0\r\na=sendonly\r\n"
      "a=rtpmap:96 H264/90000\r\na=setup:actpass\r\n"
      "a=fingerprint:sha-256 "
      "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n";
  server().ctl("POST", "/control/streaming/sessions/current/send",
               json{{"message", {{"type", "offer"}, {"sdp", offer}}}});

  ASSERT_TRUE(waitFor([&] { return c.logHas("RERUVOzovid Page: Handling error: offerFailed"); }, 15000)) << c.log();
  // The server hears why no answer comes.
  ASSERT_TRUE(waitFor(
      [&] {
        auto s = server().ctl("GET", "/control/streaming/sessions/current");
        return s.dump().find("Failed to handle offer") != std::string::npos;
      },
      5000));
  // The window is centred on the screen once the session page shows.
  window = waitForWindowWhere(x.display(), c.pid, 10000,
                              [](const X11Window& w) { return w.width >= 800 && w.x > 0 && w.y > 0; });
  ASSERT_TRUE(window);
  ASSERT_TRUE(waitFor([&] { return dialogShown(x, *window); }, 10000)) << c.log();
  screenshot(x.display(), screenshotPath("offer-refused-" + GetParam()));
  EXPECT_EQ(c.logCount("RERUVOzovid Page: Handling error:"), 1u) << c.log();

  X input(x);
  input.focus(window->id);
  input.key(XK_Tab);
  input.key(XK_Return);
  c.expectCleanExit();
}

INSTANTIATE_TEST_SUITE_P(Languages, RefusedOffer, testing::Values("en", "zh"));

// The menu's panel lies over the white bar to the right of its button.
bool menuOpen(const Xvfb& x, int windowX, int windowY) {
  setenv("DISPLAY", x.display().c_str(), 1);
  Display* d = XOpenDisplay(x.display().c_str());
  unsigned long root = DefaultRootWindow(d);
  XCloseDisplay(d);
  ScreenGrab shot(root, windowX + 120, windowY + 220, 1, 1);
  return shot.ok() && !near(shot.at(0, 0), Rgb{255, 255, 255}, 40);
}

bool hasFullscreen(const std::vector<std::string>& state) {
  for (const auto& s : state)
    if (s == "_NET_WM_STATE_FULLSCREEN") return true;
  return false;
}

TEST_F(SessionFailures, TheMenuEntryTogglesFullScreenAsTheXServerSeesIt) {
  Xvfb x(1920, 1080);
  Client c(x);
  auto window = liveWindow(x, c.pid);
  ASSERT_TRUE(window) << c.log();
  const X11Window before = *window;
  X input(x);
  EXPECT_FALSE(hasFullscreen(input.netWmState(before.id)));

  // The control menu's round button sits at its start place (20, 100), 60
  // pixels wide, over the white bar; opened by a click, its panel covers the
  // bar beside it and its first entry, "Toggle Fullscreen", has the focus.
  // The button comes with full readiness, a little after the picture: a
  // click before it is a click on the remote desktop, and is made again.
  auto openMenu = [&](int windowX, int windowY) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      input.click(windowX + 50, windowY + 130);
      if (waitFor([&] { return menuOpen(x, windowX, windowY); }, 2000)) return true;
    }
    return false;
  };
  ASSERT_TRUE(openMenu(before.x, before.y));
  screenshot(x.display(), screenshotPath("menu-open"));
  input.key(XK_Return);
  ASSERT_TRUE(waitFor([&] { return c.logHas("RERUVOzovid: Entered fullscreen mode (with titleBar hidden)"); }, 10000))
      << c.log();
  std::optional<X11Window> full;
  ASSERT_TRUE(waitFor(
      [&] {
        for (auto& w : topLevelWindows(x.display(), c.pid))
          if (w.id == before.id && w.x == 0 && w.y == 0 && w.width == 1920 && w.height == 1080) full = w;
        return full && hasFullscreen(input.netWmState(before.id));
      },
      10000))
      << c.log();
  EXPECT_TRUE(full->wmDecorationsOff) << "the title bar is hidden in full screen";
  screenshot(x.display(), screenshotPath("fullscreen"));

  ASSERT_TRUE(openMenu(0, 0));
  input.key(XK_Return);
  ASSERT_TRUE(waitFor([&] { return c.logHas("RERUVOzovid: Exited fullscreen mode (with titleBar shown)"); }, 10000))
      << c.log();
  EXPECT_TRUE(waitFor(
      [&] {
        for (auto& w : topLevelWindows(x.display(), c.pid))
          if (w.id == before.id && w.x == before.x && w.y == before.y && w.width == before.width &&
              w.height == before.height && w.wmDecorationsOff == before.wmDecorationsOff)
            return !hasFullscreen(input.netWmState(before.id));
        return false;
      },
      10000))
      << "the window returns to its place, its size and its title bar";
}

}  // namespace
