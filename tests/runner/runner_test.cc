#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "xvfb.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// A bundle laid out like the installed one: the runner with lib/ beside it,
// every library real except the client, which is the probe.
class ProbeBundle {
 public:
  ProbeBundle() {
    dir_ = fs::temp_directory_path() / ("orvik-runner-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "lib");
    fs::copy_file(RUNNER_EXE, dir_ / "desktop_runner");
    fs::path realLib = fs::path(RUNNER_EXE).parent_path() / "lib";
    for (auto& e : fs::directory_iterator(realLib)) {
      if (e.path().filename() == "libclient_app.so") continue;
      fs::create_symlink(e.path(), dir_ / "lib" / e.path().filename());
    }
    fs::create_symlink(PROBE_CLIENT, dir_ / "lib" / "libclient_app.so");
  }
  ~ProbeBundle() { fs::remove_all(dir_); }
  std::string runner() const { return (dir_ / "desktop_runner").string(); }
  std::string log(const std::string& name) const { return (dir_ / (name + ".log")).string(); }

 private:
  fs::path dir_;
};

ProbeBundle& bundle() {
  static ProbeBundle b;
  return b;
}

std::vector<std::string> env(const Xvfb& x) { return {"DISPLAY=" + x.display(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"}; }

bool waitForText(const std::string& path, const std::string& text, int ms) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (readFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct SizeCase {
  int monitorW, monitorH, expectW, expectH;
};

class RunnerWindowSize : public testing::TestWithParam<SizeCase> {};

TEST_P(RunnerWindowSize, FollowsThreeQuartersOfTheMonitorWithAFloor) {
  auto c = GetParam();
  Xvfb x(c.monitorW, c.monitorH);
  auto logPath = bundle().log("size" + std::to_string(c.monitorW));
  pid_t pid = spawn({bundle().runner()}, env(x), logPath);
  auto w = waitForWindowWhere(x.display(), pid, 10000, [](const X11Window& w) { return w.width > 10; });
  ASSERT_TRUE(w) << readFile(logPath);
  EXPECT_EQ(w->width, c.expectW);
  EXPECT_EQ(w->height, c.expectH);
  EXPECT_EQ(w->minWidth, 800);
  EXPECT_EQ(w->minHeight, 600);
  EXPECT_EQ(w->title, "ORVIK 云桌面");
  EXPECT_FALSE(w->hasHeaderBarDecorations) << "no GNOME Shell: the title goes on the window itself";
  // Centred on the screen.
  EXPECT_EQ(w->x, (c.monitorW - c.expectW) / 2);
  EXPECT_EQ(w->y, (c.monitorH - c.expectH) / 2);
  EXPECT_TRUE(waitForText(logPath, "probe: argc=0", 5000)) << readFile(logPath);
  terminate(pid);
}

INSTANTIATE_TEST_SUITE_P(Monitors, RunnerWindowSize,
                         testing::Values(SizeCase{1024, 768, 800, 600}, SizeCase{1920, 1080, 1440, 810},
                                         SizeCase{1066, 800, 800, 600}),
                         [](const auto& info) {
                           return std::to_string(info.param.monitorW) + "x" + std::to_string(info.param.monitorH);
                         });

TEST(Runner, HandsADeepLinkToTheClientAndEachStartIsItsOwnProcess) {
  Xvfb x(1920, 1080);
  auto firstLog = bundle().log("link1"), secondLog = bundle().log("link2");
  pid_t first = spawn({bundle().runner(), "orvik://connect?payload=one"}, env(x), firstLog);
  ASSERT_TRUE(waitForText(firstLog, "probe: arg=orvik://connect?payload=one", 10000)) << readFile(firstLog);
  EXPECT_TRUE(waitForText(firstLog, "probe: argc=1", 1000));
  pid_t second = spawn({bundle().runner(), "reruvozovid://other"}, env(x), secondLog);
  ASSERT_TRUE(waitForText(secondLog, "probe: arg=reruvozovid://other", 10000)) << readFile(secondLog);
  // Non-unique: the second start did not hand its link to the first.
  EXPECT_EQ(readFile(firstLog).find("reruvozovid://other"), std::string::npos);
  EXPECT_TRUE(waitForWindow(x.display(), first, 5000));
  EXPECT_TRUE(waitForWindow(x.display(), second, 5000));
  terminate(first);
  terminate(second);
}

TEST(Runner, TitleRuleFollowsTheWindowManager) {
  struct Case {
    const char* wm;
    bool headerBar;
  };
  for (auto c : {Case{"Xfwm4", false}, Case{"GNOME Shell", true}}) {
    Xvfb x(1920, 1080);
    FakeWindowManagerName wm(x.display(), c.wm);
    auto logPath = bundle().log(std::string("wm-") + (c.headerBar ? "gnome" : "other"));
    pid_t pid = spawn({bundle().runner()}, env(x), logPath);
    auto w = waitForWindowWhere(x.display(), pid, 10000, [](const X11Window& w) { return w.width > 10; });
    ASSERT_TRUE(w) << readFile(logPath);
    // A header bar draws its own title bar and tells the WM to draw none.
    EXPECT_EQ(w->wmDecorationsOff, c.headerBar) << c.wm;
    if (!c.headerBar) EXPECT_EQ(w->title, "ORVIK 云桌面");
    terminate(pid);
  }
}

// GTK opens OpenGL at start-up only to choose its visuals, which maps the
// whole GL driver (Mesa's, with LLVM, on a machine without a GPU) into a
// client that never draws with GL. The runner keeps the driver out, and what
// the user set for GDK_GL, or its absence, is what the client's own children
// inherit.
TEST(Runner, LoadsNoGlDriverAndHandsGdkGlOnUnchanged) {
  struct Case {
    const char* userSetting;  // nullptr: not set
    const char* clientSees;
  };
  for (auto c : {Case{nullptr, "(unset)"}, Case{"gles", "gles"}}) {
    Xvfb x(1920, 1080);
    auto e = env(x);
    if (c.userSetting) e.push_back(std::string("GDK_GL=") + c.userSetting);
    auto logPath = bundle().log(std::string("gl-") + (c.userSetting ? c.userSetting : "unset"));
    pid_t pid = spawn({bundle().runner()}, e, logPath);
    ASSERT_TRUE(waitForText(logPath, "probe: GDK_GL=", 10000)) << readFile(logPath);
    EXPECT_NE(readFile(logPath).find(std::string("probe: GDK_GL=") + c.clientSees + "\n"), std::string::npos)
        << readFile(logPath);
    ASSERT_TRUE(waitForWindow(x.display(), pid, 5000));
    if (!c.userSetting) {
      std::string maps = readFile("/proc/" + std::to_string(pid) + "/maps");
      ASSERT_FALSE(maps.empty());
      for (const char* driver : {"_dri.so", "libLLVM", "libGLX_mesa"})
        EXPECT_EQ(maps.find(driver), std::string::npos) << driver << " is mapped";
    }
    terminate(pid);
  }
}

}  // namespace
