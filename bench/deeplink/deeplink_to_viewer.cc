// Deep link to viewer started, against the same program's cold start to its
// first frame, as whole processes, alternating in one run.
//
//   deeplink_to_viewer [-n RUNS] DESKTOP_RUNNER
//
// Cold start: desktop_runner without arguments in a returning user's
// profile; the clock stops at the first DAMAGE event on its top-level
// window (its first drawn frame). Deep link: desktop_runner with a fresh
// "orvik://" link for an RDP desktop in a profile of its own; the clock stops
// when the viewer (a stand-in "xfreerdp" on PATH that records its start)
// has started. Each process is killed after its sample. Prints the medians
// and their ratio. Needs an X server with DAMAGE ($DISPLAY), e.g. xvfb-run.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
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
namespace fs = std::filesystem;

namespace {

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

pid_t start(const std::vector<std::string>& cmd, const std::vector<std::string>& env) {
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> argv;
    for (auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

void end(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

double coldStart(const std::string& runner, const std::string& home) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "deeplink_to_viewer: no X display\n");
    std::exit(2);
  }
  int damageEvent, damageError;
  if (!XDamageQueryExtension(d, &damageEvent, &damageError)) {
    std::fprintf(stderr, "deeplink_to_viewer: the X server has no DAMAGE extension\n");
    std::exit(2);
  }
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
  auto t0 = Clock::now();
  pid_t pid = start({runner}, {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_STATE_HOME=" + home + "/.state"});
  double ms = -1;
  Window target = 0;
  auto deadline = t0 + std::chrono::seconds(20);
  while (Clock::now() < deadline && ms < 0) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == MapNotify && !target && windowPid(d, ev.xmap.window) == pid) {
        target = ev.xmap.window;
        XDamageCreate(d, target, XDamageReportNonEmpty);
        XSync(d, False);
      } else if (ev.type == damageEvent + XDamageNotify &&
                 reinterpret_cast<XDamageNotifyEvent*>(&ev)->drawable == target) {
        ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        break;
      }
    }
    if (ms < 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  end(pid);
  XCloseDisplay(d);
  return ms;
}

std::string link() {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string payload = "{\"timestamp\":" + std::to_string(now.count()) +
                        ",\"connectType\":\"freerdp2\",\"vmId\":\"101\",\"data\":{\"ip\":\"127.0.0.1\",\"port\":3389,"
                        "\"username\":\"bench\"}}";
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(payload.data()), payload.size());
  std::string s = b64;
  g_free(b64);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return "orvik://connect?payload=" + s;
}

double deepLink(const std::string& runner, const std::string& home, const std::string& bin) {
  std::string mark = home + "/viewer-started";
  fs::remove(mark);
  fs::remove_all(home + "/.config");
  auto t0 = Clock::now();
  pid_t pid = start({runner, link()}, {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                                       "XDG_STATE_HOME=" + home + "/.state", "XDG_RUNTIME_DIR=" + home + "/run",
                                       "PATH=" + bin + ":/usr/bin:/bin", "VIEWER_MARK=" + mark});
  double ms = -1;
  auto deadline = t0 + std::chrono::seconds(20);
  struct stat st{};
  while (Clock::now() < deadline) {
    if (stat(mark.c_str(), &st) == 0) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  end(pid);
  // The stand-in keeps running in a session of its own; end it too.
  std::ifstream in(mark);
  pid_t viewer = 0;
  if (in >> viewer && viewer > 0) kill(viewer, SIGKILL);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  std::string runner;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "-n" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else runner = argv[i];
  }
  if (runner.empty()) {
    std::fprintf(stderr, "usage: deeplink_to_viewer [-n RUNS] DESKTOP_RUNNER\n");
    return 2;
  }
  std::string root = fs::temp_directory_path() / ("orvik-deeplink-bench-" + std::to_string(getpid()));
  std::string cold = root + "/cold", linked = root + "/link", bin = root + "/bin";
  fs::create_directories(cold + "/.config/orvik");
  fs::create_directories(linked + "/run");
  fs::permissions(linked + "/run", fs::perms::owner_all);
  fs::create_directories(bin);
  std::ofstream(cold + "/.config/orvik/config.json") << "{\"accepted_privacy_policy\": true}";
  // The viewer's stand-in: notes that it started, then stays up as a viewer does.
  std::ofstream(bin + "/xfreerdp") << "#!/bin/sh\necho $$ > \"$VIEWER_MARK\"\nexec sleep 30\n";
  chmod((bin + "/xfreerdp").c_str(), 0755);

  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    double c = coldStart(runner, cold);
    double l = deepLink(runner, linked, bin);
    std::printf("run %2d  cold start to first frame %7.1f ms   deep link to viewer started %7.1f ms\n", i + 1, c, l);
    if (c > 0) a.push_back(c);
    if (l > 0) b.push_back(l);
  }
  double ma = median(a), mb = median(b);
  std::printf("median  cold start to first frame %7.1f ms   deep link to viewer started %7.1f ms   ratio %.2f\n", ma, mb,
              ma > 0 ? mb / ma : -1.0);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
