/*
 * Runs a private X server and other child processes for tests, and inspects the windows on a
 * display through short-lived Xlib connections. An Xvfb object owns its server process, and its
 * display string is what the window queries and the screenshot take. The window waits poll
 * topLevelWindows, which builds a fresh snapshot from window properties at each call. Children
 * from spawn belong to the caller, who ends them with waitExit or terminate so that they are
 * reaped.
 */
#include "xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace testsupport {

// The server picks a free display number itself and writes it with a newline to the pipe given by
// -displayfd, so "99" becomes ":99". Reading that line also serves as the wait for the server to
// be ready.
Xvfb::Xvfb(int width, int height) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  _pid = fork();
  if (_pid == 0) {
    close(fds[0]);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::string fd = std::to_string(fds[1]);
    // Width, height and depth in one word, such as "1920x1080x24".
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args{"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp",
                                  "-noreset", "+extension", "RANDR"};
    // A test run against a server without some extension says so here,
    // e.g. "-extension MIT-SHM".
    if (const char* extra = std::getenv("ORVIK_TEST_XVFB_ARGS")) {
      std::istringstream words(extra);
      for (std::string w; words >> w;) args.push_back(w);
    }
    // The pointers refer into args, which must not change from here on.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("Xvfb", argv.data());
    // Reached only when exec fails; _exit leaves the parent's atexit handlers and stdio buffers
    // alone.
    _exit(127);
  }
  // The parent must drop its copy of the write end, or the read below would never see end of file
  // when the child dies without writing a number.
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) {
    kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
    throw std::runtime_error("Xvfb did not start (is it installed?)");
  }
  _display = ":" + number;
}

Xvfb::~Xvfb() {
  if (_pid > 0) {
    kill(_pid, SIGTERM);
    // Blocks until the server has gone and reaps it, so no zombie is left.
    waitpid(_pid, nullptr, 0);
  }
}

namespace {

std::string textProperty(Display* d, Window w, const char* name, Atom type) {
  // True means only look the atom up: if no client has created it yet, no window can carry the
  // property.
  Atom prop = XInternAtom(d, name, True);
  if (prop == None) return {};
  Atom actual;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  // The length counts 32-bit units, so 4096 reads at most 16384 bytes. On a type mismatch Xlib
  // reports the actual type and no items, and the result stays empty.
  if (XGetWindowProperty(d, w, prop, 0, 4096, False, type, &actual, &format, &n, &after, &data) == Success && data) {
    if (actual == type && format == 8) out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return out;
}

bool cardinal(Display* d, Window w, const char* name, unsigned long* out) {
  Atom prop = XInternAtom(d, name, True);
  if (prop == None) return false;
  Atom actual;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  bool ok = false;
  if (XGetWindowProperty(d, w, prop, 0, 1, False, XA_CARDINAL, &actual, &format, &n, &after, &data) == Success &&
      data) {
    // Xlib returns format 32 items as an array of long, whatever the size of long, hence the cast.
    // On false, out is left untouched.
    if (n >= 1 && format == 32) {
      *out = *reinterpret_cast<unsigned long*>(data);
      ok = true;
    }
    XFree(data);
  }
  return ok;
}

}  // namespace

// Looks at direct children of the root only, and skips those without a matching _NET_WM_PID.
// Unmapped windows are returned too, with mapped false; waitForWindowWhere filters them out. An
// empty result can also mean that the display could not be opened.
std::vector<X11Window> topLevelWindows(const std::string& display, pid_t pid) {
  std::vector<X11Window> out;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return out;
  Window root = DefaultRootWindow(d), rootRet, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, root, &rootRet, &parent, &children, &count)) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    for (unsigned i = 0; i < count; ++i) {
      unsigned long wpid = 0;
      if (!cardinal(d, children[i], "_NET_WM_PID", &wpid) || static_cast<pid_t>(wpid) != pid) continue;
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(d, children[i], &attrs)) continue;
      X11Window w;
      w.id = children[i];
      // IsViewable also requires the ancestors to be mapped.
      w.mapped = attrs.map_state == IsViewable;
      w.width = attrs.width;
      w.height = attrs.height;
      Window child;
      // Translates the window's own corner, which leaves out any X border; attrs.x and attrs.y
      // would give the outer corner.
      XTranslateCoordinates(d, children[i], root, 0, 0, &w.x, &w.y, &child);
      XSizeHints hints;
      long supplied = 0;
      if (XGetWMNormalHints(d, children[i], &hints, &supplied) && (hints.flags & PMinSize)) {
        w.minWidth = hints.min_width;
        w.minHeight = hints.min_height;
      }
      w.title = textProperty(d, children[i], "_NET_WM_NAME", utf8);
      if (w.title.empty()) w.title = textProperty(d, children[i], "WM_NAME", XA_STRING);
      Atom extents = XInternAtom(d, "_GTK_FRAME_EXTENTS", True);
      if (extents != None) {
        int nprops = 0;
        // Only the presence of the property counts here, so its value is not read.
        Atom* props = XListProperties(d, children[i], &nprops);
        for (int k = 0; k < nprops; ++k)
          if (props[k] == extents) w.hasHeaderBarDecorations = true;
        if (props) XFree(props);
      }
      Atom motif = XInternAtom(d, "_MOTIF_WM_HINTS", True);
      if (motif != None) {
        Atom actual;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, children[i], motif, 0, 5, False, AnyPropertyType, &actual, &format, &n, &after,
                               &data) == Success &&
            data) {
          auto* v = reinterpret_cast<unsigned long*>(data);
          // flags bit 1: decorations field valid; decorations 0: none.
          if (n >= 3 && (v[0] & 2) && v[2] == 0) w.wmDecorationsOff = true;
          XFree(data);
        }
      }
      out.push_back(w);
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return out;
}

FakeWindowManagerName::FakeWindowManagerName(const std::string& display, const std::string& name) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) throw std::runtime_error("cannot open " + display);
  _display = d;
  Window root = DefaultRootWindow(d);
  // One pixel, placed off screen and not mapped, since it exists only to carry properties.
  Window check = XCreateSimpleWindow(d, root, -10, -10, 1, 1, 0, 0, 0);
  Atom supporting = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom wmName = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  // The check window points to itself as well as being named by the root: clients compare the two
  // to tell a live window manager from a stale root property.
  XChangeProperty(d, check, supporting, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check), 1);
  XChangeProperty(d, check, wmName, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(name.data()),
                  static_cast<int>(name.size()));
  XChangeProperty(d, root, supporting, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check), 1);
  XSync(d, False);
}

FakeWindowManagerName::~FakeWindowManagerName() {
  // Closing the connection destroys the check window, so the connection is kept open for as long
  // as the name should be announced.
  if (_display) XCloseDisplay(static_cast<Display*>(_display));
}

std::optional<X11Window> waitForWindow(const std::string& display, pid_t pid, int timeoutMs) {
  return waitForWindowWhere(display, pid, timeoutMs, [](const X11Window&) { return true; });
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& logPath) {
  pid_t pid = fork();
  if (pid == 0) {
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    // putenv keeps the pointer it is given, so each entry needs a copy of its own.
    for (auto& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // There is no PATH search, so argv must begin with a path to the program. A failed exec shows
    // up as exit status 127.
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// An exit gives its status, and death by a signal gives 128 plus its number, so SIGTERM (15) reads
// as 143. Since neither is negative, -1 stands for the timeout. With a timeout of 0 the child is
// killed without being polled.
int waitExit(pid_t pid, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

void terminate(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (waitExit(pid, 3000) == -1) kill(pid, SIGKILL);
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool screenshot(const std::string& display, const std::string& pngPath, int width, int height) {
  std::string crop;
  // A size of 800 by 600 gives "-crop 800x600+0+0"; +repage then drops the canvas of the full
  // screen from the image.
  if (width > 0 && height > 0) crop = " -crop " + std::to_string(width) + "x" + std::to_string(height) + "+0+0 +repage";
  std::string cmd = "DISPLAY=" + display + " import -window root" + crop + " '" + pngPath + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace testsupport
