/*
 * Reads window, focus and cursor state straight from the X server and moves the pointer through
 * XTest. Each free function works over a fresh connection that closes on return, so nothing is
 * kept between calls, and a display that cannot be opened throws. SilentWindowManager instead
 * holds one connection for its whole life, because its announcement depends on a window that
 * connection owns.
 */
#include "x11_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace plugintest {
namespace {

struct Connection {
  explicit Connection(const std::string& name) : d(XOpenDisplay(name.c_str())) {
    if (!d) throw std::runtime_error("cannot open X display " + name);
  }
  ~Connection() { XCloseDisplay(d); }
  Display* d;
};

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

X11Geometry x11Geometry(const std::string& display, unsigned long window) {
  Connection c(display);
  X11Geometry g;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(c.d, window, &attrs)) return g;
  g.width = attrs.width;
  g.height = attrs.height;
  g.viewable = attrs.map_state == IsViewable;
  Window child;
  // The position in attrs is relative to the parent, which may be a window manager's frame, so the
  // window's origin is translated to root coordinates.
  XTranslateCoordinates(c.d, window, DefaultRootWindow(c.d), 0, 0, &g.x, &g.y, &child);
  XSizeHints hints;
  long supplied = 0;
  // Without PMinSize the minimum fields mean nothing, and g keeps its zeros.
  if (XGetWMNormalHints(c.d, window, &hints, &supplied) && (hints.flags & PMinSize)) {
    g.minWidth = hints.min_width;
    g.minHeight = hints.min_height;
  }
  return g;
}

std::string x11Title(const std::string& display, unsigned long window) {
  Connection c(display);
  Atom prop = XInternAtom(c.d, "_NET_WM_NAME", False), utf8 = XInternAtom(c.d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  // The length of 4096 counts 32-bit units, so up to 16384 bytes are read. A missing title or one
  // of another type gives an empty string.
  if (XGetWindowProperty(c.d, window, prop, 0, 4096, False, utf8, &type, &format, &n, &after, &data) == Success &&
      data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return out;
}

std::vector<std::string> x11NetWmState(const std::string& display, unsigned long window) {
  Connection c(display);
  std::vector<std::string> out;
  Atom prop = XInternAtom(c.d, "_NET_WM_STATE", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(c.d, window, prop, 0, 1024, False, XA_ATOM, &type, &format, &n, &after, &data) == Success &&
      data) {
    // Xlib hands out format 32 items as C longs, 8 bytes each on 64-bit Linux, which is also the
    // size of Atom.
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < n; ++i) {
      char* name = XGetAtomName(c.d, atoms[i]);
      out.emplace_back(name);
      XFree(name);
    }
    XFree(data);
  }
  return out;
}

bool x11HasState(const std::string& display, unsigned long window, const std::string& state) {
  auto states = x11NetWmState(display, window);
  return std::find(states.begin(), states.end(), state) != states.end();
}

bool x11DecorationsOff(const std::string& display, unsigned long window) {
  Connection c(display);
  Atom prop = XInternAtom(c.d, "_MOTIF_WM_HINTS", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  bool off = false;
  if (XGetWindowProperty(c.d, window, prop, 0, 5, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
          Success &&
      data) {
    // Flags 2 with decorations 0 gives true; flags 0 gives false whatever v[2] holds, and so does
    // a property with fewer than three items.
    auto* v = reinterpret_cast<unsigned long*>(data);
    // flags bit 1: the decorations field is valid; decorations 0: none.
    off = n >= 3 && (v[0] & 2) && v[2] == 0;
    XFree(data);
  }
  return off;
}

unsigned long x11InputFocus(const std::string& display) {
  Connection c(display);
  Window focus;
  int revert;
  XGetInputFocus(c.d, &focus, &revert);
  return focus;
}

bool x11WindowExists(const std::string& display, unsigned long window) {
  Connection c(display);
  // A missing window raises BadWindow, and Xlib's default handler would end the process. The
  // handler is process-wide, not per connection, so XSync collects outstanding errors before the
  // old one returns.
  auto old = XSetErrorHandler(ignoreErrors);
  XWindowAttributes attrs;
  bool exists = XGetWindowAttributes(c.d, window, &attrs) != 0;
  XSync(c.d, False);
  XSetErrorHandler(old);
  return exists;
}

bool x11CursorInvisible(const std::string& display) {
  Connection c(display);
  XFixesCursorImage* image = XFixesGetCursorImage(c.d);
  if (!image) throw std::runtime_error("XFixesGetCursorImage failed");
  bool invisible = true;
  // Each pixel is ARGB in the low 32 bits of an unsigned long; a single alpha above 0, even 1,
  // makes the cursor visible.
  for (int i = 0; i < image->width * image->height; ++i)
    if ((image->pixels[i] >> 24) & 0xff) invisible = false;
  XFree(image);
  return invisible;
}

void x11MovePointerBy(const std::string& display, int dx, int dy) {
  Connection c(display);
  // The last argument is a delay, and CurrentTime is 0, so the move happens at once; XSync waits
  // until the server has handled it.
  XTestFakeRelativeMotionEvent(c.d, dx, dy, CurrentTime);
  XSync(c.d, False);
}

void x11MovePointerTo(const std::string& display, int x, int y) {
  Connection c(display);
  XTestFakeMotionEvent(c.d, DefaultScreen(c.d), x, y, CurrentTime);
  XSync(c.d, False);
}

}  // namespace plugintest

namespace plugintest {

SilentWindowManager::SilentWindowManager(const std::string& display, const std::vector<std::string>& supported) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) throw std::runtime_error("cannot open X display " + display);
  _display = d;
  Window root = DefaultRootWindow(d);
  Window check = XCreateSimpleWindow(d, root, -10, -10, 1, 1, 0, 0, 0);
  Atom checkAtom = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  // EWMH clients follow this property from the root to the check window and expect the same
  // property there to name that window itself, hence the second write.
  XChangeProperty(d, root, checkAtom, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check), 1);
  XChangeProperty(d, check, checkAtom, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check), 1);
  const char name[] = "silent";
  XChangeProperty(d, check, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(name), sizeof name - 1);
  std::vector<Atom> atoms;
  for (auto& s : supported) atoms.push_back(XInternAtom(d, s.c_str(), False));
  XChangeProperty(d, root, XInternAtom(d, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
  // Pushes the buffered requests out, so the announcement is in place when the constructor
  // returns.
  XSync(d, False);
}

SilentWindowManager::~SilentWindowManager() {
  // Closing the connection destroys the check window; the root properties stay behind but then
  // name a window that no longer exists.
  if (_display) XCloseDisplay(static_cast<Display*>(_display));
}

}  // namespace plugintest
