// Glass to glass: from the devserver drawing a frame to that frame on the X
// screen, for the whole client, for a bare GStreamer receiver, and for the
// client with its statistics window and control menu open; with each one's
// CPU time over the same span. Turn about, in one run, on one display.
//
// The devserver stamps each frame with its number (video.stamp) and keeps
// when it drew it (CLOCK_MONOTONIC). This program watches the receiver's
// window with XDamage, reads only the stamp's row with XGetImage after each
// change, and notes when each number first appears. Afterwards it asks the
// devserver for the draw times and prints percentiles.
//
//   glass_bench --control http://127.0.0.1:PORT --client CMD --bare CMD
//               [--seconds 60] [--rounds 1] [--warmup 3] [--no-overlays]
//               [--stats-tabs 8] [--logs DIR]
//
// CMD runs under /bin/sh; "{size}" in the bare one becomes the client
// window's size (WxH). bench/session/glass sets the whole run up.
#include "devserver/streaming/frame_stamp.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Json = nlohmann::json;
namespace stamp = devserver::streaming::stamp;

namespace {

int64_t nowUs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "glass_bench: %s\n", why.c_str());
  std::exit(1);
}

// ---- the devserver's control endpoint

std::string httpGet(const std::string& url) {
  static SoupSession* session = soup_session_new();
  SoupMessage* msg = soup_message_new("GET", url.c_str());
  if (!msg) die("bad URL " + url);
  GError* err = nullptr;
  GBytes* body = soup_session_send_and_read(session, msg, nullptr, &err);
  std::string out;
  if (body) {
    gsize n = 0;
    const char* p = static_cast<const char*>(g_bytes_get_data(body, &n));
    out.assign(p ? p : "", n);
    g_bytes_unref(body);
  }
  unsigned status = soup_message_get_status(msg);
  g_object_unref(msg);
  if (err) {
    std::string why = err->message;
    g_error_free(err);
    die("GET " + url + ": " + why);
  }
  if (status != 200) die("GET " + url + ": status " + std::to_string(status) + " " + out);
  return out;
}

Json getJson(const std::string& url) {
  Json j = Json::parse(httpGet(url), nullptr, false);
  if (!j.is_object()) die("GET " + url + ": not JSON");
  return j;
}

// ---- processes

// Every process's parent, from /proc.
std::map<int, int> parentsNow() {
  std::map<int, int> parent;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  if (d) closedir(d);
  return parent;
}

// root and every process below it.
std::set<int> treeOf(int root) {
  auto parent = parentsNow();
  std::set<int> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parent)
      if (tree.count(ppid) && !tree.count(pid)) grew = tree.insert(pid).second;
  }
  return tree;
}

// utime + stime of the process tree, in seconds.
double cpuSecondsOf(int root) {
  long ticks = 0;
  for (int pid : treeOf(root)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    // Fields 3.. after the name; utime and stime are the 14th and 15th.
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::atol(field.c_str());
      if (i == 15) stime = std::atol(field.c_str());
    }
    ticks += utime + stime;
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rssKbOf(int root) {
  long kb = 0;
  for (int pid : treeOf(root)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmRSS:", 0) == 0) kb += std::atol(line.c_str() + 6);
  }
  return kb;
}

int spawn(const std::string& command, const std::string& logPath) {
  pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    setpgid(0, 0);
    FILE* log = std::fopen(logPath.c_str(), "w");
    if (log) {
      dup2(fileno(log), 1);
      dup2(fileno(log), 2);
    }
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

void stop(int pid) {
  kill(-pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      // Children that outlive the shell get the same end.
      kill(-pid, SIGKILL);
      return;
    }
    sleepMs(50);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// ---- the screen

struct XScreenWatch {
  Display* dpy = nullptr;
  int damageEvent = 0, damageError = 0;

  XScreenWatch() {
    dpy = XOpenDisplay(nullptr);
    if (!dpy) die("cannot open the display (DISPLAY)");
    // A window that changes or goes while it is read answers BadMatch or
    // BadWindow; that read gives nothing, and the run goes on.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    if (!XDamageQueryExtension(dpy, &damageEvent, &damageError)) die("the X server has no DAMAGE extension");
    int a, b, c, d;
    if (!XTestQueryExtension(dpy, &a, &b, &c, &d)) die("the X server has no XTEST extension");
  }

  std::optional<int> pidOf(Window w) {
    Atom prop = XInternAtom(dpy, "_NET_WM_PID", True);
    if (prop == None) return std::nullopt;
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, prop, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) != Success ||
        !data || n == 0) {
      if (data) XFree(data);
      return std::nullopt;
    }
    int pid = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
    return pid;
  }

  // The largest mapped top-level window of the process tree.
  std::optional<Window> windowOf(int root) {
    auto tree = treeOf(root);
    Window r, parent, *children = nullptr;
    unsigned n = 0;
    XQueryTree(dpy, DefaultRootWindow(dpy), &r, &parent, &children, &n);
    std::optional<Window> best;
    long bestArea = 200 * 200;
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable) continue;
      auto pid = pidOf(children[i]);
      if (!pid || !tree.count(*pid)) continue;
      if (static_cast<long>(a.width) * a.height >= bestArea) {
        bestArea = static_cast<long>(a.width) * a.height;
        best = children[i];
      }
    }
    if (children) XFree(children);
    return best;
  }
};

int brightness(XImage* image, int x, int y) {
  unsigned long p = XGetPixel(image, x, y);
  return static_cast<int>(((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff)) / 3;
}

// Where the stamp is in the window: its left edge, the row through the
// middle of its blocks, and a block's width on screen.
struct StampPlace {
  int x = 0, y = 0;
  double block = 0;
  int width() const { return static_cast<int>(std::ceil(block * stamp::kBlocks)); }
};

std::optional<uint32_t> readRow(XImage* row, int rowY, const StampPlace& place, int x0) {
  return stamp::read([&](int i) {
    int x = static_cast<int>(place.x - x0 + (i + 0.5) * place.block);
    return x < row->width ? brightness(row, x, rowY) : 0;
  });
}

// Finds the stamp in a picture of the whole window: four runs, white, black,
// white, black, of one width, whose row then reads as a stamp.
std::optional<StampPlace> findStamp(XImage* image) {
  auto run = [&](int x, int y, bool white) {
    int e = x;
    while (e < image->width && (brightness(image, e, y) >= 128) == white) ++e;
    return e;
  };
  for (int y = 0; y < image->height / 2; ++y) {
    for (int x = 0; x < image->width; ++x) {
      if (brightness(image, x, y) < 192 || (x > 0 && brightness(image, x - 1, y) >= 128)) continue;
      // The last black run goes on into the number's leading zeros.
      int b = run(x, y, true), c = run(b, y, false), d = run(c, y, true), e = run(d, y, false);
      double block = (d - x) / 3.0;
      if (block < 3) continue;
      bool even = e - d >= block - 2.5;
      for (int len : {b - x, c - b, d - c}) even = even && std::abs(len - block) <= 2.5;
      if (!even) continue;
      StampPlace place{x, y + static_cast<int>(block / 2), block};
      if (place.y < image->height && readRow(image, place.y, place, 0)) return place;
      x = d;
    }
  }
  return std::nullopt;
}

// ---- the keyboard and pointer, as a user's

void clickAt(Display* dpy, int x, int y) {
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XFlush(dpy);
  sleepMs(200);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XFlush(dpy);
  sleepMs(100);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XFlush(dpy);
  sleepMs(150);
}

void pressKey(Display* dpy, KeySym key) {
  KeyCode code = XKeysymToKeycode(dpy, key);
  XTestFakeKeyEvent(dpy, code, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, False, CurrentTime);
  XFlush(dpy);
  sleepMs(120);
}

// ---- one turn

struct Options {
  std::string control;
  std::string clientCommand, bareCommand;
  int seconds = 60;
  int rounds = 1;
  int warmup = 3;
  bool overlays = true;
  // Tab presses from the menu's first entry to "Statistics" (a normal
  // session with the file manager and without USB).
  int statsTabs = 8;
  std::string logDir = "/tmp";
};

struct TurnResult {
  std::string kind;
  std::vector<double> latenciesMs;
  int64_t made = 0;     // frames drawn by the devserver during the span
  int64_t shown = 0;    // of those, seen on screen
  int64_t reads = 0;    // XGetImage calls
  double cpuSeconds = 0;
  double spanSeconds = 0;
  long rssKb = 0;
  std::string size;
};

int64_t newestSeq(const Options& o) {
  Json j = getJson(o.control + "/control/streaming/messages?since=0");
  int64_t seq = 0;
  for (const auto& m : j["messages"]) seq = std::max<int64_t>(seq, m.value("seq", 0));
  return seq;
}

int getInfosSince(const Options& o, int64_t seq) {
  Json j = getJson(o.control + "/control/streaming/messages?since=" + std::to_string(seq) + "&channel=data");
  int n = 0;
  for (const auto& m : j["messages"])
    if (m.value("text", "").find("\"get_info\"") != std::string::npos) ++n;
  return n;
}

// The statistics window opened from the control menu, then the menu opened
// again and left open, all through the pointer and keyboard.
void openOverlays(XScreenWatch& s, Window w, const Options& o) {
  XWindowAttributes a;
  XGetWindowAttributes(s.dpy, w, &a);
  int wx = 0, wy = 0;
  Window child;
  XTranslateCoordinates(s.dpy, w, DefaultRootWindow(s.dpy), 0, 0, &wx, &wy, &child);
  // The menu's round button (60 px), 100 px down at the start edge, 20 px
  // in until its first touch docks it at 10.
  const int bx = wx + 45, by = wy + 100 + 30;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int64_t seq = newestSeq(o);
    clickAt(s.dpy, bx, by);
    sleepMs(600);
    // The menu opens with its first entry focused; Tab walks the entries.
    for (int i = 0; i < o.statsTabs; ++i) pressKey(s.dpy, XK_Tab);
    pressKey(s.dpy, XK_Return);
    for (int i = 0; i < 50 && getInfosSince(o, seq) == 0; ++i) sleepMs(100);
    if (getInfosSince(o, seq) > 0) {
      clickAt(s.dpy, bx, by);
      sleepMs(500);
      // The pointer off the video and the menu, where it draws nothing.
      XTestFakeMotionEvent(s.dpy, -1, wx + a.width - 5, wy + a.height - 5, CurrentTime);
      XFlush(s.dpy);
      return;
    }
    pressKey(s.dpy, XK_Escape);
  }
  die("the statistics window did not open (no statistics request reached the devserver)");
}

TurnResult runTurn(XScreenWatch& s, const Options& o, const std::string& kind, const std::string& command, int round) {
  TurnResult r;
  r.kind = kind;
  std::string log = o.logDir + "/" + kind + "-" + std::to_string(round) + ".log";
  int pid = spawn(command, log);
  std::optional<Window> window;
  for (int i = 0; i < 600 && !window; ++i, sleepMs(100)) window = s.windowOf(pid);
  if (!window) die(kind + ": no window within 60 s (see " + log + ")");
  XSelectInput(s.dpy, *window, StructureNotifyMask);
  XWindowAttributes a;
  std::optional<StampPlace> place;
  for (int i = 0; i < 600 && !place; ++i, sleepMs(100)) {
    XGetWindowAttributes(s.dpy, *window, &a);
    XImage* image = XGetImage(s.dpy, *window, 0, 0, a.width, std::min(a.height, 400), AllPlanes, ZPixmap);
    if (image) {
      place = findStamp(image);
      XDestroyImage(image);
    }
  }
  if (!place) die(kind + ": no frame stamp in the window within 60 s (is video.stamp on?)");
  r.size = std::to_string(a.width) + "x" + std::to_string(a.height);
  if (kind == "overlays") openOverlays(s, *window, o);
  sleepMs(o.warmup * 1000);

  Damage damage = XDamageCreate(s.dpy, *window, XDamageReportNonEmpty);
  std::map<uint32_t, int64_t> seen;  // frame → first time on screen
  const int64_t start = nowUs(), end = start + static_cast<int64_t>(o.seconds) * 1000000;
  const double cpu0 = cpuSecondsOf(pid);
  bool dirty = true;
  pollfd fd{ConnectionNumber(s.dpy), POLLIN, 0};
  while (nowUs() < end) {
    while (XPending(s.dpy)) {
      XEvent e;
      XNextEvent(s.dpy, &e);
      if (e.type == s.damageEvent + XDamageNotify) dirty = true;
    }
    if (dirty) {
      dirty = false;
      XDamageSubtract(s.dpy, damage, None, None);
      XImage* row = XGetImage(s.dpy, *window, place->x, place->y, place->width(), 1, AllPlanes, ZPixmap);
      int64_t t = nowUs();
      ++r.reads;
      if (row) {
        if (auto frame = readRow(row, 0, *place, place->x)) seen.emplace(*frame, t);
        XDestroyImage(row);
      }
      continue;
    }
    poll(&fd, 1, 20);
  }
  const double cpu1 = cpuSecondsOf(pid);
  r.spanSeconds = (nowUs() - start) / 1e6;
  r.cpuSeconds = cpu1 - cpu0;
  r.rssKb = rssKbOf(pid);
  XDamageDestroy(s.dpy, damage);
  XSync(s.dpy, False);

  Json frames = getJson(o.control + "/control/streaming/sessions/current/frames");
  stop(pid);
  for (const auto& f : frames["frames"]) {
    uint32_t n = f[0].get<uint32_t>();
    int64_t made = f[1].get<int64_t>();
    // Frames made while the span ran, less the last 200 ms, whose showing
    // may fall after it.
    if (made < start || made > end - 200000) continue;
    ++r.made;
    auto it = seen.find(n);
    if (it == seen.end()) continue;
    ++r.shown;
    r.latenciesMs.push_back((it->second - made) / 1000.0);
  }
  return r;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

struct Summary {
  int64_t n = 0, made = 0, reads = 0;
  double p50 = 0, p99 = 0, max = 0, cpu = 0, span = 0;
  long rssKb = 0;
};

Summary summarise(const std::vector<TurnResult>& turns, const std::string& kind) {
  Summary s;
  std::vector<double> all;
  for (const auto& t : turns) {
    if (t.kind != kind) continue;
    all.insert(all.end(), t.latenciesMs.begin(), t.latenciesMs.end());
    s.made += t.made;
    s.reads += t.reads;
    s.cpu += t.cpuSeconds;
    s.span += t.spanSeconds;
    s.rssKb = std::max(s.rssKb, t.rssKb);
  }
  s.n = static_cast<int64_t>(all.size());
  s.p50 = percentile(all, 0.5);
  s.p99 = percentile(all, 0.99);
  s.max = all.empty() ? NAN : *std::max_element(all.begin(), all.end());
  return s;
}

void printTurn(const TurnResult& t, int round) {
  std::printf("round %d %-8s %s  N=%lld of %lld made  p50=%.1f ms p99=%.1f ms max=%.1f ms  cpu=%.2f s in %.1f s  "
              "rss=%ld MB  reads=%lld\n",
              round, t.kind.c_str(), t.size.c_str(), static_cast<long long>(t.shown), static_cast<long long>(t.made),
              percentile(t.latenciesMs, 0.5), percentile(t.latenciesMs, 0.99),
              t.latenciesMs.empty() ? NAN : *std::max_element(t.latenciesMs.begin(), t.latenciesMs.end()),
              t.cpuSeconds, t.spanSeconds, t.rssKb / 1024, static_cast<long long>(t.reads));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--control") o.control = value();
    else if (a == "--client") o.clientCommand = value();
    else if (a == "--bare") o.bareCommand = value();
    else if (a == "--seconds") o.seconds = std::stoi(value());
    else if (a == "--rounds") o.rounds = std::stoi(value());
    else if (a == "--warmup") o.warmup = std::stoi(value());
    else if (a == "--logs") o.logDir = value();
    else if (a == "--no-overlays") o.overlays = false;
    else if (a == "--stats-tabs") o.statsTabs = std::stoi(value());
    else die("unknown argument " + a);
  }
  if (o.control.empty() || o.clientCommand.empty() || o.bareCommand.empty())
    die("--control, --client and --bare are required");
  XScreenWatch screen;
  std::vector<TurnResult> turns;
  std::string size = "1440x810";
  const double load0 = loadAverage();
  for (int round = 1; round <= o.rounds; ++round) {
    turns.push_back(runTurn(screen, o, "client", o.clientCommand, round));
    printTurn(turns.back(), round);
    size = turns.back().size;
    std::string bare = o.bareCommand;
    for (size_t at; (at = bare.find("{size}")) != std::string::npos;) bare.replace(at, 6, size);
    turns.push_back(runTurn(screen, o, "bare", bare, round));
    printTurn(turns.back(), round);
    if (o.overlays) {
      turns.push_back(runTurn(screen, o, "overlays", o.clientCommand, round));
      printTurn(turns.back(), round);
    }
  }
  const double load1 = loadAverage();
  std::printf("\nmachine: %ld cores, load average (1 min) %.2f at the start, %.2f at the end\n",
              sysconf(_SC_NPROCESSORS_ONLN), load0, load1);
  std::printf("%-9s %7s %7s %9s %9s %9s %9s %8s\n", "", "N", "made", "p50 ms", "p99 ms", "max ms", "CPU s", "RSS MB");
  std::map<std::string, Summary> by;
  for (const char* kind : {"client", "bare", "overlays"}) {
    Summary s = summarise(turns, kind);
    if (s.made == 0) continue;
    by[kind] = s;
    std::printf("%-9s %7lld %7lld %9.1f %9.1f %9.1f %9.2f %8ld\n", kind, static_cast<long long>(s.n),
                static_cast<long long>(s.made), s.p50, s.p99, s.max, s.cpu, s.rssKb / 1024);
  }
  auto ratio = [&](const char* a, const char* b, double Summary::*f) { return by[a].*f / by[b].*f; };
  std::printf("\nclient / bare:      p50 %.2f, p99 %.2f, CPU %.2f\n", ratio("client", "bare", &Summary::p50),
              ratio("client", "bare", &Summary::p99), ratio("client", "bare", &Summary::cpu));
  if (by.count("overlays"))
    std::printf("overlays / client:  p50 %.2f, CPU %.2f\n", ratio("overlays", "client", &Summary::p50),
                ratio("overlays", "client", &Summary::cpu));
  return 0;
}
