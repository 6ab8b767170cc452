// The whole program: desktop_runner with the real client and SDK against the
// devserver on a private X server, signed in with the keyboard as a user
// would, then the desktop list: its first load, and a click on a card that
// starts the (fake) viewer with the desktop's connection.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "devserver_harness.h"
#include "vm_list_support.h"
#include "xvfb.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

template <class F>
bool eventually(F pred, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

std::string logsUnder(const fs::path& dir) {
  std::string all;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return all;
  for (auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) all += readFile(e.path().string());
  return all;
}

// The left edge of the first white card on row y of a screenshot, or -1.
int firstCardLeft(const std::string& png, int y) {
  GdkPixbuf* p = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!p) return -1;
  int found = -1;
  const int n = gdk_pixbuf_get_n_channels(p), stride = gdk_pixbuf_get_rowstride(p);
  const guchar* row = gdk_pixbuf_get_pixels(p) + y * stride;
  for (int x = 0, run = 0; x < gdk_pixbuf_get_width(p); ++x) {
    const guchar* px = row + x * n;
    run = px[0] > 235 && px[1] > 235 && px[2] > 235 ? run + 1 : 0;
    if (run == 40) {
      found = x - 39;
      break;
    }
  }
  g_object_unref(p);
  return found;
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
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  };
  xdotool("windowfocus --sync " + std::to_string(window->id));
  ASSERT_TRUE(eventually([&] { return logsUnder(home / "state").find("Config service initialized") != std::string::npos ||
                                      logsUnder(home / "state").find("Route: /") != std::string::npos; },
                         15000))
      << readFile(logPath);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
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
        left = firstCardLeft(shot, 540);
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

}  // namespace
