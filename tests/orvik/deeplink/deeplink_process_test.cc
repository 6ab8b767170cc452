// The whole program started with a link, as a browser starts it: the real
// runner, client and SDK on a private X server, fake viewers on PATH. Each
// launcher page is also saved as a picture under build/screenshots/deeplink.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "deeplink_support.h"
#include "xvfb.h"

namespace fs = std::filesystem;
using namespace testsupport;
using deeplinktest::makeLink;
using deeplinktest::rdpPayload;

namespace {

std::string runner() { return std::string(ORVIK_APP_DIR) + "/desktop_runner"; }

struct Home {
  fs::path dir;
  explicit Home(const std::string& language) {
    char tmpl[] = "/tmp/orvik-deeplink-XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(dir / "config" / "orvik");
    fs::create_directories(dir / "state");
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    std::ofstream(dir / "config" / "orvik" / "config.json")
        << deeplinktest::Json{{"language", language}, {"debug", true}}.dump();
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::vector<std::string> env(const Xvfb& x, const std::string& path) const {
    return {"DISPLAY=" + x.display(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "GTK_THEME=Adwaita", "HOME=" + dir.string(),
            "XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_STATE_HOME=" + (dir / "state").string(),
            "XDG_RUNTIME_DIR=" + (dir / "run").string(), "PATH=" + path, "FAKE_MODE=run",
            "FAKE_RECORD=" + (dir / "record").string(), "ORVIK_SDK_LIB_DIR=" + std::string(ORVIK_APP_DIR) + "/lib"};
  }
  std::string log() const { return readFile((dir / "state" / "orvik" / "orvik.log").string()); }
};

// Red pixels of the error page's icon inside the window.
int redPixels(const std::string& png, const X11Window& w) {
  GdkPixbuf* p = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!p) return -1;
  int n = 0, ch = gdk_pixbuf_get_n_channels(p), stride = gdk_pixbuf_get_rowstride(p);
  const guchar* px = gdk_pixbuf_get_pixels(p);
  for (int y = std::max(0, w.y); y < std::min(gdk_pixbuf_get_height(p), w.y + w.height); ++y)
    for (int x = std::max(0, w.x); x < std::min(gdk_pixbuf_get_width(p), w.x + w.width); ++x) {
      const guchar* q = px + y * stride + x * ch;
      if (q[0] > 200 && q[1] < 110 && q[2] < 100) ++n;
    }
  g_object_unref(p);
  return n;
}

std::string shotPath(const std::string& name) {
  fs::path dir = fs::path(ORVIK_BUILD_DIR) / "screenshots" / "deeplink";
  fs::create_directories(dir);
  return (dir / (name + ".png")).string();
}

TEST(DeepLinkProcess, AValidLinkConnectsAndTheLauncherCloses) {
  Xvfb x(1024, 768);
  Home home("en");
  deeplinktest::Viewers viewers(home.dir.string());
  viewers.install("xfreerdp");
  std::string path = viewers.bin() + ":/usr/bin:/bin";
  std::string logPath = (home.dir / "runner.log").string();
  pid_t pid = spawn({runner(), makeLink(rdpPayload())}, home.env(x, path), logPath);
  int status = waitExit(pid, 30000);
  EXPECT_EQ(status, 0) << readFile(logPath);
  ASSERT_TRUE(viewers.started("xfreerdp")) << home.log();
  auto args = viewers.args("xfreerdp");
  EXPECT_EQ(args.front(), "/v:127.0.0.1:3389");
  EXPECT_NE(std::find(args.begin(), args.end(), "/u:bob"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "/from-stdin:force"), args.end());
  // The link's payload never reaches the log: only its fingerprint.
  std::string log = home.log();
  EXPECT_NE(log.find("orvik:// link #"), std::string::npos) << log;
  EXPECT_EQ(log.find("payload="), std::string::npos) << log;
}

// An expired and an incomplete link stay on their error page; Enter presses
// its one button, which closes the application.
TEST(DeepLinkProcess, ExpiredAndIncompleteLinksShowTheirErrorPage) {
  struct Case {
    const char* name;
    std::function<deeplinktest::Json()> payload;  // made at each start: a link's age counts from then
    const char* logLine;
  };
  const Case cases[] = {
      {"expired", [] { return rdpPayload(16000); }, "DeepLink expired: age="},
      {"incomplete",
       [] {
         auto p = rdpPayload();
         p.erase("connectType");
         return p;
       },
       "Parsed DeepLink"},
  };
  for (const auto& language : {"zh", "en"}) {
    for (const auto& c : cases) {
      for (auto [w, h] : {std::pair{1920, 1080}, std::pair{1024, 768}}) {
        Xvfb x(w, h);
        Home home(language);
        deeplinktest::Viewers viewers(home.dir.string());
        viewers.install("xfreerdp");
        std::string logPath = (home.dir / "runner.log").string();
        pid_t pid = spawn({runner(), makeLink(c.payload())}, home.env(x, viewers.bin() + ":/usr/bin:/bin"), logPath);
        auto window = waitForWindowWhere(x.display(), pid, 20000, [](const X11Window& win) { return win.width >= 360; });
        ASSERT_TRUE(window) << readFile(logPath);
        std::string png = shotPath(std::string(c.name) + "-" + language + "-" + std::to_string(w) + "x" + std::to_string(h));
        // Bounded by time, not by a number of tries: on a loaded machine a
        // screenshot alone can take a good part of a second. The window is
        // looked up again each time: first seen, it may not be centred yet.
        bool shown = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!shown && std::chrono::steady_clock::now() < deadline) {
          if (auto now = waitForWindowWhere(x.display(), pid, 1000, [](const X11Window& win) { return win.width >= 360; }))
            window = now;
          ASSERT_TRUE(screenshot(x.display(), png));
          shown = redPixels(png, *window) > 200;
          if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(shown) << c.name << ": no error page\n" << home.log();
        std::string log = home.log();
        if (std::string(c.name) == "expired") EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
        else EXPECT_EQ(log.find(c.logLine), std::string::npos) << log;
        EXPECT_FALSE(viewers.started("xfreerdp"));
        int st = 0;
        EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0) << "the error page stays until it is closed";
        std::string cmd = "DISPLAY=" + x.display() + " xdotool windowfocus --sync " + std::to_string(window->id) +
                          " key Return >/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_EQ(waitExit(pid, 10000), 0) << "Enter on the close button ends the launcher";
      }
    }
  }
}

}  // namespace
