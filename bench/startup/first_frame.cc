// Cold start to first drawn frame, as a whole process.
//
//   first_frame [-n RUNS] -- COMMAND [ARG...] [--vs COMMAND [ARG...]]
//
// For each run: start the command, watch the X server for its first top-level
// window (by _NET_WM_PID), and stop the clock at the first DAMAGE event on
// that window, i.e. when the first frame has been drawn. Then wait 500 ms and
// read the process's resident memory (VmRSS), and kill it. Runs A and B in
// turn and prints medians and the ratio of medians.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

struct Sample {
  double ms = -1;
  long rssKb = -1;
};

pid_t windowPid(Display* d, Window w) {
  Atom prop = XInternAtom(d, "_NET_WM_PID", False);
  Atom actual;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  pid_t pid = -1;
  if (XGetWindowProperty(d, w, prop, 0, 1, False, XA_CARDINAL, &actual, &format, &n, &after, &data) == Success &&
      data) {
    if (n == 1) pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  return pid;
}

long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// How long after the first frame the resident memory is read
// (FIRST_FRAME_SETTLE_MS, default 500).
int settleMs() {
  const char* v = std::getenv("FIRST_FRAME_SETTLE_MS");
  return v ? std::atoi(v) : 500;
}

Sample runOnce(const std::vector<std::string>& cmd) {
  // FIRST_FRAME_FRESH_PROFILE=DIR: DIR/.config is removed before every run,
  // so that each run starts as on a freshly installed machine.
  if (const char* fresh = std::getenv("FIRST_FRAME_FRESH_PROFILE"); fresh && *fresh)
    std::filesystem::remove_all(std::filesystem::path(fresh) / ".config");
  // A server without -noreset resets when its last client leaves; a
  // connection attempt during the reset fails, so try again briefly.
  Display* d = nullptr;
  for (int i = 0; i < 50 && !(d = XOpenDisplay(nullptr)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!d) {
    std::fprintf(stderr, "first_frame: no X display\n");
    std::exit(2);
  }
  int damageEvent, damageError;
  if (!XDamageQueryExtension(d, &damageEvent, &damageError)) {
    std::fprintf(stderr, "first_frame: the X server has no DAMAGE extension\n");
    std::exit(2);
  }
  Window root = DefaultRootWindow(d);
  XSelectInput(d, root, SubstructureNotifyMask);
  XSync(d, False);

  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    freopen("/dev/null", "w", stdout);
    execvp(argv[0], argv.data());
    _exit(127);
  }

  Sample s;
  std::vector<Window> candidates;
  Window target = 0;
  auto deadline = start + std::chrono::seconds(20);
  while (Clock::now() < deadline && s.ms < 0) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == MapNotify && !target) {
        Window w = ev.xmap.window;
        if (windowPid(d, w) == pid) {
          target = w;
          XDamageCreate(d, w, XDamageReportNonEmpty);
          XSync(d, False);
        }
      } else if (ev.type == damageEvent + XDamageNotify) {
        auto* de = reinterpret_cast<XDamageNotifyEvent*>(&ev);
        if (de->drawable == target) {
          s.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
          break;
        }
      }
    }
    if (s.ms < 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(settleMs()));
  s.rssKb = rssKb(pid);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  XCloseDisplay(d);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  std::vector<std::string> a, b;
  std::vector<std::string>* cur = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!cur && arg == "-n" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (!cur && arg == "--") {
      cur = &a;
    } else if (cur == &a && arg == "--vs") {
      cur = &b;
    } else if (cur) {
      cur->push_back(arg);
    }
  }
  if (a.empty()) {
    std::fprintf(stderr, "usage: first_frame [-n RUNS] -- COMMAND... [--vs COMMAND...]\n");
    return 2;
  }
  runOnce(a);  // warm-up: page cache, font cache
  if (!b.empty()) runOnce(b);
  std::vector<double> ta, tb, ma, mb;
  for (int i = 0; i < runs; ++i) {
    auto sa = runOnce(a);
    ta.push_back(sa.ms);
    ma.push_back(static_cast<double>(sa.rssKb));
    if (!b.empty()) {
      auto sb = runOnce(b);
      tb.push_back(sb.ms);
      mb.push_back(static_cast<double>(sb.rssKb));
    }
  }
  std::printf("runs: %d each\n", runs);
  std::printf("A first frame median: %.1f ms, resident after start: %.1f MB  (%s)\n", median(ta), median(ma) / 1024.0,
              a[0].c_str());
  if (!b.empty()) {
    std::printf("B first frame median: %.1f ms, resident after start: %.1f MB  (%s)\n", median(tb),
                median(mb) / 1024.0, b[0].c_str());
    std::printf("ratio A/B of medians: %.2f\n", median(ta) / median(tb));
  }
  return 0;
}
