// Whole-process start-up: the real desktop_runner with the real client and
// SDK, each case on a private X server of its own size, checked through X11.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "eventually.h"
#include "xvfb.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// A throwaway home directory for one run of the program, holding its configuration, its state and
// its captured output. It is removed with everything in it when the object goes.
struct Home {
  fs::path dir;
  explicit Home(const std::string& configJson) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/orvik-startup-XXXXXX";
    dir = mkdtemp(pattern);
    fs::create_directories(dir / "config" / "orvik");
    // An empty string means no configuration file at all, not an empty one. The temporary stream
    // closes at the end of the statement, so the file is complete before the program starts.
    if (!configJson.empty()) std::ofstream(dir / "config" / "orvik" / "config.json") << configJson;
  }
  ~Home() { fs::remove_all(dir); }
  // Points the configuration and state folders into this home, so the program reads the case's
  // file and logs where sdkLog() looks. The X11 backend is forced because the checks look at X
  // windows, and the session bus of the machine is kept out.
  std::vector<std::string> env(const Xvfb& x) const {
    return {"DISPLAY=" + x.display(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "HOME=" + dir.string(),
            "XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_STATE_HOME=" + (dir / "state").string(),
            "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  }
  // Joins every regular file below the state folder. The order of the files is not defined, so the
  // result suits a search for a line but not a check of sequence. Before the folder exists it is
  // empty.
  std::string sdkLog() const {
    std::string all;
    if (!fs::exists(dir / "state")) return all;
    for (auto& e : fs::recursive_directory_iterator(dir / "state"))
      if (e.is_regular_file()) all += readFile(e.path().string());
    return all;
  }
};

using testsupport::eventually;

std::string runner() { return std::string(ORVIK_APP_DIR) + "/desktop_runner"; }

struct Case {
  const char* name;
  int displayW, displayH;
  const char* config;
  std::vector<std::string> args;
  int expectW, expectH, expectMinW, expectMinH;
  const char* expectTitle;
  const char* expectLog;  // a line the SDK log must hold, or nullptr
};

class StartupWindow : public testing::TestWithParam<Case> {};

TEST_P(StartupWindow, ShapesTheWindow) {
  const Case& c = GetParam();
  Xvfb x(c.displayW, c.displayH);
  Home home(c.config);
  std::vector<std::string> argv{runner()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  auto logPath = (home.dir / "out.log").string();
  pid_t pid = spawn(argv, home.env(x), logPath);
  // Size, title and minimum width must hold at the same moment, so shapes the window passes
  // through during start-up are skipped. Minimum height and position are left to the checks below,
  // where a mismatch is reported by value.
  auto w = waitForWindowWhere(x.display(), pid, 15000, [&](const X11Window& w) {
    return w.width == c.expectW && w.height == c.expectH && w.title == c.expectTitle && w.minWidth == c.expectMinW;
  });
  // Listed before the assertion so that a timeout can report which windows were there instead.
  auto seen = topLevelWindows(x.display(), pid);
  std::string got;
  for (auto& s : seen)
    got += std::to_string(s.width) + "x" + std::to_string(s.height) + " min " + std::to_string(s.minWidth) + "x" +
           std::to_string(s.minHeight) + " '" + s.title + "'; ";
  ASSERT_TRUE(w) << "windows: " << got << "\n" << readFile(logPath);
  EXPECT_EQ(w->minHeight, c.expectMinH);
  // For the small display this is (1000 - 800) / 2 = 100.
  EXPECT_EQ(w->x, (c.displayW - c.expectW) / 2) << "centred";
  if (c.expectLog) {
    // The log line may reach the disk later than the window appears, so it is polled for up to 100
    // times 50 ms, about five seconds.
    bool found = false;
    for (int i = 0; i < 100 && !found; ++i) {
      found = home.sdkLog().find(c.expectLog) != std::string::npos;
      if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(found) << home.sdkLog();
  }
  terminate(pid);
}

// The normal window takes three quarters of the display: 1920x1080 gives 1440x810 and 2560x1440
// gives 1920x1080. On 1000x700 that would be 750x525, below the minimum, so 800x600 is used. An
// unknown language shows the same title as no language. The link case has its own size and
// minimum, and the blanks before its link do not stop it from being recognised.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupWindow,
    testing::Values(
        Case{"small_display", 1000, 700, R"({"debug": true})", {}, 800, 600, 800, 600, "ORVIK云桌面",
             "Window manager initialized: windowed=750x525, min=800x600"},
        Case{"large_display", 2560, 1440, "", {}, 1920, 1080, 800, 600, "ORVIK云桌面", nullptr},
        Case{"traditional_chinese", 1920, 1080, R"({"language": "zh_TW"})", {}, 1440, 810, 800, 600, "ORVIK雲桌面",
             nullptr},
        Case{"unknown_language", 1920, 1080, R"({"language": "xx"})", {}, 1440, 810, 800, 600, "ORVIK云桌面", nullptr},
        Case{"english", 1920, 1080, R"({"language": "en-US"})", {}, 1440, 810, 800, 600, "ORVIK Cloud Desktop", nullptr},
        Case{"fullscreen", 1280, 720, R"({"fullscreen": true})", {}, 1280, 720, 800, 600, "ORVIK云桌面", nullptr},
        Case{"deep_link_launcher", 1920, 1080, "", {"  orvik://connect?payload=abc"}, 420, 240, 360, 200, "ORVIK",
             nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Startup, ADeepLinkIsNeverWrittenOut) {
  Xvfb x(1280, 720);
  Home home(R"({"debug": true})");
  const std::string secret = "orvik://connect?payload=c2VjcmV0LXBhc3N3b3Jk";
  auto logPath = (home.dir / "out.log").string();
  pid_t pid = spawn({runner(), secret}, home.env(x), logPath);
  // 420 is the width of the link launcher's window, so the link was taken as such.
  ASSERT_TRUE(waitForWindowWhere(x.display(), pid, 15000, [](const X11Window& w) { return w.width == 420; }));
  // Until the link has been parsed and the outcome written out: the error of
  // a payload that is no link is where its text would show.
  EXPECT_TRUE(eventually(
      [&] {
        // The program's output and the SDK's log are searched together, as the outcome may be
        // written to either.
        const std::string out = readFile(logPath) + home.sdkLog();
        return out.find("SDK parse DeepLink error: ") != std::string::npos ||
               out.find("Failed to parse DeepLink") != std::string::npos ||
               out.find("DeepLink parsed successfully") != std::string::npos;
      },
      10000))
      << readFile(logPath) + home.sdkLog();
  terminate(pid);
  // Read again after the process has been told to end, so that late lines are searched as well.
  auto out = readFile(logPath) + home.sdkLog();
  // Shows that link mode was really entered and logged; without it, the absence of the payload
  // below would prove little.
  EXPECT_NE(out.find("Launching as DeepLink mode"), std::string::npos) << out;
  EXPECT_EQ(out.find("c2VjcmV0LXBhc3N3b3Jk"), std::string::npos) << out;
}

TEST(Startup, ABrokenSdkDoesNotStopStartUp) {
  Xvfb x(1280, 720);
  Home home("");
  // The override directory holds a file of the SDK's name that is no library.
  fs::create_directories(home.dir / "sdk");
  std::ofstream(home.dir / "sdk" / "liborvik_sdk.so") << "not a shared object";
  auto env = home.env(x);
  // Added for this case only, so the program looks for the SDK in the folder with the unusable
  // file.
  env.push_back("ORVIK_SDK_LIB_DIR=" + (home.dir / "sdk").string());
  auto logPath = (home.dir / "out.log").string();
  pid_t pid = spawn({runner()}, env, logPath);
  auto w = waitForWindow(x.display(), pid, 15000);
  ASSERT_TRUE(w) << readFile(logPath);
  // Each of the three messages is waited for on its own, so their order does not matter. One
  // failure must not keep the later steps from being tried and reported.
  for (const char* failure :
       {"SDK runtime init failed: ", "Failed to initialize services: ", "Failed to initialize window manager: "})
    EXPECT_TRUE(eventually([&] { return readFile(logPath).find(failure) != std::string::npos; }, 10000))
        << failure << "\n"
        << readFile(logPath);
  // A result of -1 means that no exit was seen within the 300 ms.
  EXPECT_EQ(waitExit(pid, 300), -1) << "still running after the failures";
}

}  // namespace
