// Key to server in the whole client: desktop_runner opens a session on the
// devserver from a "reruvozovid://" link on a private Xvfb, and this program
// drives it through XTest from a connection of its own.
//   keys   a key press or release handed to the X server (XTestFakeKeyEvent)
//          -> the devserver's record of its "kd"/"ku" input message
//   soft   a button press or release on a key of the soft keyboard, opened
//          from the floating menu -> the same record
// Both ends read g_get_real_time() (CLOCK_REALTIME in microseconds): the
// record's "atUs" is stamped on the devserver's main loop when webrtcbin
// hands it the message. Events go out 10 ms apart (a key each 20 ms), on
// absolute deadlines, so that none waits behind another.
//
// In the same run, before each session, bench/streaming's program measures
// its bare webrtcbin data-channel send (and the engine's own) at the same
// pace of one message each 10 ms; the ratios compare each round's key
// figures with that round's bare send.
//
// The devserver streams its default 640 x 360 at 30 fps to both, as in
// bench/streaming's figures.
//
//   session_input_bench [-n key presses per kind, 500] [-r rounds, 3]
//                       [--keep-shots DIR] [--trace] [--video WxH]
//                       [--no-window-manager]
// --video streams the client's session at that size instead (30 fps); the
// bare send stays at 640 x 360. At the window's own size the X server
// composites the picture without scaling it.
// --trace preloads input_trace.c into the client and prints where each
// kind's time goes: to the X event, to GDK's dispatch, to the send, to the
// server; with the window's drawing in the client and the X server's round
// trip right after each event (which paces the events less evenly).
// --no-window-manager: the X server announces no window manager (see
// announceWindowManager).

#include <glib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devserver_harness.h"
#include "orvik_webrtc/widgets/control_menu_model.h"
#include "orvik_webrtc/widgets/menu_dock.h"
#include "orvik_webrtc/widgets/soft_keyboard_layout.h"
#include "tests/orvik_webrtc/support/session_process.h"
#include "xvfb.h"

// X11 last: its macros clash with C++ headers.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kScreenWidth = 1920, kScreenHeight = 1080;
constexpr int64_t kEventGapUs = 10000;

int64_t wallUs() { return g_get_real_time(); }

// The running client's log, shown with a failure.
std::string (*gClientLog)() = nullptr;

// Thrown, so that the client, the devserver and the X server are ended on
// the way out.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what) {
  if (gClientLog) {
    std::string log = gClientLog();
    std::fprintf(stderr, "the client's log ends:\n%s\n", log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
  }
  throw Failure(what);
}

template <class Pred>
bool waitFor(Pred pred, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// Absolute deadlines on the monotonic clock from one start, so that a late
// wake-up does not push every later event back.
class Pacer {
 public:
  Pacer() : _start(std::chrono::steady_clock::now()) {}
  void waitUntil(int64_t offsetUs) {
    auto at = _start + std::chrono::microseconds(offsetUs);
    timespec ts{};
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }

 private:
  std::chrono::steady_clock::time_point _start;
};

// A private X server on one of the displays set aside for benchmarks.
class BenchDisplay {
 public:
  BenchDisplay() {
    for (int n = 220; n <= 229; ++n) {
      if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      std::string name = ":" + std::to_string(n);
      pid_t pid = fork();
      if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::string screen = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
        execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
               static_cast<char*>(nullptr));
        _exit(127);
      }
      bool up = waitFor(
          [&] {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) return true;  // lost the race for this number
            Display* d = XOpenDisplay(name.c_str());
            if (!d) return false;
            XCloseDisplay(d);
            _pid = pid;
            return true;
          },
          10000);
      if (up && _pid == pid) {
        display = name;
        return;
      }
      if (!up) ::kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    }
    fail("no free display among :220 to :229");
  }
  ~BenchDisplay() {
    if (_pid > 0) {
      ::kill(_pid, SIGTERM);
      waitpid(_pid, nullptr, 0);
    }
  }
  std::string display;

 private:
  pid_t _pid = -1;
};

// Every desktop has a window manager, and while none has come GDK asks the
// X server whether one has, with a round trip, on each key and click before
// GTK sees it. The bench's X server announces one as window managers do (a
// check window named on the root) with no hints supported, so that GDK
// makes the choices it makes with none.
void announceWindowManager(Display* d) {
  Window root = DefaultRootWindow(d);
  Window check = XCreateSimpleWindow(d, root, -10, -10, 1, 1, 0, 0, 0);
  Atom checkAtom = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom supported = XInternAtom(d, "_NET_SUPPORTED", False);
  Atom name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  auto* window = reinterpret_cast<unsigned char*>(&check);
  XChangeProperty(d, check, checkAtom, XA_WINDOW, 32, PropModeReplace, window, 1);
  XChangeProperty(d, check, name, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>("bench"), 5);
  XChangeProperty(d, root, checkAtom, XA_WINDOW, 32, PropModeReplace, window, 1);
  XChangeProperty(d, root, supported, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&checkAtom), 1);
  XSync(d, False);
}

// ---- figures --------------------------------------------------------------

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
  size_t n = 0;
};

Percentiles percentiles(std::vector<double> v) {
  Percentiles p;
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
  p.p50 = at(0.5);
  p.p99 = at(0.99);
  p.max = v.back();
  p.n = v.size();
  return p;
}

std::string text(const Percentiles& p) {
  if (!p.n) return "-";
  char buf[128];
  std::snprintf(buf, sizeof buf, "p50 %5.2f  p99 %5.2f  max %6.2f ms (n=%zu)", p.p50, p.p99, p.max, p.n);
  return buf;
}

// One event handed to the X server: what the server must record for it.
struct Sent {
  int64_t atUs;
  bool down;
  unsigned keysym;
};

// The key events the devserver recorded, in order: down, keysym, arrival.
struct Arrival {
  bool down;
  unsigned keysym;
  int64_t atUs;
};

std::vector<Arrival> recordedKeys(devtest::DevServer& server) {
  std::vector<Arrival> out;
  json reply = server.ctl("GET", "/control/streaming/messages?channel=data");
  for (const auto& m : reply["messages"]) {
    auto j = json::parse(m.value("text", ""), nullptr, false);
    if (!j.is_object() || j.value("type", "") != "input") continue;
    std::string d = j.value("data", "");
    if (d.rfind("kd,", 0) != 0 && d.rfind("ku,", 0) != 0) continue;
    out.push_back({d[1] == 'd', static_cast<unsigned>(std::strtoul(d.c_str() + 3, nullptr, 10)),
                   m.value("atUs", int64_t{0})});
  }
  return out;
}

// Each sent event against the next record that matches it; an event without
// one is counted as lost, a record without an event as stray.
struct Matched {
  std::vector<double> down, up;
  size_t lost = 0, stray = 0;
  std::vector<Sent> sent;
  std::vector<int64_t> arrivedUs;  // per sent event, 0 when lost
  std::vector<double> roundTrips;  // --trace: the X server's answer after each event
};

Matched match(const std::vector<Sent>& sent, const std::vector<Arrival>& got) {
  Matched m;
  m.sent = sent;
  m.arrivedUs.assign(sent.size(), 0);
  size_t g = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    const auto& s = sent[i];
    size_t k = g;
    while (k < got.size() && (got[k].down != s.down || got[k].keysym != s.keysym)) ++k;
    if (k == got.size()) {
      ++m.lost;
      continue;
    }
    m.arrivedUs[i] = got[k].atUs;
    m.stray += k - g;
    (s.down ? m.down : m.up).push_back(static_cast<double>(got[k].atUs - s.atUs) / 1000.0);
    g = k + 1;
  }
  m.stray += got.size() - g;
  return m;
}

// ---- the whole client -----------------------------------------------------

struct Client {
  Client(devtest::DevServer& server, const std::string& display, const std::string& tracePath)
      : server(server), display(display) {
    home = fs::path(devtest::makeTempDir());
    fs::create_directories(home / "config" / "orvik");
    fs::create_directories(home / "state");
    std::ofstream(home / "config" / "orvik" / "config.json")
        << json{{"server", server.base}, {"ca_file", server.caFile}, {"language", "en"}}.dump();
    fs::permissions(home / "config" / "orvik" / "config.json", fs::perms::owner_read | fs::perms::owner_write);
    logPath = (home / "client.log").string();
    std::vector<std::string> env = {"HOME=" + home.string(),
                                    "XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "XDG_STATE_HOME=" + (home / "state").string(),
                                    "DISPLAY=" + display,
                                    "GDK_BACKEND=x11",
                                    "NO_AT_BRIDGE=1",
                                    "ORVIK_WEBRTC_LOCAL_ADDRESSES=127.0.0.1",
                                    "ORVIK_WEBRTC_AUDIO_SINK=fakeaudiosink",
                                    "PATH=/usr/bin:/bin"};
    if (!tracePath.empty()) {
      env.push_back(std::string("LD_PRELOAD=") + ORVIK_INPUT_TRACE_LIB);
      env.push_back("ORVIK_INPUT_TRACE=" + tracePath);
    }
    pid = testsupport::spawn(
        {std::string(ORVIK_APP_DIR) + "/desktop_runner", sessionprocess::sessionLink(server)},
        env, logPath);
  }
  ~Client() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      if (testsupport::waitExit(pid, 10000) < 0) testsupport::terminate(pid);
    }
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  std::string log() const { return testsupport::readFile(logPath); }
  // The session's window, once it is ready and its picture has had time to
  // flow: the window is resized and centred when the session starts.
  testsupport::X11Window waitLive() {
    if (!waitFor([&] { return log().find("fully ready") != std::string::npos; }, 60000))
      fail("the session did not become ready:\n" + log());
    std::optional<testsupport::X11Window> w;
    std::optional<testsupport::X11Window> last;
    // Settled: the same place twice, half a second apart.
    bool settled = waitFor(
        [&] {
          for (auto& win : testsupport::topLevelWindows(display, pid))
            if (win.mapped && win.width >= 800) w = win;
          bool same = w && last && w->x == last->x && w->y == last->y && w->width == last->width &&
                      w->height == last->height;
          last = w;
          if (!same) std::this_thread::sleep_for(std::chrono::milliseconds(450));
          return same;
        },
        20000);
    if (!settled || !w) fail("the session window did not settle");
    return *w;
  }

  devtest::DevServer& server;
  std::string display;
  fs::path home;
  std::string logPath;
  pid_t pid = -1;
};

// A pixel of the screen as the X server shows it.
struct Pixel {
  int r, g, b;
};
Pixel pixelAt(Display* d, int x, int y) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return {-1, -1, -1};
  unsigned long p = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  return {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
}
bool near(Pixel p, int r, int g, int b, int tolerance = 12) {
  return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance && std::abs(p.b - b) <= tolerance;
}

void click(Display* d, int x, int y) {
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
}

void shot(const std::string& dir, const std::string& display, const std::string& name) {
  if (dir.empty()) return;
  fs::create_directories(dir);
  testsupport::screenshot(display, dir + "/" + name + ".png");
}

// Letters typed on the real keyboard, a press and its release 10 ms apart.
// With --trace: how long the X server took to answer right after the event,
// which tells a busy X server from a busy client.
void roundTrip(Display* d, int64_t sentUs, std::vector<double>& out) {
  XSync(d, False);
  out.push_back(static_cast<double>(wallUs() - sentUs) / 1000.0);
}

Matched typeKeys(devtest::DevServer& server, Display* d, const testsupport::X11Window& w, int presses, bool trace) {
  XSetInputFocus(d, w.id, RevertToParent, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  server.ctl("DELETE", "/control/streaming/messages");
  std::vector<Sent> sent;
  std::vector<double> sync;
  sent.reserve(2 * static_cast<size_t>(presses));
  Pacer pace;
  for (int i = 0; i < presses; ++i) {
    unsigned sym = 'a' + static_cast<unsigned>(i % 26);
    KeyCode code = XKeysymToKeycode(d, sym);
    for (bool down : {true, false}) {
      pace.waitUntil((2 * i + (down ? 1 : 2)) * kEventGapUs);
      sent.push_back({wallUs(), down, sym});
      XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
      XFlush(d);
      if (trace) roundTrip(d, sent.back().atUs, sync);
    }
  }
  std::vector<Arrival> got;
  waitFor([&] { return (got = recordedKeys(server)).size() >= sent.size(); }, 5000);
  Matched m = match(sent, got);
  m.roundTrips = std::move(sync);
  return m;
}

// The floor under any X11 client: the same keys, at the same pace, to a bare
// Xlib window of the bench's own beside the client's, while the client goes
// on showing the session's picture; timed from the XTest call to the
// window's XNextEvent on a thread of its own, no toolkit and no send. With
// clicks, the soft keys' clicks instead, the pointer moving between two
// points of the window halfway to each press.
std::vector<double> bareX(Display* d, const std::string& display, int presses, bool clicks) {
  Display* bare = XOpenDisplay(display.c_str());
  if (!bare) fail("cannot open " + display + " for the bare window");
  const int left = kScreenWidth - 110, top = kScreenHeight - 110;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = (clicks ? ButtonPressMask | ButtonReleaseMask : KeyPressMask | KeyReleaseMask) | ExposureMask;
  Window w = XCreateWindow(bare, DefaultRootWindow(bare), left, top, 100, 100, 0,
                           CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  XMapRaised(bare, w);
  for (XEvent e;;) {
    XNextEvent(bare, &e);
    if (e.type == Expose) break;
  }
  if (clicks)
    XTestFakeMotionEvent(d, -1, left + 30, top + 50, CurrentTime);
  else
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t expected = 2 * static_cast<size_t>(presses);
  std::vector<int64_t> sent, got;
  sent.reserve(expected);
  got.reserve(expected);
  std::thread reader([&] {
    // Five seconds without an event: the rest are lost, and counted so.
    pollfd fd{ConnectionNumber(bare), POLLIN, 0};
    while (got.size() < expected) {
      if (!XPending(bare) && poll(&fd, 1, 5000) <= 0) break;
      while (XPending(bare) && got.size() < expected) {
        XEvent e;
        XNextEvent(bare, &e);
        if (e.type == KeyPress || e.type == KeyRelease || e.type == ButtonPress || e.type == ButtonRelease)
          got.push_back(wallUs());
      }
    }
  });
  Pacer pace;
  for (int i = 0; i < presses; ++i) {
    KeyCode code = XKeysymToKeycode(d, 'a' + static_cast<unsigned>(i % 26));
    for (bool down : {true, false}) {
      pace.waitUntil((2 * i + (down ? 1 : 2)) * kEventGapUs);
      sent.push_back(wallUs());
      if (clicks)
        XTestFakeButtonEvent(d, 1, down ? True : False, CurrentTime);
      else
        XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
      XFlush(d);
    }
    if (clicks) {
      pace.waitUntil((2 * i + 2) * kEventGapUs + kEventGapUs / 2);
      XTestFakeMotionEvent(d, -1, left + (i % 2 ? 30 : 70), top + 50, CurrentTime);
      XFlush(d);
    }
  }
  reader.join();
  XDestroyWindow(bare, w);
  XCloseDisplay(bare);
  if (got.size() < expected)
    std::fprintf(stderr, "bare X window: %zu of %zu %s events lost\n", expected - got.size(), expected,
                 clicks ? "button" : "key");
  std::vector<double> ms;
  for (size_t i = 0; i < got.size(); ++i) ms.push_back(static_cast<double>(got[i] - sent[i]) / 1000.0);
  return ms;
}

// The soft keyboard opened from the floating menu, as a user opens it, and
// its top letter row clicked key after key: press, release 10 ms later, and
// the pointer on to the next key halfway to the next press.
Matched clickSoftKeys(devtest::DevServer& server, Display* d, const testsupport::X11Window& w, int presses,
                      const std::string& shots, const std::string& display, bool trace) {
  using namespace orvik_webrtc;
  // The collapsed menu's button, then the "Screen Keyboard" row of the panel
  // it opens (header as high as the button, rows below it).
  MenuGeometryParams g;
  click(d, w.x + static_cast<int>(g.initialLeft + g.buttonSize / 2), w.y + static_cast<int>(g.initialTop + g.buttonSize / 2));
  ControlMenuFlags flags;
  flags.remoteCursorEnabled = true;
  auto items = buildMenuItems(flags, ControlMenuTexts{});
  int row = -1;
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].action == menu_actions::softKeyboard) row = static_cast<int>(i);
  if (row < 0) fail("the menu has no soft keyboard entry");
  int rowY = w.y + static_cast<int>(g.initialTop + g.buttonSize + MenuDock::kInnerMargin / 2 +
                                    MenuDock::kRowHeight * (row + 0.5));
  // The panel opens at the page's edge margin; its middle is well inside.
  int rowX = w.x + static_cast<int>(g.edgeMargin + MenuDock::kPanelWidth / 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  shot(shots, display, "menu-open");
  click(d, rowX, rowY);

  // The keyboard at the bottom centre; its gaps have the panel's colour.
  auto size = softKeyboardSize(w.width, w.height, w.width, w.height);
  int left = w.x + static_cast<int>((w.width - size.width) / 2), top = w.y + w.height - static_cast<int>(size.height);
  int width = static_cast<int>(size.width), height = static_cast<int>(size.height);
  if (!waitFor([&] { return near(pixelAt(d, w.x + w.width / 2, w.y + w.height - 3), 0x2b, 0x2b, 0x2f) &&
                            near(pixelAt(d, left + 3, top + height / 2), 0x2b, 0x2b, 0x2f); },
               5000)) {
    shot(shots, display, "no-soft-keyboard");
    fail("the soft keyboard did not open");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  shot(shots, display, "soft-keyboard");
  // A 6-px border, the 44-px tool bar, then the letter layout's rows of equal
  // height; the second row is q to p, ten keys of equal width.
  const auto& rows = softLayout(KeyboardMode::letters);
  const auto& letters = rows.at(1);
  double keysTop = top + 6 + 44, rowHeight = (height - 12 - 44) / static_cast<double>(rows.size());
  double keyWidth = (width - 12) / static_cast<double>(letters.size());
  int y = static_cast<int>(keysTop + 1.5 * rowHeight);
  auto keyX = [&](size_t k) { return left + 6 + static_cast<int>((static_cast<double>(k) + 0.5) * keyWidth); };
  // The pointer rests on the first key before the clock starts.
  XTestFakeMotionEvent(d, -1, keyX(0), y, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  server.ctl("DELETE", "/control/streaming/messages");
  std::vector<Sent> sent;
  std::vector<double> sync;
  sent.reserve(2 * static_cast<size_t>(presses));
  Pacer pace;
  for (int i = 0; i < presses; ++i) {
    size_t k = static_cast<size_t>(i) % letters.size();
    for (bool down : {true, false}) {
      pace.waitUntil((2 * i + (down ? 1 : 2)) * kEventGapUs);
      sent.push_back({wallUs(), down, letters[k].keysym});
      XTestFakeButtonEvent(d, 1, down ? True : False, CurrentTime);
      XFlush(d);
      if (trace) roundTrip(d, sent.back().atUs, sync);
    }
    pace.waitUntil((2 * i + 2) * kEventGapUs + kEventGapUs / 2);
    XTestFakeMotionEvent(d, -1, keyX((k + 1) % letters.size()), y, CurrentTime);
    XFlush(d);
  }
  std::vector<Arrival> got;
  waitFor([&] { return (got = recordedKeys(server)).size() >= sent.size(); }, 5000);
  Matched m = match(sent, got);
  m.roundTrips = std::move(sync);
  return m;
}

// ---- where the time goes (--trace) ----------------------------------------

struct TraceLine {
  int64_t us;
  std::string step;
  int detail;
};

std::vector<TraceLine> readTrace(const std::string& path) {
  std::vector<TraceLine> out;
  std::ifstream in(path);
  TraceLine t;
  while (in >> t.us >> t.step >> t.detail) out.push_back(t);
  return out;
}

// For each sent event the first step of each kind after it that fits it:
// the X event (core or XInput2 type), GDK's dispatch and the data channel's
// send; printed as the time between one step and the next.
void printTrace(const std::string& what, const Matched& m, const std::vector<TraceLine>& trace, bool buttons) {
  const int xDown = buttons ? ButtonPress : KeyPress, xUp = buttons ? ButtonRelease : KeyRelease;
  // GdkEventType: GDK_BUTTON_PRESS 4, GDK_BUTTON_RELEASE 7, GDK_KEY_PRESS 8,
  // GDK_KEY_RELEASE 9.
  const int gdkDown = buttons ? 4 : 8, gdkUp = buttons ? 7 : 9;
  std::vector<double> toX, toGdk, toSend, toServer, inSend, inGtk, toGdkDown, toGdkUp, early;
  size_t queries[2] = {0, 0}, events[2] = {0, 0}, replies[2] = {0, 0}, repliesInGtk[2] = {0, 0};
  size_t cursor[5] = {0, 0, 0, 0, 0};
  auto next = [&](int slot, const std::string& step, int64_t after, const std::vector<int>& details) -> const TraceLine* {
    for (size_t k = cursor[slot]; k < trace.size(); ++k) {
      const auto& t = trace[k];
      if (t.us < after || t.step != step) continue;
      if (std::find(details.begin(), details.end(), t.detail) == details.end()) continue;
      cursor[slot] = k + 1;
      return &t;
    }
    return nullptr;
  };
  for (size_t i = 0; i < m.sent.size(); ++i) {
    const auto& s = m.sent[i];
    if (!m.arrivedUs[i]) continue;
    int xd = s.down ? xDown : xUp;
    const TraceLine* x = next(0, "x", s.atUs, {xd, 100 + xd});
    if (!x) continue;
    const TraceLine* g = next(1, "gdk", x->us, {s.down ? gdkDown : gdkUp});
    if (!g) continue;
    const TraceLine* done = next(3, "gdk-done", g->us, {s.down ? gdkDown : gdkUp});
    // A soft key's release goes out as soon as the X event is read, before
    // GDK hands the event to GTK.
    const TraceLine* send = next(2, "send", x->us, {s.down ? 1 : 0});
    if (!send || send->us > m.arrivedUs[i]) continue;
    toX.push_back((x->us - s.atUs) / 1000.0);
    toServer.push_back((m.arrivedUs[i] - send->us) / 1000.0);
    if (const TraceLine* sent = next(4, "send-done", send->us, {0})) inSend.push_back((sent->us - send->us) / 1000.0);
    if (send->us < g->us) {
      early.push_back((send->us - x->us) / 1000.0);
      continue;
    }
    toGdk.push_back((g->us - x->us) / 1000.0);
    (s.down ? toGdkDown : toGdkUp).push_back((g->us - x->us) / 1000.0);
    ++events[s.down];
    for (size_t k = cursor[0]; k < trace.size() && trace[k].us < g->us; ++k)
      if (trace[k].step == "query") ++queries[s.down];
      else if (trace[k].step == "reply") ++replies[s.down];
    for (size_t k = cursor[1]; k < trace.size() && trace[k].us < send->us; ++k)
      if (trace[k].step == "reply") ++repliesInGtk[s.down];
    toSend.push_back((send->us - g->us) / 1000.0);
    if (done) inGtk.push_back((done->us - g->us) / 1000.0);
  }
  std::printf("  %s, where the time goes:\n", what.c_str());
  std::printf("    %-22s %s\n", "XTest -> X event", text(percentiles(toX)).c_str());
  std::printf("    %-22s %s\n", "X event -> GDK dispatch", text(percentiles(toGdk)).c_str());
  std::printf("      %-20s %s\n", "of presses", text(percentiles(toGdkDown)).c_str());
  std::printf("      %-20s %s\n", "of releases", text(percentiles(toGdkUp)).c_str());
  auto each = [&](const size_t* n, int down) { return events[down] ? double(n[down]) / events[down] : 0.0; };
  std::printf("      round trips in GDK: %.2f a press, %.2f a release; of them pointer queries %.2f, %.2f\n",
              each(replies, 1), each(replies, 0), each(queries, 1), each(queries, 0));
  std::printf("      round trips in GTK before the send: %.2f a press, %.2f a release\n", each(repliesInGtk, 1),
              each(repliesInGtk, 0));
  std::printf("    %-22s %s\n", "GDK dispatch -> send", text(percentiles(toSend)).c_str());
  if (!early.empty())
    std::printf("    %-22s %s, sent before GDK's dispatch\n", "X event -> send", text(percentiles(early)).c_str());
  std::printf("    %-22s %s\n", "send -> server", text(percentiles(toServer)).c_str());
  std::printf("      %-20s %s\n", "of it in the call", text(percentiles(inSend)).c_str());
  std::printf("    %-22s %s\n", "GTK's whole handling", text(percentiles(inGtk)).c_str());
  std::printf("    %-22s %s\n", "X server round trip", text(percentiles(m.roundTrips)).c_str());
  // The window's drawing in the same span, and how many events were handed
  // over while it ran.
  std::vector<double> paints;
  size_t during = 0, paintReplies = 0;
  int64_t from = m.sent.empty() ? 0 : m.sent.front().atUs, to = m.sent.empty() ? 0 : m.sent.back().atUs;
  int64_t begun = 0;
  size_t e = 0;
  for (const auto& t : trace) {
    if (begun && t.step == "reply") ++paintReplies;
    if (t.step != "paint" || t.us < from || t.us > to) continue;
    if (t.detail == 1) {
      begun = t.us;
      continue;
    }
    if (!begun) continue;
    paints.push_back((t.us - begun) / 1000.0);
    while (e < m.sent.size() && m.sent[e].atUs < begun) ++e;
    while (e < m.sent.size() && m.sent[e].atUs <= t.us) ++during, ++e;
    begun = 0;
  }
  std::printf("    %-22s %s; %zu of %zu events sent during one\n", "window drawing", text(percentiles(paints)).c_str(),
              during, m.sent.size());
  std::printf("      round trips in drawings: %.2f a drawing\n",
              paints.empty() ? 0.0 : double(paintReplies) / paints.size());
}

// ---- bench/streaming's send, in the same run --------------------------------

struct StreamingSend {
  Percentiles engine, bare, viaX;  // viaX: XTest -> a bare Xlib window -> bare send -> server
  std::vector<double> bareSamples;  // each message's send -> server, ms
  bool ok = false;
};

// "send -> server  p50 X ms, p99 Y ms, max Z ms (n=N)   p50 ..." as
// streaming_bench prints it: the engine's figures, then the bare answerer's.
StreamingSend parseStreamingBench(const std::string& out) {
  StreamingSend s;
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("X key -> server", 0) == 0) {
      const char* c = std::strstr(line.c_str(), "p50 ");
      if (c) std::sscanf(c, "p50 %lf ms, p99 %lf ms, max %lf ms (n=%zu)", &s.viaX.p50, &s.viaX.p99, &s.viaX.max, &s.viaX.n);
      continue;
    }
    if (line.rfind("send -> server", 0) != 0) continue;
    Percentiles p[2];
    const char* c = line.c_str();
    for (auto& one : p) {
      c = std::strstr(c, "p50 ");
      if (!c) return s;
      if (std::sscanf(c, "p50 %lf ms, p99 %lf ms, max %lf ms (n=%zu)", &one.p50, &one.p99, &one.max, &one.n) != 4)
        return s;
      ++c;
    }
    s.engine = p[0];
    s.bare = p[1];
    s.ok = true;
  }
  return s;
}

StreamingSend runStreamingBench(const std::string& display, int messages) {
  fs::path dir = devtest::makeTempDir();
  std::string out = (dir / "streaming.txt").string(), samples = (dir / "samples.txt").string();
  std::string cmd = "DISPLAY=" + display + " '" + ORVIK_BUILD_DIR + "/bin/streaming_bench' -n 1 -m " +
                    std::to_string(messages) + " -g " + std::to_string(kEventGapUs / 1000) + " --via-x --samples '" +
                    samples + "' >'" + out + "' 2>&1";
  StreamingSend s;
  if (std::system(cmd.c_str()) == 0) s = parseStreamingBench(out);
  if (s.ok) {
    std::ifstream in(samples);
    std::string side;
    double ms;
    while (in >> side >> ms)
      if (side == "bare") s.bareSamples.push_back(ms);
  }
  if (!s.ok) std::fprintf(stderr, "streaming_bench failed or printed no send figures:\n%s\n", testsupport::readFile(out).c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return s;
}

// What no X11 client can go below: an event's crossing of the X server to a
// bare window, then a bare send. The two are measured apart, so every
// crossing is paired with every send, as if independent.
Percentiles floorOf(const std::vector<double>& crossings, const std::vector<double>& sends) {
  std::vector<double> sums;
  sums.reserve(crossings.size() * sends.size());
  for (double c : crossings)
    for (double s : sends) sums.push_back(c + s);
  return percentiles(std::move(sums));
}

}  // namespace

static int run(int argc, char** argv) {
  int presses = 500, rounds = 3;
  std::string shots;
  bool trace = false, windowManager = true;
  int videoWidth = 0, videoHeight = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-n" && i + 1 < argc) presses = std::max(1, std::atoi(argv[++i]));
    else if (a == "-r" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--keep-shots" && i + 1 < argc) shots = argv[++i];
    else if (a == "--trace") trace = true;
    else if (a == "--no-window-manager") windowManager = false;
    else if (a == "--video" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%dx%d", &videoWidth, &videoHeight) != 2) fail("--video takes WIDTHxHEIGHT");
    }
    else fail("unknown argument " + a);
  }

  BenchDisplay x;
  Display* d = XOpenDisplay(x.display.c_str());
  if (!d) fail("cannot open " + x.display);
  int ev, er, major, minor;
  if (!XTestQueryExtension(d, &ev, &er, &major, &minor)) fail("the X server has no XTest");
  if (windowManager) announceWindowManager(d);

  std::vector<double> allKeysDown, allKeysUp, allSoftDown, allSoftUp;
  struct Round {
    StreamingSend streaming;
    Percentiles keys, soft, bareX, bareXClicks, floorKeys, floorClicks;
    size_t lost = 0, stray = 0;
  };
  std::vector<Round> results;
  for (int r = 0; r < rounds; ++r) {
    Round round;
    round.streaming = runStreamingBench(x.display, 2 * presses);
    devtest::DevServer server;
    if (videoWidth > 0)
      server.ctl("POST", "/control/streaming/settings",
                 json{{"video", {{"width", videoWidth}, {"height", videoHeight}, {"fps", 30}}}});
    std::string tracePath = trace ? (fs::path(devtest::makeTempDir()) / "trace.txt").string() : std::string();
    {
      Client client(server, x.display, tracePath);
      static Client* current = nullptr;
      current = &client;
      gClientLog = [] { return current->log(); };
      auto w = client.waitLive();
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      Matched keys = typeKeys(server, d, w, presses, trace);
      auto crossings = bareX(d, x.display, presses, false);
      round.bareX = percentiles(crossings);
      round.floorKeys = floorOf(crossings, round.streaming.bareSamples);
      Matched soft = clickSoftKeys(server, d, w, presses, r == 0 ? shots : std::string(), x.display, trace);
      // While the soft keyboard still shows.
      auto clickCrossings = bareX(d, x.display, presses, true);
      round.bareXClicks = percentiles(clickCrossings);
      round.floorClicks = floorOf(clickCrossings, round.streaming.bareSamples);
      round.lost = keys.lost + soft.lost;
      round.stray = keys.stray + soft.stray;
      if (keys.lost || soft.lost || keys.stray || soft.stray)
        std::fprintf(stderr, "round %d: keys lost %zu stray %zu; soft keys lost %zu stray %zu\n", r + 1, keys.lost,
                     keys.stray, soft.lost, soft.stray);
      std::vector<double> k = keys.down, s = soft.down;
      k.insert(k.end(), keys.up.begin(), keys.up.end());
      s.insert(s.end(), soft.up.begin(), soft.up.end());
      round.keys = percentiles(k);
      round.soft = percentiles(s);
      allKeysDown.insert(allKeysDown.end(), keys.down.begin(), keys.down.end());
      allKeysUp.insert(allKeysUp.end(), keys.up.begin(), keys.up.end());
      allSoftDown.insert(allSoftDown.end(), soft.down.begin(), soft.down.end());
      allSoftUp.insert(allSoftUp.end(), soft.up.begin(), soft.up.end());
      if (trace) {
        auto lines = readTrace(tracePath);
        std::printf("round %d\n", r + 1);
        printTrace("keys", keys, lines, false);
        printTrace("soft keys", soft, lines, true);
        std::fflush(stdout);
      }
    }
    gClientLog = nullptr;
    if (trace) fs::remove_all(fs::path(tracePath).parent_path());
    results.push_back(round);
  }
  XCloseDisplay(d);

  std::string size = videoWidth > 0 ? std::to_string(videoWidth) + "x" + std::to_string(videoHeight) : "640x360";
  std::printf("devserver %s@30 H.264 + Opus on loopback (bare send: 640x360); %d presses per kind and round, an "
              "event each %lld ms\n",
              size.c_str(), presses, static_cast<long long>(kEventGapUs / 1000));
  for (size_t r = 0; r < results.size(); ++r) {
    const auto& o = results[r];
    std::printf("round %zu\n", r + 1);
    std::printf("  %-24s %s\n", "bare send -> server", o.streaming.ok ? text(o.streaming.bare).c_str() : "(failed)");
    std::printf("  %-24s %s\n", "engine send -> server", o.streaming.ok ? text(o.streaming.engine).c_str() : "(failed)");
    std::printf("  %-24s %s\n", "key -> server", text(o.keys).c_str());
    std::printf("  %-24s %s\n", "soft key -> server", text(o.soft).c_str());
    std::printf("  %-24s %s\n", "XTest -> bare X window", text(o.bareX).c_str());
    std::printf("  %-24s %s\n", "  the same, clicks", text(o.bareXClicks).c_str());
    std::printf("  %-24s %s\n", "bare X window + send", o.streaming.ok ? text(o.streaming.viaX).c_str() : "-");
    std::printf("  %-24s %s\n", "floor: bare X + send", text(o.floorKeys).c_str());
    std::printf("  %-24s %s\n", "  the same, clicks", text(o.floorClicks).c_str());
    if (o.streaming.ok && o.streaming.bare.p99 > 0) {
      double bare = o.streaming.bare.p99;
      std::printf("  p99 / bare p99: key %.2f, soft key %.2f; bare X window + send %.2f; floor %.2f, clicks' %.2f\n",
                  o.keys.p99 / bare, o.soft.p99 / bare, o.streaming.viaX.p99 / bare, o.floorKeys.p99 / bare,
                  o.floorClicks.p99 / bare);
    }
  }
  std::printf("all rounds\n");
  std::printf("  %-24s %s\n", "key press -> server", text(percentiles(allKeysDown)).c_str());
  std::printf("  %-24s %s\n", "key release -> server", text(percentiles(allKeysUp)).c_str());
  std::printf("  %-24s %s\n", "soft press -> server", text(percentiles(allSoftDown)).c_str());
  std::printf("  %-24s %s\n", "soft release -> server", text(percentiles(allSoftUp)).c_str());
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "session_input_bench: %s\n", e.what());
    return 1;
  }
}
