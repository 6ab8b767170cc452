// The whole program: desktop_runner with the real client and SDK against the
// devserver on a private X server, signed in with the keyboard as a user
// would, then the desktop list: its first load, and a click on a card that
// starts the (fake) viewer with the desktop's connection; and the favourite's
// automatic connection over two starts of one profile.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "eventually.h"
#include "devserver_harness.h"
#include "vm_list_support.h"
#include "xvfb.h"

// Last: it brings Xlib in, whose macros clash with C++ headers.
#include "login/sign_in_picture.h"

namespace fs = std::filesystem;
using namespace testsupport;
using vmlisttest::requestsTo;

namespace {

using testsupport::eventually;

std::string logsUnder(const fs::path& dir) {
  std::string all;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return all;
  for (auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) all += readFile(e.path().string());
  return all;
}

// Until the sign-in card takes keys, looking at the screen; when it never
// does, the screen is kept as the named screenshot.
bool signInTakesKeys(const std::string& display, const std::string& name) {
  logintest::SignInCardWatch watch;
  const bool ready =
      eventually([&] { return watch.takesKeys(logintest::Picture::ofScreen(display, 1920, 1080)); }, 15000);
  if (!ready) {
    const std::string dir = std::string(ORVIK_BUILD_DIR) + "/screenshots";
    fs::create_directories(dir);
    screenshot(display, dir + "/" + name + ".png");
  }
  return ready;
}

// The left edge of the first white card on row y of a screenshot, or -1.
// The left edges of the white cards on row y of a screenshot (runs of at
// least 40 white pixels).
std::vector<int> cardLefts(const std::string& png, int y) {
  std::vector<int> lefts;
  GdkPixbuf* p = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!p) return lefts;
  const int n = gdk_pixbuf_get_n_channels(p), stride = gdk_pixbuf_get_rowstride(p);
  const guchar* row = gdk_pixbuf_get_pixels(p) + y * stride;
  for (int x = 0, run = 0; x < gdk_pixbuf_get_width(p); ++x) {
    const guchar* px = row + x * n;
    run = px[0] > 235 && px[1] > 235 && px[2] > 235 ? run + 1 : 0;
    if (run == 40) lefts.push_back(x - 39);
  }
  g_object_unref(p);
  return lefts;
}

TEST(VmListProcess, SignInShowsTheListAndAClickConnects) {
  devtest::DevServer server;
  Xvfb x(1920, 1080);
  vmlisttest::FakeViewers viewers;
  char pattern[] = "/tmp/orvik-vmlist-process-XXXXXX";
  fs::path home = mkdtemp(pattern);
  fs::create_directories(home / "config" / "orvik");
  std::ofstream(home / "config" / "orvik" / "config.json")
      << devtest::Json{{"server", server.base},           {"ca_file", server.caFile},
                       {"language", "en"},                {"debug", true},
                       {"accepted_privacy_policy", true}, {"privacy_policy_accepted_date", "2026-01-01"}}
             .dump();
  std::vector<std::string> env = {"DISPLAY=" + x.display(),
                                  "GDK_BACKEND=x11",
                                  "NO_AT_BRIDGE=1",
                                  "GTK_THEME=Adwaita",
                                  "HOME=" + home.string(),
                                  "XDG_CONFIG_HOME=" + (home / "config").string(),
                                  "XDG_STATE_HOME=" + (home / "state").string(),
                                  "DBUS_SESSION_BUS_ADDRESS=disabled:",
                                  "PATH=" + viewers.bin() + ":/usr/bin:/bin",
                                  "FAKE_RECORD=" + viewers.record(),
                                  "FAKE_MODE=exit0"};
  auto logPath = (home / "out.log").string();
  pid_t pid = spawn({std::string(ORVIK_APP_DIR) + "/desktop_runner"}, env, logPath);
  auto window = waitForWindow(x.display(), pid, 15000);
  ASSERT_TRUE(window) << readFile(logPath);
  auto xdotool = [&](const std::string& args) {
    std::string cmd = "DISPLAY=" + x.display() + " xdotool " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  xdotool("windowfocus --sync " + std::to_string(window->id));
  ASSERT_TRUE(eventually([&] { return logsUnder(home / "state").find("Config service initialized") != std::string::npos ||
                                      logsUnder(home / "state").find("Route: /") != std::string::npos; },
                         15000))
      << readFile(logPath);
  ASSERT_TRUE(signInTakesKeys(x.display(), "vm_list_process_sign_in")) << "the sign-in card does not take keys";
  xdotool("type --delay 40 test");
  xdotool("key Tab");
  xdotool("type --delay 40 test1234");
  xdotool("key Return");

  ASSERT_TRUE(eventually([&] { return logsUnder(home / "state").find("Loaded 5 VMs") != std::string::npos; }, 15000))
      << logsUnder(home / "state");
  EXPECT_NE(logsUnder(home / "state").find("Route: /vm_list (VM List Page)"), std::string::npos);
  std::string dir = std::string(ORVIK_BUILD_DIR) + "/screenshots";
  fs::create_directories(dir);
  std::string shot = dir + "/vm_list_process.png";
  int left = -1;
  ASSERT_TRUE(eventually(
      [&] {
        if (!screenshot(x.display(), shot)) return false;
        // Several cards in a row: the list, not the sign-in card that may
        // still be drawn for a moment after the route changed.
        auto lefts = cardLefts(shot, 540);
        left = lefts.size() >= 2 ? lefts.front() : -1;
        return left >= 0;
      },
      10000))
      << "no card on screen";
  xdotool("mousemove --sync " + std::to_string(left + 120) + " 560 click 1");
  ASSERT_TRUE(eventually([&] { return viewers.started("xfreerdp3"); }, 15000)) << logsUnder(home / "state");
  EXPECT_NE(viewers.stdinOf("xfreerdp3").find("/v:192.0.2.10:3389"), std::string::npos);
  EXPECT_NE(logsUnder(home / "state").find("Connection successful: 101"), std::string::npos);
  EXPECT_EQ(logsUnder(home / "state").find("test1234"), std::string::npos) << "the password is never logged";
  terminate(pid);
  std::error_code ec;
  fs::remove_all(home, ec);
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// One profile (its own HOME) started as a process again and again, as a user
// closes the client and opens it later.
struct Profile {
  explicit Profile(const devtest::DevServer& server, const Xvfb& x, const vmlisttest::FakeViewers& viewers)
      : display(x.display()) {
    char pattern[] = "/tmp/orvik-vmlist-restart-XXXXXX";
    home = mkdtemp(pattern);
    fs::create_directories(home / "config" / "orvik");
    // Automatic sign-in and the saved password start ticked on the sign-in
    // screen: the first manual sign-in keeps the password for the next start.
    std::ofstream(home / "config" / "orvik" / "config.json")
        << devtest::Json{{"server", server.base},
                         {"ca_file", server.caFile},
                         {"language", "en"},
                         {"debug", true},
                         {"autologin", true},
                         {"save_password", true},
                         {"accepted_privacy_policy", true},
                         {"privacy_policy_accepted_date", "2026-01-01"}}
               .dump();
    // The favourite, as a star on its card stores it.
    std::ofstream(home / "config" / "orvik" / "preferences.json")
        << devtest::Json{{"favorite_vm_id", "101"}, {"favorite_vm_name", "win10-office"}}.dump();
    env = {"DISPLAY=" + display,
           "GDK_BACKEND=x11",
           "NO_AT_BRIDGE=1",
           "GTK_THEME=Adwaita",
           "HOME=" + home.string(),
           "XDG_CONFIG_HOME=" + (home / "config").string(),
           "XDG_STATE_HOME=" + (home / "state").string(),
           "DBUS_SESSION_BUS_ADDRESS=disabled:",
           "PATH=" + viewers.bin() + ":/usr/bin:/bin",
           "FAKE_RECORD=" + viewers.record(),
           "FAKE_MODE=exit0"};
  }
  ~Profile() {
    stop();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  // Starts the client; what the logs held before is skipped by since().
  void start() {
    stop();
    logged = logsUnder(home / "state").size();
    pid = spawn({std::string(ORVIK_APP_DIR) + "/desktop_runner"}, env, (home / "out.log").string());
    window = waitForWindow(display, pid, 15000);
  }
  void stop() {
    if (pid > 0) terminate(pid);
    pid = -1;
  }
  // The log lines of this start.
  std::string since() const {
    std::string all = logsUnder(home / "state");
    return all.size() >= logged ? all.substr(logged) : all;
  }
  bool xdotool(const std::string& args) const {
    std::string cmd = "DISPLAY=" + display + " xdotool " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

  std::string display;
  fs::path home;
  std::vector<std::string> env;
  pid_t pid = -1;
  std::optional<X11Window> window;
  size_t logged = 0;
};

// The favourite connects by itself once per sign-in, and not again when the
// client is started anew with the same profile and signs in by itself.
TEST(VmListProcess, TheFavouriteConnectsOncePerSignInAndNotAfterARestart) {
  devtest::DevServer server;
  Xvfb x(1920, 1080);
  vmlisttest::FakeViewers viewers;
  Profile profile(server, x, viewers);
  const std::string config101 = "/api/v1/vms/101/config";

  {
    SCOPED_TRACE("first start: a manual sign-in, and the favourite connects once");
    profile.start();
    ASSERT_TRUE(profile.window) << readFile((profile.home / "out.log").string());
    ASSERT_TRUE(profile.xdotool("windowfocus --sync " + std::to_string(profile.window->id)));
    ASSERT_TRUE(eventually([&] { return profile.since().find("Route: /") != std::string::npos; }, 15000))
        << profile.since();
    ASSERT_TRUE(signInTakesKeys(x.display(), "vm_list_restart_sign_in")) << "the sign-in card does not take keys";
    ASSERT_TRUE(profile.xdotool("type --delay 40 test"));
    ASSERT_TRUE(profile.xdotool("key Tab"));
    ASSERT_TRUE(profile.xdotool("type --delay 40 test1234"));
    ASSERT_TRUE(profile.xdotool("key Return"));
    ASSERT_TRUE(eventually([&] { return viewers.launches("xfreerdp3") == 1; }, 20000)) << profile.since();
    EXPECT_NE(profile.since().find("Auto-connecting to favorite VM: win10-office (101)"), std::string::npos);
    EXPECT_NE(viewers.stdinOf("xfreerdp3").find("/v:192.0.2.10:3389"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return profile.since().find("Connection successful: 101") != std::string::npos; },
                           15000))
        << profile.since();
    EXPECT_EQ(requestsTo(server, config101).size(), 1u);
    profile.stop();
  }
  {
    SCOPED_TRACE("second start: signed in by itself, the favourite stays unconnected");
    profile.start();
    ASSERT_TRUE(profile.window) << readFile((profile.home / "out.log").string());
    ASSERT_TRUE(eventually(
        [&] {
          return profile.since().find("Skip auto-connect: already connected in this session") != std::string::npos;
        },
        20000))
        << profile.since();
    EXPECT_NE(profile.since().find("Attempting auto login (first time)"), std::string::npos);
    EXPECT_EQ(occurrences(profile.since(), "Loaded 5 VMs"), 1);
    // Well past the half second after which it would have connected.
    EXPECT_FALSE(
        eventually([&] { return viewers.launches("xfreerdp3") > 1 || requestsTo(server, config101).size() > 1; }, 1500));
    EXPECT_EQ(viewers.launches("xfreerdp3"), 1);
    EXPECT_EQ(profile.since().find("Auto-connecting to favorite VM"), std::string::npos);
    profile.stop();
  }
}

}  // namespace
