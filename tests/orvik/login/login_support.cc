#include "login_support.h"

#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <orvik_sdk/api/config.h>
#include <toolkit/theme.h>
#include <xvfb.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "orvik/my_app.h"
#include "orvik/pages/login_page.h"
#include "orvik/providers/auth_provider.h"
#include "orvik/services/api_service.h"
#include "orvik/services/config_service.h"

// X11 last: its macros (None, Bool, Status) clash with C++ headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace logintest {
namespace {

std::string& displayName() {
  static std::string name;
  return name;
}

Display* xdisplay() {
  static Display* d = XOpenDisplay(displayName().c_str());
  return d;
}

void rootPointOf(Gtk::Widget& widget, int x, int y, int& rx, int& ry) {
  auto* top = widget.get_toplevel();
  int tx = 0, ty = 0;
  widget.translate_coordinates(*top, x, y, tx, ty);
  int ox = 0, oy = 0;
  top->get_window()->get_origin(ox, oy);
  rx = ox + tx;
  ry = oy + ty;
}

GtkWidget* findIn(GtkWidget* w, const std::string& name) {
  if (gtk_widget_get_name(w) == name) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  struct Search {
    const std::string* name;
    GtkWidget* found = nullptr;
  } search{&name};
  gtk_container_forall(
      GTK_CONTAINER(w),
      [](GtkWidget* child, gpointer data) {
        auto* s = static_cast<Search*>(data);
        if (!s->found) s->found = findIn(child, *s->name);
      },
      &search);
  return search.found;
}

std::string collectLabels(Gtk::Widget& w) {
  if (auto* l = dynamic_cast<Gtk::Label*>(&w)) return l->get_text();
  std::string out;
  if (auto* c = dynamic_cast<Gtk::Container*>(&w))
    for (auto* child : c->get_children()) out += collectLabels(*child);
  return out;
}

}  // namespace

const std::string& display() { return displayName(); }

void settle(int ms) {
  XSync(xdisplay(), False);
  toolkit::runLoopFor(ms);
}

void clickAt(Gtk::Widget& widget, int x, int y) {
  int rx = 0, ry = 0;
  rootPointOf(widget, x, y, rx, ry);
  Display* d = xdisplay();
  XTestFakeMotionEvent(d, -1, rx, ry, CurrentTime);
  XSync(d, False);
  settle(30);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  settle();
}

void click(Gtk::Widget& widget) {
  auto a = widget.get_allocation();
  clickAt(widget, a.get_width() / 2, a.get_height() / 2);
}

void pressKey(Gtk::Window& window, unsigned keysym, bool shift, bool control) {
  Display* d = xdisplay();
  XSetInputFocus(d, gdk_x11_window_get_xid(window.get_window()->gobj()), RevertToParent, CurrentTime);
  XSync(d, False);
  settle(10);
  KeyCode code = XKeysymToKeycode(d, keysym);
  KeyCode shiftCode = XKeysymToKeycode(d, XK_Shift_L), controlCode = XKeysymToKeycode(d, XK_Control_L);
  if (control) XTestFakeKeyEvent(d, controlCode, True, CurrentTime);
  if (shift) XTestFakeKeyEvent(d, shiftCode, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(d, shiftCode, False, CurrentTime);
  if (control) XTestFakeKeyEvent(d, controlCode, False, CurrentTime);
  settle(15);
}

void type(Gtk::Window& window, const std::string& text) {
  Display* d = xdisplay();
  for (char c : text) {
    // Printable ASCII keysyms are the characters themselves.
    KeySym sym = c == ' ' ? XK_space : static_cast<KeySym>(static_cast<unsigned char>(c));
    KeyCode code = XKeysymToKeycode(d, sym);
    bool shift = code && XkbKeycodeToKeysym(d, code, 0, 0) != sym;
    pressKey(window, static_cast<unsigned>(sym), shift);
  }
}

void typeInto(Gtk::Window& window, Gtk::Widget& field, const std::string& text) {
  click(field);
  pressKey(window, XK_a, false, true);
  if (text.empty())
    pressKey(window, XK_BackSpace);
  else
    type(window, text);
}

bool waitFor(const std::function<bool()>& pred, int timeoutMs) { return toolkit::runLoopUntil(pred, timeoutMs); }

Gtk::Widget* find(Gtk::Widget& root, const std::string& name) { return Glib::wrap(findIn(root.gobj(), name)); }

bool onScreen(Gtk::Widget& w) { return w.get_is_drawable() && w.get_mapped(); }

std::string textOf(Gtk::Widget& w) { return collectLabels(w); }

// ---- App ---------------------------------------------------------------------------

App::App(int width, int height, const std::string& language) : _width(width), _height(height) {
  toolkit::theme::apply();
  orvik_sdk::configSetString("language", language);
  auth = std::make_shared<orvik::AuthProvider>();
  coretest::await(auth->init());
  overlay = Gtk::make_managed<Gtk::Overlay>();
  app = Gtk::make_managed<orvik::MyApp>(auth, &_links);
  _scope = toolkit::Provider::attach(*app);
  _scope->provideValue<orvik::AuthProvider>(auth);
  overlay->add(*app);
  toolkit::ModalHost::install(*overlay);
  window.add(*overlay);
  window.set_default_size(width, height);
  window.set_resizable(false);
  window.move(0, 0);
  window.show_all();
  if (!waitFor(
          [&] {
            auto a = window.get_allocation();
            return window.get_mapped() && a.get_width() == width && a.get_height() == height && app->router();
          },
          5000))
    throw std::runtime_error("the test window did not come up");
  settle(50);
}

App::~App() {
  if (auto h = toolkit::ModalHost::of(*overlay)) h->dismissAll();
  window.hide();
  // The shell listens to the link stream of this object: it goes first.
  window.remove();
  settle(30);
}

std::string App::location() const { return app->router() ? app->router()->location() : std::string(); }

orvik::LoginPage* App::loginPage() const {
  auto* router = app->router();
  return router ? dynamic_cast<orvik::LoginPage*>(router->top()) : nullptr;
}

orvik::LoginPage& App::waitForLoginPage() {
  if (!waitFor([&] { return loginPage() && loginPage()->get_mapped(); }, 5000))
    throw std::runtime_error("no sign-in screen came up");
  settle(120);
  return *loginPage();
}

Gtk::Widget& App::waitForDialog(size_t count) {
  if (!waitFor([&] { return dialogs() == count && topDialog() && topDialog()->get_mapped(); }, 10000))
    throw std::runtime_error("the dialog did not come up");
  settle(80);
  return *topDialog();
}

void App::tapOutside() { clickAt(*overlay, 6, 6); }

std::string App::screenshot(const std::string& name) {
  settle(200);
  std::string dir = std::string(ORVIK_BUILD_DIR) + "/screenshots/login";
  std::filesystem::create_directories(dir);
  std::string path = dir + "/" + name + ".png";
  std::string geometry = std::to_string(_width) + "x" + std::to_string(_height) + "+0+0";
  std::string cmd = "DISPLAY=" + display() + " import -window root -crop " + geometry + " +repage '" + path +
                    "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "screenshot failed: " << path;
  return path;
}

// ---- server and state ------------------------------------------------------------------

devtest::DevServer& dev() { return coretest::CoreEnvironment::server(); }

void resetAll(bool privacyAccepted) {
  dev().ctl("POST", "/control/reset");
  coretest::CoreEnvironment::pointAtDevServer();
  orvik::ApiService::instance().clearAccessToken();
  orvik_sdk::configSetBool("accepted_privacy_policy", privacyAccepted);
  for (const char* key : {"autologin", "save_password", "macmode", "thin_mode", "hidesetting"})
    orvik_sdk::configSetBool(key, false);
  orvik_sdk::configSetString("username", "");
  orvik_sdk::configSetPassword("");
  orvik_sdk::configSave();
}

int loginRequests() {
  auto answer = dev().ctl("GET", "/control/requests");
  int n = 0;
  for (const auto& r : answer["requests"])
    if (r.value("path", "") == "/api/v1/auth/login") ++n;
  return n;
}

FakeSystemctl::FakeSystemctl(bool present) {
  _dir = devtest::makeTempDir();
  _log = _dir + "/calls";
  if (present) {
    std::ofstream script(_dir + "/systemctl");
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << _log << "'; done\n";
    script.close();
    std::filesystem::permissions(_dir + "/systemctl", std::filesystem::perms::owner_all);
  }
  const char* old = std::getenv("PATH");
  _oldPath = old ? old : "";
  setenv("PATH", present ? (_dir + ":" + _oldPath).c_str() : _dir.c_str(), 1);
}

FakeSystemctl::~FakeSystemctl() {
  setenv("PATH", _oldPath.c_str(), 1);
  std::error_code ec;
  std::filesystem::remove_all(_dir, ec);
}

std::string FakeSystemctl::calls() const {
  std::ifstream in(_log);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The client's services, started as the client starts them.
class ServicesEnvironment : public testing::Environment {
 public:
  void SetUp() override { coretest::await(orvik::ConfigService::instance().init()); }
};

}  // namespace logintest

// Each test program gets its own X server and devserver.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<testsupport::Xvfb> xvfb;
  if (!GTEST_FLAG_GET(list_tests)) {
    xvfb = std::make_unique<testsupport::Xvfb>(1920, 1080);
    logintest::displayName() = xvfb->display();
    setenv("DISPLAY", xvfb->display().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_THEME", "Adwaita", 1);
    gtk_init(&argc, &argv);
    Gtk::Main::init_gtkmm_internals();
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    testing::AddGlobalTestEnvironment(new coretest::CoreEnvironment);
    testing::AddGlobalTestEnvironment(new logintest::ServicesEnvironment);
  }
  return RUN_ALL_TESTS();
}
