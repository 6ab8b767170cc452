// The whole program: desktop_runner with the real client and SDK against the
// devserver, on a private X server, signed in through its window with
// xdotool as a user would: agree to the privacy policy, type into the
// fields, click the button. Each step is saved as a picture under
// build/screenshots/login. The controls are found in the pictures: the
// accent-blue primary buttons, and the fields' outlines above the sign-in
// button.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "eventually.h"
#include "devserver_harness.h"
#include "xvfb.h"

// X11 last: its macros (None, Bool, Status) clash with C++ headers.
#include <X11/Xlib.h>

#include "sign_in_picture.h"  // brings Xlib in too

namespace fs = std::filesystem;
using namespace testsupport;
using namespace logintest;

namespace {

struct Home {
  fs::path dir;
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  explicit Home(const devtest::DevServer& server, devtest::Json extra = devtest::Json::object()) {
    char pattern[] = "/tmp/orvik-login-process-XXXXXX";
    dir = mkdtemp(pattern);
    fs::create_directories(dir / "config" / "orvik");
    devtest::Json config{{"server", server.base}, {"ca_file", server.caFile}, {"language", "en"}, {"debug", true}};
    config.update(extra);
    std::ofstream(dir / "config" / "orvik" / "config.json") << config.dump();
  }
  // A "systemctl" that writes down its arguments, first on PATH.
  std::string fakeSystemctl() {
    fs::create_directories(dir / "bin");
    auto calls = (dir / "systemctl-calls").string();
    std::ofstream(dir / "bin" / "systemctl") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << calls
                                            << "'; done\n";
    fs::permissions(dir / "bin" / "systemctl", fs::perms::owner_all);
    path = (dir / "bin").string() + ":" + path;
    return calls;
  }
  ~Home() { fs::remove_all(dir); }
  std::vector<std::string> env(const Xvfb& x) const {
    return {"DISPLAY=" + x.display(),
            "GDK_BACKEND=x11",
            "NO_AT_BRIDGE=1",
            "GTK_THEME=Adwaita",
            "HOME=" + dir.string(),
            "XDG_CONFIG_HOME=" + (dir / "config").string(),
            "XDG_STATE_HOME=" + (dir / "state").string(),
            "DBUS_SESSION_BUS_ADDRESS=disabled:",
            "PATH=" + path};
  }
  devtest::Json config() const {
    auto text = readFile((dir / "config" / "orvik" / "config.json").string());
    auto j = devtest::Json::parse(text, nullptr, false);
    return j.is_discarded() ? devtest::Json::object() : j;
  }
  std::string sdkLog() const {
    std::string all;
    if (!fs::exists(dir / "state")) return all;
    for (auto& e : fs::recursive_directory_iterator(dir / "state"))
      if (e.is_regular_file()) all += readFile(e.path().string());
    return all;
  }
};

using testsupport::eventually;

class Session {
 public:
  explicit Session(const Xvfb& x) : _x(x) {
    _dir = std::string(ORVIK_BUILD_DIR) + "/screenshots/login";
    fs::create_directories(_dir);
  }
  std::string shot(const std::string& name) {
    std::string path = _dir + "/" + name + ".png";
    if (!screenshot(_x.display(), path)) ADD_FAILURE() << "no screenshot " << path;
    return path;
  }
  void xdotool(const std::string& args) {
    std::string cmd = "DISPLAY=" + _x.display() + " xdotool " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Until the sign-in card takes keys, looking at the screen. The last look
  // is kept as the named screenshot, and always when the card never got
  // ready.
  bool cardTakesKeys(const std::string& name, int timeoutMs) {
    SignInCardWatch watch;
    const bool ready =
        eventually([&] { return watch.takesKeys(Picture::ofScreen(_x.display(), 1920, 1080)); }, timeoutMs);
    if (!ready || !name.empty()) shot(name.empty() ? "process_card_not_ready" : name);
    return ready;
  }
  const std::string& display() const { return _x.display(); }
  void clickAt(int x, int y) { xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1"); }
  void type(const std::string& text) { xdotool("type --delay 40 '" + text + "'"); }

 private:
  const Xvfb& _x;
  std::string _dir;
};

std::string runner() { return std::string(ORVIK_APP_DIR) + "/desktop_runner"; }

TEST(LoginProcess, SignsInThroughTheWindow) {
  devtest::DevServer server;
  Xvfb x(1920, 1080);
  Home home(server);
  Session session(x);
  auto logPath = (home.dir / "out.log").string();
  pid_t pid = spawn({runner()}, home.env(x), logPath);
  ASSERT_TRUE(waitForWindow(x.display(), pid, 15000)) << readFile(logPath);

  // First run: the privacy decision, its agree button the widest blue one.
  std::optional<Rect> agree;
  ASSERT_TRUE(eventually(
      [&] {
        Picture p(session.shot("process_1_privacy"));
        agree = p.valid() ? p.widestButton() : std::nullopt;
        return agree && agree->width > 260;
      },
      15000))
      << "no privacy decision on screen\n"
      << readFile(logPath);
  session.clickAt(agree->cx(), agree->cy());
  ASSERT_TRUE(eventually([&] { return home.config().value("accepted_privacy_policy", false); }, 5000))
      << home.config().dump();

  // The sign-in card: its button, and the two fields above it.
  std::optional<Rect> button;
  std::vector<Rect> fields;
  ASSERT_TRUE(eventually(
      [&] {
        Picture p(session.shot("process_2_login"));
        button = p.valid() ? p.widestButton() : std::nullopt;
        if (!button || button->width > 260) return false;
        fields = p.fieldsAbove(*button);
        return fields.size() >= 2;
      },
      5000))
      << "no sign-in card on screen";
  const Rect& password = fields[0];
  const Rect& username = fields[1];
  EXPECT_LT(username.y, password.y);
  session.clickAt(username.cx(), username.cy());
  session.type("test");
  session.clickAt(password.cx(), password.cy());
  session.type("test1234");
  session.shot("process_3_typed");
  session.clickAt(button->cx(), button->cy());

  ASSERT_TRUE(eventually([&] { return home.sdkLog().find("User logged in: test") != std::string::npos; }, 10000))
      << home.sdkLog();
  EXPECT_TRUE(eventually(
      [&] { return home.sdkLog().find("redirecting to VM list") != std::string::npos; }, 5000))
      << "the shell left the sign-in screen";
  EXPECT_EQ(home.config().value("username", ""), "test");
  auto requests = server.ctl("GET", "/control/requests")["requests"];
  int accepted = 0;
  for (const auto& r : requests)
    if (r.value("path", "") == "/api/v1/auth/login" && r.value("status", 0) == 200) ++accepted;
  EXPECT_EQ(accepted, 1) << requests.dump();
  // The picture once the list is drawn: its cards across the middle, and
  // the same at two looks in a row (the clock at the bottom left out).
  std::string last;
  EXPECT_TRUE(eventually(
      [&] {
        Picture p = Picture::ofScreen(session.display(), 1920, 1080);
        if (!p.valid() || !p.whiteRun(p.height() / 2, 40)) return false;
        std::string now = p.pixels(Rect{0, 0, p.width(), p.height() * 3 / 4});
        const bool same = now == last;
        last = std::move(now);
        return same;
      },
      10000))
      << "the desktop list is not drawn";
  session.shot("process_4_signed_in");
  EXPECT_EQ(home.sdkLog().find("test1234"), std::string::npos) << "the password is never logged";
  terminate(pid);
}

// First run with the keyboard alone: typed keys, Tab and Enter, nothing
// clicked. The window gets the X input focus as a window manager gives it.
TEST(LoginProcess, SignsInWithTheKeyboardAlone) {
  devtest::DevServer server;
  Xvfb x(1920, 1080);
  Home home(server);
  Session session(x);
  auto logPath = (home.dir / "out.log").string();
  pid_t pid = spawn({runner()}, home.env(x), logPath);
  auto window = waitForWindow(x.display(), pid, 15000);
  ASSERT_TRUE(window) << readFile(logPath);
  session.xdotool("windowfocus --sync " + std::to_string(window->id));

  // The privacy decision opens on its text: Tab to disagree, Tab to agree, Enter.
  ASSERT_TRUE(eventually(
      [&] {
        Picture p(session.shot("process_keys_1_privacy"));
        auto agree = p.valid() ? p.widestButton() : std::nullopt;
        return agree && agree->width > 260;
      },
      15000))
      << readFile(logPath);
  session.xdotool("key Tab Tab Return");
  ASSERT_TRUE(eventually([&] { return home.config().value("accepted_privacy_policy", false); }, 5000))
      << "the agreement was not given from the keyboard";

  // The card opens on the user name: the name, Tab, the password, Enter.
  ASSERT_TRUE(eventually(
      [&] { return home.sdkLog().find("Privacy policy accepted") != std::string::npos; }, 5000));
  ASSERT_TRUE(session.cardTakesKeys("", 10000)) << "the sign-in card does not take keys";
  session.type("test");
  session.xdotool("key Tab");
  session.type("test1234");
  session.shot("process_keys_2_typed");
  session.xdotool("key Return");
  ASSERT_TRUE(eventually([&] { return home.sdkLog().find("User logged in: test") != std::string::npos; }, 10000))
      << home.sdkLog();
  EXPECT_EQ(home.config().value("username", ""), "test");
  terminate(pid);
}

// Asks the window to close as a window manager's close button does.
void closeWindow(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &e);
  XFlush(d);
  XCloseDisplay(d);
}

// Closing the window while the server is slow to answer a sign-in: the
// process ends at once, abandons the request and stores nothing of it.
TEST(LoginProcess, ClosingTheWindowDuringASignInEndsAtOnceAndKeepsNothing) {
  devtest::DevServer server;
  Xvfb x(1920, 1080);
  Home home(server, {{"accepted_privacy_policy", true}});
  Session session(x);
  server.ctl("POST", "/control/script", devtest::Json{{"path", "/api/v1/auth/login"}, {"delayMs", 8000}});
  auto logPath = (home.dir / "out.log").string();
  pid_t pid = spawn({runner()}, home.env(x), logPath);
  auto window = waitForWindow(x.display(), pid, 15000);
  ASSERT_TRUE(window) << readFile(logPath);
  session.xdotool("windowfocus --sync " + std::to_string(window->id));
  ASSERT_TRUE(session.cardTakesKeys("process_close_1_login", 15000)) << "no sign-in card on screen that takes keys";
  session.type("test");
  session.xdotool("key Tab");
  session.type("test1234");
  session.xdotool("key Return");
  ASSERT_TRUE(eventually([&] { return home.sdkLog().find("Login attempt: test") != std::string::npos; }, 5000))
      << "the sign-in was not sent\n"
      << home.sdkLog();

  const auto closedAt = std::chrono::steady_clock::now();
  closeWindow(x.display(), window->id);
  const int status = waitExit(pid, 10000);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closedAt).count();
  EXPECT_EQ(status, 0) << readFile(logPath);
  EXPECT_LT(took, 1500) << "the process waited for the server";
  EXPECT_EQ(readFile(logPath).find("still running at shutdown"), std::string::npos) << readFile(logPath);
  // The answer would have come 8 s later: nothing of it is kept.
  EXPECT_EQ(home.config().value("username", ""), "");
  EXPECT_EQ(home.sdkLog().find("User logged in"), std::string::npos);
}

TEST(LoginProcess, TheThinClientPowersOffThroughSystemctlAndRestartEndsTheProcess) {
  devtest::DevServer server;
  Xvfb x(1920, 1080);
  Home home(server, {{"thin_mode", true}, {"accepted_privacy_policy", true}});
  const std::string calls = home.fakeSystemctl();
  Session session(x);
  auto logPath = (home.dir / "out.log").string();
  pid_t pid = spawn({runner()}, home.env(x), logPath);
  ASSERT_TRUE(waitForWindow(x.display(), pid, 15000)) << readFile(logPath);

  // The card's button, and below it the first thin-client row: settings,
  // shutdown, reboot, QR sign-in, more.
  std::optional<Rect> button;
  std::vector<std::vector<Rect>> rows;
  ASSERT_TRUE(eventually(
      [&] {
        Picture p(session.shot("process_thin_1"));
        button = p.valid() ? p.widestButton() : std::nullopt;
        if (!button) return false;
        rows = p.linkRowsBelow(*button);
        return rows.size() == 1 && rows[0].size() == 5;
      },
      15000))
      << "no thin-client row of five on screen";
  const Rect shutdown = rows[0][1], more = rows[0][4];

  session.clickAt(shutdown.cx(), shutdown.cy());
  std::optional<Rect> ok;
  ASSERT_TRUE(eventually(
      [&] {
        Picture p(session.shot("process_thin_2_confirm"));
        ok = p.valid() ? p.widestButton() : std::nullopt;
        return ok && ok->width < button->width / 2;  // the dialog's OK; the card's button is dimmed
      },
      5000));
  session.clickAt(ok->cx(), ok->cy());
  EXPECT_TRUE(eventually([&] { return readFile(calls) == "poweroff\n"; }, 5000)) << readFile(calls);
  EXPECT_TRUE(eventually(
      [&] { return home.sdkLog().find("User requested shutdown") != std::string::npos; }, 3000));

  // More: the second row, whose middle link restarts the client.
  session.clickAt(more.cx(), more.cy());
  ASSERT_TRUE(eventually(
      [&] {
        Picture p(session.shot("process_thin_3_more"));
        rows = p.valid() ? p.linkRowsBelow(*button) : rows;
        return rows.size() == 2 && rows[1].size() == 3;
      },
      5000))
      << "no second row of three";
  const Rect restart = rows[1][1];
  session.clickAt(restart.cx(), restart.cy());
  EXPECT_EQ(waitExit(pid, 10000), 0) << readFile(logPath);
  EXPECT_NE(home.sdkLog().find("User requested restart app"), std::string::npos);
}

}  // namespace
