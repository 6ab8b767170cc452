#include "login_support.h"

#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <orvik_sdk/api/config.h>
#include <toolkit/theme.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "orvik/my_app.h"
#include "orvik/pages/login/login_page.h"
#include "orvik/providers/auth_provider.h"
#include "orvik/services/api_service.h"
#include "orvik/services/config_service.h"

// X11 last: its macros (None, Bool, Status) clash with C++ headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace logintest {
namespace {

// Goes through the tree depth first and joins the texts with nothing between them: labels "Sign"
// and "in" give "Signin". Hidden labels count too.
std::string collectLabels(Gtk::Widget& w) {
  if (auto* l = dynamic_cast<Gtk::Label*>(&w)) return l->get_text();
  std::string out;
  if (auto* c = dynamic_cast<Gtk::Container*>(&w))
    for (auto* child : c->get_children()) out += collectLabels(*child);
  return out;
}

}  // namespace

const std::string& display() { return testsupport::inputDisplay(); }

void pressKey(Gtk::Window& window, unsigned keysym, bool shift, bool control) {
  testsupport::pressKey(window, keysym, shift, control, {.afterFocusMs = 10, .afterKeyMs = 15});
}

void type(Gtk::Window& window, const std::string& text) {
  Display* d = testsupport::inputXDisplay();
  for (char c : text) {
    // Printable ASCII keysyms are the characters themselves.
    KeySym sym = c == ' ' ? XK_space : static_cast<KeySym>(static_cast<unsigned char>(c));
    KeyCode code = XKeysymToKeycode(d, sym);
    // Shift is needed when the key's unshifted symbol differs from the wanted one: for "A" the key
    // gives "a", so shift is held; for "1" it gives "1", so it is not. A character without a key
    // has code 0 and gets no shift.
    bool shift = code && XkbKeycodeToKeysym(d, code, 0, 0) != sym;
    pressKey(window, static_cast<unsigned>(sym), shift);
  }
}

void typeInto(Gtk::Window& window, Gtk::Widget& field, const std::string& text) {
  click(field);
  // Control+A selects the old text, so the first typed character replaces it. An empty text types
  // nothing, which is why BackSpace then has to remove the selection.
  pressKey(window, XK_a, false, true);
  if (text.empty())
    pressKey(window, XK_BackSpace);
  else
    type(window, text);
}

bool waitFor(const std::function<bool()>& pred, int timeoutMs) { return toolkit::runLoopUntil(pred, timeoutMs); }

std::string textOf(Gtk::Widget& w) { return collectLabels(w); }

// ---- App ---------------------------------------------------------------------------

App::App(int width, int height, const std::string& language) : _width(width), _height(height) {
  toolkit::theme::apply();
  // Set before the shell is built, so that its first texts are already in this language;
  // resetAll() leaves the language alone.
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
  window.set_resizable(false);
  // Throws because googletest's ASSERT macros cannot be used in a constructor.
  if (!testsupport::showLaidOut(window, width, height, 5000, [&] { return app->router() != nullptr; }))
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

// Null while there is no router and also when another page is on top, since the cast fails then.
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
  // The count must match exactly, so a dialog still closing or one too many keeps this waiting
  // until the time runs out.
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
  if (!testsupport::screenshot(display(), path, _width, _height)) ADD_FAILURE() << "screenshot failed: " << path;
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

// With present, a script placed first in PATH writes each argument on a line of its own:
// "systemctl poweroff -i" is logged as "poweroff" and "-i". Otherwise PATH holds just the empty
// folder, so a lookup finds no systemctl and no other program either.
FakeSystemctl::FakeSystemctl(bool present) {
  _dir = devtest::makeTempDir();
  _log = _dir + "/calls";
  if (present) {
    std::ofstream script(_dir + "/systemctl");
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << _log << "'; done\n";
    // Closed before use: the text must be on disk, and Linux refuses to run a file that is still
    // open for writing.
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
  // Before the first call there is no log file; the stream then fails to open and the result is an
  // empty string.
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
  auto xvfb = testsupport::startGtkOnOwnDisplay(argc, argv);
  if (xvfb) {
    testing::AddGlobalTestEnvironment(new coretest::CoreEnvironment);
    testing::AddGlobalTestEnvironment(new logintest::ServicesEnvironment);
  }
  return RUN_ALL_TESTS();
}
